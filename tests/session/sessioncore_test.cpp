// The session core driven by a scripted face, without a window: what it publishes, how it
// ends, and a device removed in the middle.

#include "session/sessioncore.h"

#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/upgradehistory.h"
#include "profile/connectionprofile.h"
#include "serial/comport.h"
#include "session/handback.h"
#include "session/sessiontrace.h"
#include "station/sessionoutputs.h"
#include "support/finishlosingwindow.h"
#include "support/pty.h"
#include "support/silentserver.h"
#include "support/simprocess.h"
#include "transfer/scprotocol.h"

namespace {

using namespace std::chrono_literals;

// The trace says `outcome` and, on the line after it, that the record is written: the mark,
// a line of its own.
bool RecordWrittenAfter(const std::string& trace, const std::string& outcome) {
    std::istringstream lines(trace);
    bool after = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string_view text = SessionTrace::TextOf(line);
        if (after)
            return text == SessionTrace::kRecordWritten;
        after = text == outcome;
    }
    return false;
}

// Presents nothing, answers nothing: every question is a test failure (the core has its
// answer given beforehand).
class ScriptedFace : public SessionFace {
public:
    void ShowStatus(const std::string& text) override { statuses.push_back(text); }
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowInfoBox(const std::string& text, std::function<void()> closed) override {
        boxes.push_back(text);
        closed();
    }
    void AskYesNo(const std::string& text, const std::string&, std::function<void(bool)>) override {
        ADD_FAILURE() << "asked: " << text;
    }
    void Answered(const std::string& text, bool yes, const std::string&) override {
        answered.push_back(text + (yes ? " - Yes" : " - No"));
    }
    void ShowUnhandledError(const std::string& text) override { errors.push_back(text); }
    void ShowProblem(const std::string& text) override { ADD_FAILURE() << text; }
    void TransferStarted(const std::string& path, std::int64_t) override {
        if (onTransferStarted)
            onTransferStarted(path);
    }
    void ReleasePort() override {
        if (onReleasePort)
            onReleasePort();
    }

    std::vector<std::string> statuses, errors, boxes, answered;
    std::function<void(const std::string& path)> onTransferStarted;
    std::function<void()> onReleasePort;
};

class Core : public ::testing::Test {
protected:
    void SetUp() override {
        dir.WriteFile("dwl.dwl", std::string(3000, 'd'));
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", std::string(1500, 'p'));
    }
    void TearDown() override { EXPECT_TRUE(WaitForHandBacks(10s)); }
    std::unique_ptr<SessionCore> MakeCore(const SimProcess& sim, Clock* clock = nullptr) {
        return MakeCore(sim.DevicePath(), clock);
    }
    std::unique_ptr<SessionCore> MakeCore(const std::string& device, Clock* clock = nullptr) {
        dir.WriteFile("settings.ini", "COM7=" + device + "\r\n");
        auto profile = std::make_unique<ConnectionProfile>();
        profile->SetText("TYPE=COM\nCOMPORT=7\nFWV=R7.47.0\nBAUDRATE=19200\nDATABITS=8\n"
                         "STOPBITS=1\nPARITY=0\nFLOWCONTROL=2\nDEVICETYPE=1");
        SessionCore::Options options;
        options.settingsFile = dir.File("settings.ini");
        options.appDir = dir.Path();
        options.answer = answer; // as bench mode gives it for the whole bench
        options.closeWhenFinished = true;
        options.outputs = SessionOutputs::Own(options.settingsFile, nullptr)->Wiring();
        if (clock)
            options.clock = clock;
        auto core = std::make_unique<SessionCore>(std::move(profile), options, face);
        QObject::connect(core.get(), &SessionCore::changed,
                         [this](const SessionSnapshot& s) { snapshots.push_back(s); });
        return core;
    }
    std::vector<UpgradeRecord> History() {
        EXPECT_TRUE(WaitForHandBacks(10s));
        return ReadHistory(HistoryPathFor(dir.File("settings.ini")));
    }

    TempDir dir;
    ScriptedFace face;
    std::vector<SessionSnapshot> snapshots;
    bool answer = true; // the confirmation's answer given beforehand
};

TEST_F(Core, PublishesWhatTheSessionShowsAndEndsWithTheOutcome) {
    SimProcess sim({"--baud", "19200"});
    dir.WriteFile("R7.47.0_Q2687RD.dwl", std::string(20000, 'f'));
    auto core = MakeCore(sim);
    bool ended = false;
    QObject::connect(core.get(), &SessionCore::ended, [&] { ended = true; });
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 180000));

    EXPECT_EQ(face.answered,
              std::vector<std::string>{"Are you sure you want to update the firmware? - Yes"});
    ASSERT_FALSE(snapshots.empty());
    const SessionSnapshot& last = snapshots.back();
    EXPECT_TRUE(last.ended);
    EXPECT_EQ(last.outcome, "upgraded");
    EXPECT_EQ(last.error, "");
    EXPECT_EQ(last.port, "COM7");
    EXPECT_EQ(last.devicePath, sim.DevicePath());
    EXPECT_EQ(last.deviceType, "NVX-310 III");
    EXPECT_EQ(last.release, "R7.47.0");
    EXPECT_EQ(last.versionBefore, "R7.46.0");
    EXPECT_EQ(last.versionAfter, "R7.47.0");
    // The image's progress, with a measured rate and the time it still needed.
    bool measured = false;
    std::size_t imageSnapshots = 0;
    for (const SessionSnapshot& s : snapshots)
        if (s.file == "R7.47.0_Q2687RD.dwl") {
            ++imageSnapshots;
            EXPECT_EQ(s.fileTotal, 20000);
            measured = measured || (s.bytesPerSecond > 0 && s.fileTimeLeft && s.upgradeTimeLeft);
        }
    EXPECT_TRUE(measured);
    // At a few snapshots a second, not one per block.
    EXPECT_LT(imageSnapshots, 20000 / 1024 * 8u);
    EXPECT_EQ(core->Result().outcome, "upgraded");
    EXPECT_TRUE(core->Released());
    EXPECT_TRUE(sim.WaitForRecord("RETURN", 5s));

    // The trace names the states, the commands, each block's answer, the hand-back and the
    // outcome, and none of the files' bytes; the record names it.
    ASSERT_FALSE(last.trace.empty());
    EXPECT_EQ(last.modemSerial, "354270090123456");
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].trace, last.trace);
    std::ifstream in(last.trace, std::ios::binary);
    const std::string trace{std::istreambuf_iterator<char>(in), {}};
    for (const char* expected :
         {"line: low latency not available (", "state: Updating firmware, Please wait...",
          "sent AT+CGSN\\r got ", "transfer of ", "block 1, 1024 bytes: ACK",
          "block 20, 1024 bytes: ACK", "transfer ended: all bytes taken", " outcome upgraded\n",
          "state: Returning to NVX-310 mode", "hand-back: closing the port", "outcome: upgraded"})
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
    EXPECT_TRUE(RecordWrittenAfter(trace, "outcome upgraded")) << trace;
    EXPECT_EQ(trace.find("ffffffffffffffff"), std::string::npos);
    EXPECT_EQ(trace.find("dddddddddddddddd"), std::string::npos);
}

// Stopped while a remote port's server keeps silent: the open is cancelled and its thread
// lets the port go, however soon, while the core is still ending; nothing of the core may
// refer to that port any more.
TEST_F(Core, AnAbortWhileThePortOpensLeavesThePortToTheOpen) {
    SilentServer server;
    auto core = MakeCore(server.Rfc2217Url());
    bool ended = false;
    QObject::connect(core.get(), &SessionCore::ended, [&] { ended = true; });
    ASSERT_TRUE(core->Start());
    EXPECT_EQ(face.statuses.back(), "Connecting to COM7...");
    // The open's thread has ended (and the port with it) before the core lets go of the rest.
    face.onReleasePort = [] { EXPECT_TRUE(WaitForHandBacks(10s)); };
    core->Abort("Stopped by SIGINT");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(core->Released());
    EXPECT_FALSE(core->Opened());
    EXPECT_EQ(core->Result().outcome, "aborted");
    core.reset();
    // Cancelled before it reached the device: nothing to record.
    EXPECT_TRUE(History().empty());
}

// A port that will not open is a failed session like any other: recorded with the reason,
// traced, and the station's program is run for it.
TEST_F(Core, APortThatWillNotOpenIsRecordedTracedAndEndProgramRun) {
    const std::string missing = dir.File("ttyUSB9");
    auto core = MakeCore(missing);
    dir.WriteFile("on-end.sh", "#!/bin/sh\ncat > \"$(dirname \"$0\")/ran.txt\"\n");
    ::chmod(dir.File("on-end.sh").c_str(), 0755);
    dir.WriteFile("settings.ini",
                  "COM7=" + missing + "\r\nONEND=" + dir.File("on-end.sh") + "\r\n");
    bool ended = false;
    QObject::connect(core.get(), &SessionCore::ended, [&] { ended = true; });
    core->Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 20000));
    EXPECT_FALSE(core->Opened());
    EXPECT_EQ(core->Result().outcome, "failed");
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "failed");
    EXPECT_EQ(records[0].device, missing);
    ASSERT_TRUE(records[0].error);
    EXPECT_EQ(records[0].error->rfind("ie_BadId", 0), 0u) << *records[0].error;
    ASSERT_TRUE(records[0].trace);
    std::ifstream in(*records[0].trace, std::ios::binary);
    const std::string trace{std::istreambuf_iterator<char>(in), {}};
    for (const char* expected : {"session on COM7 (", "open failed: ie_BadId", "outcome: failed"})
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
    EXPECT_EQ(trace.find("hand-back"), std::string::npos) << trace;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dir.ReadFile("ran.txt").empty(); }, 20000));
    EXPECT_NE(dir.ReadFile("ran.txt").find("\"outcome\":\"failed\""), std::string::npos);
}

// Another station holds the shared history's lock while the sequence has its record written
// (here: the technician said No): a stop lets the window's thread go at once, and the record
// is written once the lock is free.
TEST_F(Core, AStopWhileAnotherStationHoldsTheHistoryNeverFreezesTheWindow) {
    SimProcess sim({"--baud", "19200"});
    dir.WriteFile("R7.47.0_Q2687RD.dwl", "f");
    answer = false;
    auto core = MakeCore(sim);
    const std::string history = HistoryPathFor(dir.File("settings.ini"));
    const int other = ::open(history.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !face.answered.empty(); }, 60000));
    // The outcome is known now; the record's write soon waits for the lock.
    QTest::qWait(500);

    // How late this thread's timer comes while the session stops.
    using Steady = std::chrono::steady_clock;
    Steady::duration latest{};
    Steady::time_point last = Steady::now();
    int ticksSinceStop = -1;
    QTimer ticking;
    ticking.setInterval(20);
    QObject::connect(&ticking, &QTimer::timeout, [&] {
        const Steady::time_point now = Steady::now();
        latest = std::max(latest, now - last);
        last = now;
        if (ticksSinceStop >= 0)
            ++ticksSinceStop;
    });
    ticking.start();
    QTimer::singleShot(100, [&] {
        core->Abort("Stopped by SIGINT");
        ticksSinceStop = 0;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticksSinceStop >= 5; }, 60000));
    ticking.stop();
    EXPECT_TRUE(core->Released());
    // Far below the lock's 10 s, with room for a busy machine.
    EXPECT_LT(latest, std::chrono::seconds(3));

    ::close(other); // the other station is done
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "declined");
    ASSERT_TRUE(records[0].trace);
    std::ifstream in(*records[0].trace, std::ios::binary);
    const std::string trace{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(RecordWrittenAfter(trace, "outcome declined")) << trace;
}

// Unplugged in the middle of the image: the session ends at once, "Device removed".
TEST_F(Core, ADeviceRemovedEndsTheSessionAtOnceAsFailed) {
    SimProcess sim({"--baud", "19200"});
    dir.WriteFile("R7.47.0_Q2687RD.dwl", std::string(64 * 1024, 'f'));
    auto core = MakeCore(sim);
    bool ended = false;
    QObject::connect(core.get(), &SessionCore::ended, [&] { ended = true; });
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !snapshots.empty() && snapshots.back().file == "R7.47.0_Q2687RD.dwl"; },
        120000));
    sim.Stop();
    core->DeviceRemoved();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(core->Released());
    EXPECT_EQ(core->Result().outcome, "failed");
    EXPECT_EQ(core->Result().error, "Device removed");
    EXPECT_EQ(snapshots.back().error, "Device removed");
    EXPECT_TRUE(snapshots.back().ended);
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "failed");
    EXPECT_EQ(records[0].error, "Device removed");
}

// The downloader's transfer ends on the line, but its finish never reaches the session: the
// session does not wait for ever with the modem at stake. Once the limit has passed it ends
// as failed, and the error is shown before the record says so.
TEST_F(Core, ATransferWhoseFinishIsLostEndsTheSessionAsFailed) {
    SimProcess sim({"--baud", "19200"});
    dir.WriteFile("R7.47.0_Q2687RD.dwl", std::string(20000, 'f'));
    ScaledClock clock(20); // the limit's 10 s pass in half a second
    std::unique_ptr<FinishLosingWindow> losing;
    auto core = MakeCore(sim, &clock);
    face.onTransferStarted = [&](const std::string&) {
        if (losing)
            return;
        TProtocolData& data = core->Protocol()->ProtocolData();
        const std::lock_guard lock(data.Lock);
        losing = std::make_unique<FinishLosingWindow>(*data.NotifyWindow);
        data.NotifyWindow = losing.get();
    };
    bool ended = false;
    QObject::connect(core.get(), &SessionCore::ended, [&] { ended = true; });
    // Whenever the record appears, the error line must already show the failure.
    const std::string history = HistoryPathFor(dir.File("settings.ini"));
    std::vector<std::string> errorsWhenRecorded;
    bool recorded = false;
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (!recorded && !ReadHistory(history).empty()) {
                recorded = true;
                errorsWhenRecorded = face.errors;
            }
            return ended;
        },
        180000));
    ASSERT_TRUE(losing) << "a transfer started";
    const std::string text = "Transfer ended without a result";
    EXPECT_EQ(core->Result().outcome, "failed");
    EXPECT_NE(core->Result().error.find(text), std::string::npos) << core->Result().error;
    EXPECT_EQ(core->FilesSent(), 0);
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "failed");
    const std::string recordedError = records[0].error.value_or("");
    EXPECT_NE(recordedError.find(text), std::string::npos) << recordedError;
    ASSERT_TRUE(recorded);
    ASSERT_FALSE(errorsWhenRecorded.empty());
    EXPECT_EQ(errorsWhenRecorded.back(), recordedError) << "shown before it was recorded";
}

} // namespace

namespace {

// A front whose transfers cannot be started.
class RefusingFront : public SequencerFront {
public:
    void ShowStatus(const std::string&) override {}
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowInfoBox(const std::string&, std::function<void()> closed) override { closed(); }
    void AskYesNo(const std::string&, std::function<void(bool)> answer) override { answer(true); }
    void SetTerminalActive(bool) override {}
    void EchoReceived(const std::string&) override {}
    void ClearTerminal() override {}
    void StartFileTransfer(const std::string&, std::int64_t, const std::string&) override {
        throw std::runtime_error("no transfer today");
    }
    void UpdateCommandStates() override {}
    void ShowUnhandledError(const std::string& text) override { ADD_FAILURE() << text; }
    void ShowHistoryProblem(const std::string&) override {}
    void SequenceFinished() override { finished = true; }

    std::vector<std::string> errors;
    bool finished = false;
};

} // namespace

// A transfer that cannot be started ends the sequence as a failed transfer, with an internal
// error, instead of leaving it waiting or escaping through the event loop.
TEST_F(Core, ATransferThatCannotStartEndsTheSequence) {
    SimProcess sim;
    dir.WriteFile("R7.47.0_Q2687RD.dwl", "f");
    ConnectionProfile profile;
    profile.SetText("COMPORT=7\nFWV=R7.47.0\nDEVICETYPE=1");
    TScComPort port;
    port.SetDeviceResolver([&](int) { return sim.DevicePath(); });
    port.SetComNumber(7);
    port.SetBaud(19200);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    port.Open();
    QObject context;
    RefusingFront front;
    {
        SequencerThread sequencer(front, context, port, systemClock(), profile, dir.Path());
        sequencer.StartUpgrade();
        ASSERT_TRUE(QTest::qWaitFor([&] { return front.finished; }, 60000));
        EXPECT_EQ(sequencer.Sequencer().Result().outcome, "failed");
    }
    ASSERT_FALSE(front.errors.empty());
    EXPECT_EQ(front.errors.back(),
              "ERROR: Updating downloader failed! (Internal error: no transfer today)");
    port.Close();
}
