// A session's record when another program holds the history's lock: tried once more as the
// session ends, and else left in the trace for the next start.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "history/upgradehistory.h"
#include "session/interrupted.h"
#include "session/sessionevents.h"
#include "session/sessiontrace.h"
#include "session/tracelistener.h"
#include "session/upgraderecorder.h"
#include "support/pty.h"

namespace {

using namespace std::chrono_literals;

// Another program's hold on the history file, for as long as it lives.
class HistoryLock {
public:
    explicit HistoryLock(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HistoryLock() { Release(); }
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;
    void Release() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// What the stream was told of the record.
class RecordedLog final : public SessionListener {
public:
    void Recorded(const UpgradeRecord& /*record*/, RecordFate fate, const std::string& problem,
                  RecordWrite /*write*/) override {
        fates.push_back(fate);
        problems.push_back(problem);
    }
    std::vector<RecordFate> fates;
    std::vector<std::string> problems;
};

// A session's trace and record as the core attaches them, with a short wait for the lock.
struct Session {
    explicit Session(const std::string& history) {
        trace = std::make_shared<TraceListener>();
        record = std::make_shared<RecordListener>(events, 200ms);
        log = std::make_shared<RecordedLog>();
        events->Attach(trace);
        events->Attach(record);
        events->Attach(log);
        SessionStart start;
        start.facts.historyPath = history;
        start.facts.port = "ttyUSB0";
        start.facts.deviceType = "NVX-310 III";
        start.facts.release = "R7.47.0";
        events->Started(start);
        EXPECT_TRUE(start.problems.empty());
        path = trace->Trace() ? trace->Trace()->Path() : std::string();
    }
    std::shared_ptr<SessionEvents> events = std::make_shared<SessionEvents>();
    std::shared_ptr<TraceListener> trace;
    std::shared_ptr<RecordListener> record;
    std::shared_ptr<RecordedLog> log;
    std::string path;
};

UpgradeResult Upgraded() {
    UpgradeResult result;
    result.outcome = "upgraded";
    result.versionBefore = "R7.46.0";
    result.versionAfter = "R7.47.0";
    return result;
}

TEST(RecordWrite, ALockedHistoryIsTriedAgainAtTheHandBackThenLeftForTheNextStart) {
    struct Case {
        const char* name;
        bool lockedAtHandBack;
        std::vector<RecordFate> fates;
        std::size_t recordsBeforeNextStart;
    };
    const Case cases[] = {
        {"free again at the hand-back", false, {RecordFate::Pending, RecordFate::Written}, 1},
        {"locked throughout", true, {RecordFate::Pending, RecordFate::Pending}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string history = dir.File("nvx310-upgrader-history.jsonl");
        auto session = std::make_unique<Session>(history);
        ASSERT_FALSE(session->path.empty());
        HistoryLock held(history);
        session->events->RecordDue(Upgraded(), RecordWrite::AtOutcome);
        const std::string problem = session->record->Recorder()->TakeProblem();
        EXPECT_NE(problem.find("locked by another program"), std::string::npos) << problem;
        EXPECT_NE(problem.find("tried again"), std::string::npos) << problem;
        if (!c.lockedAtHandBack)
            held.Release();
        session->events->RecordDue(UpgradeResult{}, RecordWrite::AtEnd);
        session->events->RecordDue(UpgradeResult{}, RecordWrite::AtEnd); // tried once only
        EXPECT_EQ(session->log->fates, c.fates);
        held.Release();
        const auto records = ReadHistory(history);
        ASSERT_EQ(records.size(), c.recordsBeforeNextStart);
        if (!records.empty()) {
            EXPECT_EQ(records[0].outcome, "upgraded");
        }

        // The program is gone; the next start writes a record left in the trace as it stood,
        // once, and takes up no session.
        session.reset();
        const TakeUpResult taken = TakeUpInterruptedSessions(history);
        EXPECT_TRUE(taken.sessions.empty());
        EXPECT_TRUE(taken.problems.empty());
        EXPECT_TRUE(TakeUpInterruptedSessions(history).sessions.empty());
        const auto after = ReadHistory(history);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].outcome, "upgraded");
        EXPECT_EQ(after[0].version_after, std::optional<std::string>("R7.47.0"));
        EXPECT_FALSE(after[0].error);
    }
}

// A record the hand-back's own write finds locked is not tried twice: the next start has it.
TEST(RecordWrite, AHandBacksWriteFoundLockedIsLeftForTheNextStart) {
    TempDir dir;
    const std::string history = dir.File("nvx310-upgrader-history.jsonl");
    auto session = std::make_unique<Session>(history);
    {
        HistoryLock held(history);
        session->events->RecordDue(UpgradeResult{}, RecordWrite::AtEnd);
        session->events->RecordDue(UpgradeResult{}, RecordWrite::AtEnd);
    }
    EXPECT_EQ(session->log->fates, std::vector<RecordFate>{RecordFate::Pending});
    EXPECT_NE(session->log->problems[0].find("next start"), std::string::npos);
    EXPECT_TRUE(ReadHistory(history).empty());
    session.reset();
    EXPECT_TRUE(TakeUpInterruptedSessions(history).sessions.empty());
    const auto records = ReadHistory(history);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "aborted");
}

} // namespace
