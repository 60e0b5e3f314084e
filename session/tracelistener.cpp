#include "session/tracelistener.h"

#include "history/upgradehistory.h"
#include "session/interrupted.h"
#include "session/sessiontrace.h"

void TraceListener::Started(SessionStart& start) {
    SessionFacts& facts = start.facts;
    std::string error;
    m_trace = SessionTrace::Create(SessionTrace::FolderFor(facts.historyPath), facts.port, &error);
    if (!m_trace) {
        start.problems.push_back(error);
        return;
    }
    facts.trace = m_trace->Path();
    m_trace->Line("session on " + facts.port + " (" + facts.device + "), " + facts.deviceType +
                  ", release " + facts.release + " wanted" +
                  (facts.slot ? ", slot " + *facts.slot : std::string()) +
                  (facts.adapterSerial ? ", adapter " + *facts.adapterSerial : std::string()));
}

void TraceListener::Line(const std::string& text) {
    if (m_trace)
        m_trace->Line(text);
}

void TraceListener::State(const std::string& text) {
    Line("state: " + text);
}

void TraceListener::Exchange(std::string_view command, const std::string& reply, bool expected) {
    if (!m_trace)
        return;
    m_trace->Line("sent " + SessionTrace::Shown(command) + " got " +
                  (reply.empty() ? std::string("nothing") : SessionTrace::Shown(reply)) +
                  (expected ? "" : " (not the answer awaited)"));
}

void TraceListener::Block(const std::string& line) {
    Line(line);
}

void TraceListener::Note(const std::string& line) {
    Line(line);
}

void TraceListener::Outcome(const UpgradeResult& result) {
    Line("outcome: " + result.outcome + (result.error.empty() ? "" : " - " + result.error));
}

void TraceListener::Recorded(const UpgradeRecord& record, RecordFate fate,
                             const std::string& problem, RecordWrite write) {
    if (!m_trace)
        return;
    switch (fate) {
    case RecordFate::Written:
        if (write == RecordWrite::AtOutcome)
            m_trace->Line("outcome " + record.outcome);
        if (ModemLeftChanged(record))
            m_trace->Mark(SessionTrace::kModemLeftChanged);
        m_trace->Mark(SessionTrace::kRecordWritten);
        return;
    case RecordFate::NotWritten:
        m_trace->Line(problem);
        m_trace->Mark(SessionTrace::kRecordNotWritten);
        return;
    case RecordFate::Pending:
        // The record as it is due, for the next start to write if no try here does.
        m_trace->Line(problem);
        m_trace->Line(std::string(SessionTrace::kRecordDue) + RecordToJsonLine(record));
        return;
    }
}

void TraceListener::ProgramRan(const std::string& what, const std::string& result,
                               const std::string& output) {
    Line(what + ": " + result +
         (output.empty() ? "" : ", wrote " + SessionTrace::Shown(output, 300)));
}
