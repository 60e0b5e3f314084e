#include "session/interrupted.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/sessiontrace.h"

namespace fs = std::filesystem;

namespace {

// How much of a trace's end tells whether it ended: its last lines.
constexpr off_t kTail = 4096;
// A trace longer than this is not a session's (a few hundred lines at most): left alone.
constexpr off_t kLongestTrace = 16 * 1024 * 1024;

class OpenTrace {
public:
    explicit OpenTrace(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY)) {}
    ~OpenTrace() {
        if (m_fd >= 0)
            ::close(m_fd); // lets go of the lock too
    }
    OpenTrace(const OpenTrace&) = delete;
    OpenTrace& operator=(const OpenTrace&) = delete;

    // Open, a regular file, and not held by a running session.
    bool Take() {
        struct stat info {};
        return m_fd >= 0 && ::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode) &&
               info.st_size <= kLongestTrace && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    std::string Read(off_t from) const {
        std::string text;
        char buffer[8192];
        for (off_t at = from;;) {
            const ssize_t n = ::pread(m_fd, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    off_t Size() const {
        struct stat info {};
        return ::fstat(m_fd, &info) == 0 ? info.st_size : 0;
    }
    std::chrono::system_clock::time_point Modified() const {
        struct stat info {};
        if (::fstat(m_fd, &info) != 0)
            return std::chrono::system_clock::now();
        return std::chrono::system_clock::time_point(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    }
    void Append(const std::string& line) const {
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(m_fd, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            written += static_cast<std::size_t>(n);
        }
        ::fsync(m_fd);
    }

private:
    int m_fd;
};

// Whether one of the lines of `text` is `mark`, the whole of the line after its time column.
// Words that only contain a mark's (a program's output, the modem's) say nothing.
bool HasMark(std::string_view text, bool (*isMark)(std::string_view)) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (isMark(SessionTrace::TextOf(text.substr(start, end - start))))
            return true;
        start = end + 1;
    }
    return false;
}

// A trace that says how its record went: the record written, or given up.
bool Ended(std::string_view text) {
    return HasMark(text, &SessionTrace::IsRecordMark);
}

// A trace of a session a stop ended after its modem was changed, not yet taken up.
bool LeftChangedToTakeUp(std::string_view text) {
    return HasMark(text, [](std::string_view t) { return t == SessionTrace::kModemLeftChanged; }) &&
           !HasMark(text, [](std::string_view t) { return t == SessionTrace::kTakenUp; });
}

struct CutOff {
    UpgradeRecord record;
    std::string lastState;
    std::string lastMs;
    bool due = false; // the record in full, as the session had it written (the history locked)
};

// The facts of a trace cut off: its last "record:" or "record due:" line, and the last state
// it reached.
std::optional<CutOff> ReadCutOff(std::string_view text) {
    std::optional<CutOff> found;
    std::string lastState, lastMs;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            break; // a last line cut short is no line
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::string_view body = SessionTrace::TextOf(line);
        lastMs = std::string(line.substr(0, line.find(' ')));
        const std::string_view due = SessionTrace::kRecordDue;
        if (body.rfind("state: ", 0) == 0 && body.size() > 7) {
            lastState = std::string(body.substr(7));
        } else if (body.rfind("record: ", 0) == 0) {
            if (auto record = RecordFromJsonLine(std::string(body.substr(8))))
                found = CutOff{std::move(*record), {}, {}, false};
        } else if (body.rfind(due, 0) == 0) {
            if (auto record = RecordFromJsonLine(std::string(body.substr(due.size()))))
                found = CutOff{std::move(*record), {}, {}, true};
        }
    }
    if (found) {
        found->lastState = lastState;
        found->lastMs = lastMs;
    }
    return found;
}

// A session a stop ended after its modem was changed: its device is upgraded again, once.
void TakeUpLeftChanged(const OpenTrace& trace, const fs::path& path, TakeUpResult& result) {
    std::optional<CutOff> cut = ReadCutOff(trace.Read(0));
    if (!cut)
        return;
    cut->record.trace = path.string();
    cut->record.outcome = "aborted";
    if (!ModemLeftChanged(cut->record)) // the trace holds the facts, not the stop's words
        cut->record.error = "Stopped" + std::string(kFlashClearedAdvice);
    result.leftChanged.push_back({cut->record, path.string()});
    const std::string ms = cut->lastMs.empty() ? "0" : cut->lastMs;
    trace.Append(ms + " " + std::string(SessionTrace::kTakenUp) + "\n");
}

} // namespace

bool ModemLeftChanged(const UpgradeRecord& record) {
    const std::string_view error = record.error ? std::string_view(*record.error) : "";
    return record.outcome == "aborted" && error.ends_with(kFlashClearedAdvice);
}

std::vector<InterruptedSession> TakeUpResult::ToResume() const {
    std::vector<InterruptedSession> all = sessions;
    all.insert(all.end(), leftChanged.begin(), leftChanged.end());
    // Oldest first, as each list is: trace names begin with the session's start.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return fs::path(a.trace).filename() < fs::path(b.trace).filename();
    });
    return all;
}

std::string InterruptedError(const std::string& lastState) {
    std::string text = "the program stopped during this session";
    if (!lastState.empty())
        text += " (at: " + lastState + ")";
    return text;
}

TakeUpResult TakeUpInterruptedSessions(const std::string& historyPath) {
    TakeUpResult result;
    const std::string folder = SessionTrace::FolderFor(historyPath);
    std::vector<fs::path> traces;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && SessionTrace::IsTraceName(it->path().filename().string()))
            traces.push_back(it->path());
    // Names begin with the start time: oldest first.
    std::sort(traces.begin(), traces.end());

    std::optional<std::set<std::string>> recorded; // the traces the history names, read once
    for (const fs::path& path : traces) {
        OpenTrace trace(path.string());
        if (!trace.Take())
            continue;
        const off_t size = trace.Size();
        if (size == 0)
            continue;
        const std::string tail = trace.Read(std::max<off_t>(0, size - kTail));
        if (Ended(tail)) {
            // Its marks are its last lines: what a session a stop ended left to do is there.
            if (LeftChangedToTakeUp(tail))
                TakeUpLeftChanged(trace, path, result);
            continue;
        }
        const std::string text = trace.Read(0);
        if (Ended(text)) {
            if (LeftChangedToTakeUp(text))
                TakeUpLeftChanged(trace, path, result);
            continue;
        }
        std::optional<CutOff> cut = ReadCutOff(text);
        if (!cut)
            continue; // not a session that reached its port: nothing to record
        UpgradeRecord& record = cut->record;
        record.trace = path.string();
        if (!cut->due) {
            record.outcome = "interrupted";
            record.error = InterruptedError(cut->lastState);
            record.ended = IsoUtc(trace.Modified());
        }
        if (!recorded) {
            recorded.emplace();
            for (const UpgradeRecord& r : ReadHistory(historyPath))
                if (r.trace)
                    recorded->insert(*r.trace);
        }
        if (!recorded->count(*record.trace)) {
            std::string error;
            if (!AppendHistoryRecord(historyPath, record, &error)) {
                result.problems.push_back("Interrupted session not recorded: " + error);
                continue;
            }
            if (!cut->due) // a record due is a session that ended, not one to take up again
                result.sessions.push_back({record, path.string()});
        }
        const std::string ms = cut->lastMs.empty() ? "0" : cut->lastMs;
        trace.Append(ms + " outcome " + record.outcome +
                     (cut->due ? std::string(" - recorded at the next start")
                               : " - the program stopped during this session; recorded at the "
                                 "next start") +
                     "\n" + ms + " " + std::string(SessionTrace::kRecordWritten) + "\n");
    }
    return result;
}
