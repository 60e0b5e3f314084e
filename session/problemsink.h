#pragma once
// ProblemSink: where a session tells a problem found after its face may have gone - its
// history record not written, its port not closed - so that it reaches the technician: the
// main window's status bar, or batch mode's lines, instead of only standard error.
//
// Threads. Tell may be called from any thread (the hand-backs call it from theirs); it posts
// the text to the thread of `context` and returns at once, without waiting. The owner calls
// Detach from the context's thread before the context goes; from then on, and for a sink
// whose context has gone, Tell writes to standard error. Every text also goes to standard
// error, for logs: under a service, as a warning of its journal (errors/journalstream.h).

#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QObject;

class ProblemSink {
public:
    using Show = std::function<void(const std::string& port, const std::string& text)>;
    // `show` runs on `context`'s thread, for as long as the context lives and is attached.
    ProblemSink(QObject* context, Show show);

    void Tell(const std::string& port, const std::string& text);
    void Detach();

private:
    std::mutex m_mutex;
    QPointer<QObject> m_context;
    std::shared_ptr<Show> m_show;
};

// Tells `sink` a problem of `port` (standard error when there is no sink).
std::function<void(const std::string&)> ProblemTeller(const std::string& port,
                                                      std::shared_ptr<ProblemSink> sink);
