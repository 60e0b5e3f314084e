// Sessions the program did not live to record, taken up from their traces at the next start.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

#include "history/upgradehistory.h"
#include "session/interrupted.h"
#include "session/sessionevents.h"
#include "session/sessiontrace.h"
#include "session/tracelistener.h"
#include "support/pty.h"

namespace {

// A record line as a session writes it at its start and as the modem tells more.
std::string RecordLine(const std::string& trace, const std::string& slot) {
    UpgradeRecord record;
    record.started = "2026-12-17T08:15:02.123Z";
    record.ended = record.started;
    record.port = "/dev/serial/by-path/x-usb-0:1.3:1.0-port0";
    record.device = "/dev/ttyUSB0";
    record.slot = slot;
    record.device_type = "NVX-310 III";
    record.release_wanted = "R7.47.0";
    record.modem_serial = "354270090123456";
    record.version_before = "R7.46.0";
    record.outcome = "aborted";
    record.trace = trace;
    return RecordToJsonLine(record);
}

class Interrupted : public ::testing::Test {
protected:
    Interrupted() : history(dir.File("nvx310-upgrader-history.jsonl")) {
        std::filesystem::create_directory(Traces());
    }
    std::string Traces() const { return SessionTrace::FolderFor(history); }
    // A trace file named as the program names them, with `lines` (each ends in a newline).
    std::string Trace(const std::string& stamp, const std::string& lines) const {
        const std::string name = "traces/" + stamp + "-ttyUSB0.txt";
        dir.WriteFile(name, lines);
        return dir.File(name);
    }
    std::string CutOff(const std::string& stamp, const std::string& slot) const {
        const std::string path = Traces() + "/" + stamp + "-ttyUSB0.txt";
        return Trace(stamp, "0 session on ...\n3 record: " + RecordLine(path, slot) +
                                "\n10 state: Clearing flash, please wait...\n" +
                                "900 state: Updating firmware, Please wait...\n" +
                                "950 block 3 ACK\n2000 block 4 cut");
    }

    TempDir dir;
    std::string history;
};

TEST_F(Interrupted, EachCutOffSessionIsRecordedOnceAndOthersAreLeftAlone) {
    const std::string cut = CutOff("20261217-081502-123", "1.3");
    const std::string ended =
        Trace("20261217-081503-000",
              "0 record: " + RecordLine("x", "1.4") + "\n50 outcome upgraded\n51 record written\n");
    const std::string notWritten =
        Trace("20261217-081504-000",
              "0 record: " + RecordLine("y", "1.5") +
                  "\n9 Upgrade history not written: disk full\n9 record not written\n");
    const std::string neverOpened = Trace("20261217-081505-000", "0 session on COM7\n");
    dir.WriteFile("traces/notes.txt", "0 record: " + RecordLine("z", "1.6") + "\n");
    // A session of another program, still running: its trace is held.
    const std::string running = CutOff("20261217-081506-000", "1.7");
    const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    const TakeUpResult taken = TakeUpInterruptedSessions(history);
    EXPECT_TRUE(taken.problems.empty());
    ASSERT_EQ(taken.sessions.size(), 1u);
    EXPECT_EQ(taken.sessions[0].trace, cut);
    const auto records = ReadHistory(history);
    ASSERT_EQ(records.size(), 1u);
    const UpgradeRecord& record = records[0];
    EXPECT_EQ(record.outcome, "interrupted");
    EXPECT_EQ(record.error, std::optional<std::string>(
                                "the program stopped during this session (at: Updating firmware, "
                                "Please wait...)"));
    EXPECT_EQ(record.slot, std::optional<std::string>("1.3"));
    EXPECT_EQ(record.modem_serial, std::optional<std::string>("354270090123456"));
    EXPECT_EQ(record.version_before, std::optional<std::string>("R7.46.0"));
    EXPECT_EQ(record.trace, std::optional<std::string>(cut));
    EXPECT_EQ(record.started, "2026-12-17T08:15:02.123Z");

    // The cut-off trace says so now; a second start, and a third, write nothing more.
    EXPECT_NE(
        dir.ReadFile("traces/20261217-081502-123-ttyUSB0.txt").find("recorded at the next start"),
        std::string::npos);
    EXPECT_TRUE(TakeUpInterruptedSessions(history).sessions.empty());
    EXPECT_EQ(ReadHistory(history).size(), 1u);

    // Once the other program has stopped without its record, its session is taken up too.
    ::close(held);
    const TakeUpResult later = TakeUpInterruptedSessions(history);
    ASSERT_EQ(later.sessions.size(), 1u);
    EXPECT_EQ(later.sessions[0].trace, running);
    EXPECT_EQ(ReadHistory(history).size(), 2u);
    (void)ended;
    (void)notWritten;
    (void)neverOpened;
}

// A record written, then the program stopped before its trace said so: the record is not
// written again, and the trace is marked.
TEST_F(Interrupted, ARecordAlreadyInTheHistoryIsNotWrittenAgain) {
    const std::string cut = CutOff("20261217-081502-123", "1.3");
    UpgradeRecord written = *RecordFromJsonLine(RecordLine(cut, "1.3"));
    written.outcome = "upgraded";
    std::string error;
    ASSERT_TRUE(AppendHistoryRecord(history, written, &error)) << error;
    EXPECT_TRUE(TakeUpInterruptedSessions(history).sessions.empty());
    const auto records = ReadHistory(history);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "upgraded");
    EXPECT_NE(dir.ReadFile("traces/20261217-081502-123-ttyUSB0.txt").find("record written"),
              std::string::npos);
}

// A history that cannot be written keeps the trace as it was, to be taken up next time.
TEST_F(Interrupted, AHistoryThatCannotBeWrittenIsTriedAgainNextTime) {
    CutOff("20261217-081502-123", "1.3");
    std::filesystem::create_directory(history); // a folder where the file should be
    const TakeUpResult taken = TakeUpInterruptedSessions(history);
    EXPECT_TRUE(taken.sessions.empty());
    ASSERT_EQ(taken.problems.size(), 1u);
    EXPECT_NE(taken.problems[0].find("Interrupted session not recorded"), std::string::npos);
    std::filesystem::remove(history);
    EXPECT_EQ(TakeUpInterruptedSessions(history).sessions.size(), 1u);
}

// Only a line of the trace's own that is "record written" (or "record not written") whole,
// after its time column, ends a trace: the same words in a program's output or a note, or
// inside a longer line, leave a session cut off to be taken up.
TEST_F(Interrupted, OnlyTheTracesOwnMarkEndsIt) {
    struct Case {
        const char* last; // the trace's last line, after its time column
        bool takenUp;
    };
    const Case cases[] = {
        {"record written", false},
        {"record not written", false},
        {"start program /usr/local/bin/lamp: exit status 0, wrote record written\\n", true},
        {"said: record written", true},
        {"record written at last", true},
        {" record written", true},
        {"record writtenx", true},
    };
    for (const Case& c : cases) {
        TempDir other;
        const std::string otherHistory = other.File("h.jsonl");
        std::filesystem::create_directory(other.File("traces"));
        const std::string name = "traces/20261217-081502-123-ttyUSB0.txt";
        other.WriteFile(name, "0 session on ...\n3 record: " + RecordLine(other.File(name), "1.3") +
                                  "\n10 state: Clearing flash, please wait...\n12 " + c.last +
                                  "\n");
        EXPECT_EQ(TakeUpInterruptedSessions(otherHistory).sessions.size(), c.takenUp ? 1u : 0u)
            << c.last;
    }

    // The same through a session's own trace: a start program that prints the words, and a
    // note that says them, forge nothing.
    auto events = std::make_shared<SessionEvents>();
    auto listener = std::make_shared<TraceListener>();
    events->Attach(listener);
    SessionStart start;
    start.facts.historyPath = history;
    start.facts.port = "ttyUSB0";
    events->Started(start);
    ASSERT_TRUE(listener->Trace());
    const std::string path = listener->Trace()->Path();
    events->Note("record: " + RecordLine(path, "1.3"));
    events->ProgramRan("start program /usr/local/bin/lamp", "exit status 0", "record written\n");
    events->ProgramRan("start program /usr/local/bin/lamp", "exit status 0", "record written");
    events->Note("record written");
    listener.reset();
    events.reset(); // the session's trace is let go, as when its program was killed
    const TakeUpResult taken = TakeUpInterruptedSessions(history);
    ASSERT_EQ(taken.sessions.size(), 1u);
    EXPECT_EQ(taken.sessions[0].trace, path);
}

// A session a stop ended after its modem's flash was cleared has its record already: the next
// start lists it for its device to be upgraded again, records nothing, and says in its trace
// that it took it up, so the start after that lists it no more. A stop before the modem was
// changed, or a mark only quoted in a line, lists nothing.
TEST_F(Interrupted, ASessionStoppedAfterItsModemWasChangedIsTakenUpOnce) {
    const std::string changed = Traces() + "/20261217-081502-123-ttyUSB0.txt";
    Trace("20261217-081502-123", "0 session on ...\n3 record: " + RecordLine(changed, "1.3") +
                                     "\n900 state: Updating firmware, Please wait...\n" +
                                     "950 modem left changed\n950 record written\n" +
                                     "951 hand-back: closing the port\n");
    const std::string before = Traces() + "/20261217-081503-123-ttyUSB0.txt";
    Trace("20261217-081503-123", "0 session on ...\n3 record: " + RecordLine(before, "1.4") +
                                     "\n20 state: Stopping OpenAT application, please wait...\n" +
                                     "30 record written\n");
    const std::string quoted = Traces() + "/20261217-081504-123-ttyUSB0.txt";
    Trace("20261217-081504-123", "0 session on ...\n3 record: " + RecordLine(quoted, "1.5") +
                                     "\n20 said: modem left changed\n30 record written\n");

    TakeUpResult first = TakeUpInterruptedSessions(history);
    EXPECT_TRUE(first.sessions.empty());
    EXPECT_TRUE(first.problems.empty());
    ASSERT_EQ(first.leftChanged.size(), 1u);
    EXPECT_EQ(first.leftChanged[0].trace, changed);
    EXPECT_EQ(first.leftChanged[0].record.slot, std::optional<std::string>("1.3"));
    EXPECT_TRUE(ModemLeftChanged(first.leftChanged[0].record));
    ASSERT_EQ(first.ToResume().size(), 1u);
    EXPECT_TRUE(ReadHistory(history).empty()) << "its record was written when it stopped";
    EXPECT_NE(dir.ReadFile("traces/20261217-081502-123-ttyUSB0.txt")
                  .find("\n951 taken up at the next start\n"),
              std::string::npos);

    const TakeUpResult second = TakeUpInterruptedSessions(history);
    EXPECT_TRUE(second.leftChanged.empty());
    EXPECT_TRUE(second.sessions.empty());
}

// Which records say the modem was left changed: an aborted session's, whose error ends with
// the advice a stop after the flash was cleared gives.
TEST(ModemLeftChanged, OnlyAnAbortedSessionWithTheFlashCleared) {
    struct Case {
        const char* outcome;
        std::optional<std::string> error;
        bool changed;
    };
    const Case cases[] = {
        {"aborted", "Stopped by SIGTERM" + std::string(kFlashClearedAdvice), true},
        {"aborted", "Stopped" + std::string(kFlashClearedAdvice), true},
        {"aborted", "Stopped by SIGTERM", false},
        {"aborted", std::nullopt, false},
        {"failed", "ERROR: Updating firmware failed!" + std::string(kFlashClearedAdvice), false},
        {"interrupted", "the program stopped during this session", false},
    };
    for (const Case& c : cases) {
        UpgradeRecord record;
        record.outcome = c.outcome;
        record.error = c.error;
        EXPECT_EQ(ModemLeftChanged(record), c.changed) << c.outcome << " " << c.error.value_or("");
    }
}

} // namespace
