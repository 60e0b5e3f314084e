#pragma once
// ProtocolMessageWindow: how the transfer engine's notifications reach the user-interface
// thread of the component that owns the transfer.
//
// Send runs the handler on the user-interface thread. A question (next file, accept,
// resume) is waited for at most 1000 ms; a report (status, log, error) is queued like a
// Post and answered 0 at once, so the port's thread never waits for the user-interface
// thread while it holds the transfer's record, and a cancel on the user-interface thread
// never waits out a report. Called on that thread itself (the first step and a cancel run
// there) Send runs the handler directly. Post (finish) queues the handler without waiting,
// even on that thread.
//
// Lifetime. Handler calls are posted to the context object's thread through Qt's event
// queue; a shared, lock-protected state says whether the owner is still there. Close()
// (called by the owner before it goes away) makes every queued or later notification a
// no-op and releases any sender still waiting. A late answer finds its sender gone and is
// dropped: the reply lives in shared state, never on the sender's stack.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transfer/protocoldata.h"

class QObject;
class QThread;

class ProtocolMessageWindow final : public ProtocolNotifyWindow {
public:
    using Handler =
        std::function<std::intptr_t(ProtocolNotification, std::intptr_t arg, std::string* text)>;
    static constexpr std::chrono::milliseconds SendLimit{1000};

    // context: the object whose thread runs the handler (the component itself).
    ProtocolMessageWindow(QObject* context, Handler handler);
    ~ProtocolMessageWindow() override;
    ProtocolMessageWindow(const ProtocolMessageWindow&) = delete;
    ProtocolMessageWindow& operator=(const ProtocolMessageWindow&) = delete;

    std::intptr_t Send(ProtocolNotification notification, std::intptr_t arg,
                       std::string* text) override;
    void Post(ProtocolNotification notification, std::intptr_t arg) override;
    // From now on nothing is delivered. Call on the context's thread.
    void Close();

private:
    struct Channel;
    struct Reply;
    static void Deliver(const std::shared_ptr<Channel>& channel, const std::shared_ptr<Reply>& reply,
                        ProtocolNotification notification, std::intptr_t arg);
    std::shared_ptr<Channel> m_channel;
    QThread* m_thread;
};
