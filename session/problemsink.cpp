#include "session/problemsink.h"

#include <QMetaObject>
#include <QObject>
#include <cstdio>

#include "errors/journalstream.h"

ProblemSink::ProblemSink(QObject* context, Show show)
    : m_context(context), m_show(std::make_shared<Show>(std::move(show))) {}

void ProblemSink::Tell(const std::string& port, const std::string& text) {
    // A warning in a service's journal: `journalctl -p warning` shows a record, the figures or
    // an end program that failed.
    WritePriorityLine(stderr, LinePriority::Warning, port + ": " + text);
    const std::lock_guard lock(m_mutex);
    // Detach takes the same lock, so the context cannot go between the look and the post.
    if (!m_context)
        return;
    QMetaObject::invokeMethod(
        m_context.data(), [show = m_show, port, text] { (*show)(port, text); },
        Qt::QueuedConnection);
}

void ProblemSink::Detach() {
    const std::lock_guard lock(m_mutex);
    m_context.clear();
}

std::function<void(const std::string&)> ProblemTeller(const std::string& port,
                                                      std::shared_ptr<ProblemSink> sink) {
    return [port, sink = std::move(sink)](const std::string& text) {
        if (sink)
            sink->Tell(port, text);
        else
            WritePriorityLine(stderr, LinePriority::Warning, port + ": " + text);
    };
}
