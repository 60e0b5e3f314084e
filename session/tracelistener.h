#pragma once
// TraceListener: a session's trace (session/sessiontrace.h) as one listener of its events
// (session/sessionevents.h). The trace is created when the session starts and names itself in
// the session's facts; from then on every event is one line of it: the states, each command
// and its answer, each block's answer, the notes, the outcome, the record's write and what
// the station's programs did.
//
// Threads. Started comes on the session's thread before any other event can; every other
// event may come from any thread (SessionTrace::Line takes the trace's lock for its write).

#include <memory>
#include <string>

#include "session/sessionevents.h"

class SessionTrace;

class TraceListener final : public SessionListener {
public:
    // The trace, once started and created (null before, or when it could not be).
    std::shared_ptr<SessionTrace> Trace() const { return m_trace; }

    void Started(SessionStart& start) override;
    void State(const std::string& text) override;
    void Exchange(std::string_view command, const std::string& reply, bool expected) override;
    void Block(const std::string& line) override;
    void Note(const std::string& line) override;
    void Outcome(const UpgradeResult& result) override;
    void Recorded(const UpgradeRecord& record, RecordFate fate, const std::string& problem,
                  RecordWrite write) override;
    void ProgramRan(const std::string& what, const std::string& result,
                    const std::string& output) override;

private:
    void Line(const std::string& text);

    std::shared_ptr<SessionTrace> m_trace;
};
