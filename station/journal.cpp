// The entries carry no CODE_FILE/CODE_LINE: they would always name this file.
#define SD_JOURNAL_SUPPRESS_LOCATION

#include "station/journal.h"

#include "errors/journalstream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

std::string_view MessageIdOf(JournalEvent event) {
    switch (event) {
    case JournalEvent::SessionStarted:
        return "bda58a87dafc43b3a842ae2a9aaadbe6";
    case JournalEvent::SessionState:
        return "22c42cd49b314741a28941c828e8e881";
    case JournalEvent::Upgraded:
        return "5005b7c22fe8420f9b9a888fa5921283";
    case JournalEvent::UpToDate:
        return "4cbbbb9f66fe49e78603347984aa132b";
    case JournalEvent::Declined:
        return "e917297c228047c9bd4b9e94df4f0312";
    case JournalEvent::Unverified:
        return "5f31b10d2dbe47379c87a431738564d0";
    case JournalEvent::Failed:
        return "e6482a13c3e1425d92de8102396d1a16";
    case JournalEvent::Aborted:
        return "7e9097a2577e4fcc936fc1b40b0adecb";
    case JournalEvent::Interrupted:
        return "58ab89ed7a324891b5feb0c40f3e209b";
    case JournalEvent::BenchStarted:
        return "7a263a6de15c4460bb2f68a3a829a84b";
    case JournalEvent::BenchStopped:
        return "7b7763553d3740eda489c8d73b111551";
    case JournalEvent::BenchProblem:
        return "e11720941bbd46bfa658033ba00b04d8";
    case JournalEvent::DeviceAppeared:
        return "78ef43e2c2c846cba22c57dbfb742e3a";
    case JournalEvent::DeviceRemoved:
        return "514fdb63de8e45fd8608045d262ece1b";
    case JournalEvent::LineStopped:
        return "9b3f48cf229b46d0a0805eed521d1cb0";
    case JournalEvent::SlotHeld:
        return "57994748fc4640d69d7e533fff37da17";
    case JournalEvent::LineResumed:
        return "1be98ab956c5471f9a4b8799044d823f";
    }
    return {};
}

int PriorityOf(JournalEvent event) {
    switch (event) {
    case JournalEvent::Failed:
    case JournalEvent::LineStopped:
        return 3;
    case JournalEvent::Aborted:
    case JournalEvent::Interrupted:
    case JournalEvent::Unverified:
    case JournalEvent::BenchProblem:
    case JournalEvent::SlotHeld:
        return 4;
    case JournalEvent::Declined:
    case JournalEvent::BenchStopped:
    case JournalEvent::LineResumed:
        return 5;
    case JournalEvent::SessionStarted:
    case JournalEvent::SessionState:
    case JournalEvent::Upgraded:
    case JournalEvent::UpToDate:
    case JournalEvent::BenchStarted:
    case JournalEvent::DeviceAppeared:
    case JournalEvent::DeviceRemoved:
        return 6;
    }
    return 6;
}

std::optional<JournalEvent> EndEventOf(std::string_view outcome) {
    static const std::pair<std::string_view, JournalEvent> kEnds[] = {
        {"upgraded", JournalEvent::Upgraded},      {"up to date", JournalEvent::UpToDate},
        {"declined", JournalEvent::Declined},      {"unverified", JournalEvent::Unverified},
        {"failed", JournalEvent::Failed},          {"aborted", JournalEvent::Aborted},
        {"interrupted", JournalEvent::Interrupted}};
    for (const auto& [text, event] : kEnds)
        if (text == outcome)
            return event;
    return std::nullopt;
}

bool IsJournalFieldName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '_' || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

std::vector<std::string> JournalAssignments(const JournalEntry& entry) {
    std::vector<std::string> assignments = {
        "MESSAGE=" + entry.message,
        "MESSAGE_ID=" + std::string(MessageIdOf(entry.event)),
        "PRIORITY=" + std::to_string(PriorityOf(entry.event)),
        std::string("SYSLOG_IDENTIFIER=") + kJournalIdentifier,
    };
    for (const auto& [name, value] : entry.fields) {
        if (!IsJournalFieldName(name) || name == "MESSAGE" || name == "MESSAGE_ID" ||
            name == "PRIORITY" || name == "SYSLOG_IDENTIFIER")
            continue;
        assignments.push_back(name + "=" + value);
    }
    return assignments;
}

int SystemJournal::Send(const std::vector<std::string>& assignments) {
    std::vector<iovec> parts;
    parts.reserve(assignments.size());
    for (const std::string& assignment : assignments)
        parts.push_back(iovec{const_cast<char*>(assignment.data()), assignment.size()});
    const int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    return result < 0 ? result : 0;
}

JournalWriter::JournalWriter(std::unique_ptr<JournalSink> sink) : m_sink(std::move(sink)) {}

bool JournalWriter::Write(const JournalEntry& entry, std::string* error) {
    const int result = m_sink->Send(JournalAssignments(entry));
    if (result < 0 && error)
        *error = std::string("journal: ") + std::strerror(-result);
    return result >= 0;
}

bool StandardErrorIsJournal() {
    return IsJournalStream(2);
}
