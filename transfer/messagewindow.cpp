/*
 * Delivers a transfer's notifications to a handler on the thread of a Qt context object. A call
 * from that thread runs the handler at once; from another thread a report is queued through Post,
 * while a question is queued and waited for up to SendLimit, its text carried in and out through a
 * shared Reply. Queued calls hold the shared Channel, so it outlives the window; Close clears the
 * handler and alive under its mutex and wakes any waiter, so deliveries queued before it do
 * nothing.
 */
#include "transfer/messagewindow.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <condition_variable>
#include <mutex>

namespace {

bool NeedsAnswer(ProtocolNotification notification) {
    // These three are the only notifications waited for.
    return notification == pnNextFile || notification == pnAcceptFile || notification == pnResume;
}

} // namespace

struct ProtocolMessageWindow::Channel {
    std::mutex mutex;
    std::condition_variable answered;
    bool alive = true;
    Handler handler;
    QPointer<QObject> context;
};

struct ProtocolMessageWindow::Reply {
    bool answered = false;
    std::intptr_t result = 0;
    std::string text;
};

ProtocolMessageWindow::ProtocolMessageWindow(QObject* context, Handler handler)
    : m_channel(std::make_shared<Channel>()), m_thread(context->thread()) {
    m_channel->handler = std::move(handler);
    m_channel->context = context;
}

ProtocolMessageWindow::~ProtocolMessageWindow() { Close(); }

void ProtocolMessageWindow::Close() {
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->alive = false;
        m_channel->handler = nullptr;
    }
    m_channel->answered.notify_all();
}

void ProtocolMessageWindow::Deliver(const std::shared_ptr<Channel>& channel,
                                    const std::shared_ptr<Reply>& reply,
                                    ProtocolNotification notification, std::intptr_t arg) {
    Handler handler;
    std::string text;
    {
        std::lock_guard lock(channel->mutex);
        // Closed since queueing: nothing runs and no reply is set.
        if (!channel->alive)
            return;
        handler = channel->handler;
        if (reply)
            text = reply->text;
    }
    // No lock while the handler runs: it may take its time, close the owner, or send.
    const std::intptr_t result = handler(notification, arg, &text);
    // A report has no one waiting; only a question stores its answer.
    if (!reply)
        return;
    {
        std::lock_guard lock(channel->mutex);
        // Set even when the sender has already timed out; the shared Reply keeps this write valid.
        reply->answered = true;
        reply->result = result;
        reply->text = std::move(text);
    }
    channel->answered.notify_all();
}

std::intptr_t ProtocolMessageWindow::Send(ProtocolNotification notification, std::intptr_t arg,
                                          std::string* text) {
    // On the context's own thread the handler runs directly, since queueing and waiting there
    // would block on itself.
    if (QThread::currentThread() == m_thread) {
        Handler handler;
        {
            std::lock_guard lock(m_channel->mutex);
            if (!m_channel->alive)
                return 0;
            handler = m_channel->handler;
        }
        std::string scratch;
        return handler(notification, arg, text ? text : &scratch);
    }

    // Only a question is waited for. A report (status, log, error) is queued like the
    // finish: the port's thread never waits for this thread, and this thread, cancelling
    // under the record's lock, never waits for a report the port's thread holds it for.
    if (!NeedsAnswer(notification)) {
        Post(notification, arg);
        return 0;
    }

    auto reply = std::make_shared<Reply>();
    if (text)
        reply->text = *text;
    // Held while queueing and released only inside wait_for, so Deliver cannot answer and notify
    // before the wait begins.
    std::unique_lock lock(m_channel->mutex);
    if (!m_channel->alive || !m_channel->context)
        return 0;
    QMetaObject::invokeMethod(
        m_channel->context.data(),
        [channel = m_channel, reply, notification, arg] { Deliver(channel, reply, notification, arg); },
        Qt::QueuedConnection);
    const bool answered = m_channel->answered.wait_for(
        lock, SendLimit, [&] { return reply->answered || !m_channel->alive; });
    // A time-out or a Close returns 0 and leaves the caller's text unchanged.
    if (!answered || !reply->answered)
        return 0;
    if (text)
        *text = reply->text;
    return reply->result;
}

void ProtocolMessageWindow::Post(ProtocolNotification notification, std::intptr_t arg) {
    std::lock_guard lock(m_channel->mutex);
    // A destroyed context or a closed channel drops the report.
    if (!m_channel->alive || !m_channel->context)
        return;
    QMetaObject::invokeMethod(
        m_channel->context.data(),
        [channel = m_channel, notification, arg] { Deliver(channel, nullptr, notification, arg); },
        Qt::QueuedConnection);
}
