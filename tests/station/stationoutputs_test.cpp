// The station's outputs as listeners of real sessions against the simulator: the journal's
// entries as the sink is handed them (the datagram libsystemd makes of them is journal_test's),
// and the figures' file as the collector would read it.

#include "station/stationoutputs.h"
#include "station/sessionoutputs.h"

#include <QTest>
#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "history/upgradehistory.h"
#include "profile/connectionprofile.h"
#include "session/handback.h"
#include "session/sessioncore.h"
#include "support/metricsparser.h"
#include "support/pty.h"
#include "support/simprocess.h"

namespace {

using namespace std::chrono_literals;
using Entry = std::map<std::string, std::string>;

// Keeps every entry as name -> value; sessions write from their own threads.
class RecordingSink : public JournalSink {
public:
    struct Kept {
        std::mutex mutex;
        std::vector<Entry> entries;
        // While set, every send waits until it is cleared: a journal slow to read.
        bool stalled = false;
        std::condition_variable released;
    };
    explicit RecordingSink(std::shared_ptr<Kept> kept) : m_kept(std::move(kept)) {}
    int Send(const std::vector<std::string>& assignments) override {
        Entry entry;
        for (const std::string& assignment : assignments) {
            const auto eq = assignment.find('=');
            entry[assignment.substr(0, eq)] = assignment.substr(eq + 1);
        }
        std::unique_lock lock(m_kept->mutex);
        m_kept->released.wait(lock, [this] { return !m_kept->stalled; });
        m_kept->entries.push_back(entry);
        return 0;
    }

private:
    std::shared_ptr<Kept> m_kept;
};

class FaceOfNoOne : public SessionFace {
public:
    void ShowStatus(const std::string&) override {}
    void ShowError(const std::string&) override {}
    void ShowInfoBox(const std::string&, std::function<void()> closed) override { closed(); }
    void AskYesNo(const std::string& text, const std::string&, std::function<void(bool)>) override {
        ADD_FAILURE() << "asked: " << text;
    }
    void ShowUnhandledError(const std::string&) override {}
    void ShowProblem(const std::string& text) override { ADD_FAILURE() << text; }
};

class Station : public ::testing::Test {
protected:
    void SetUp() override {
        dir.WriteFile("dwl.dwl", std::string(3000, 'd'));
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", std::string(1500, 'p'));
        dir.WriteFile("R7.47.0_Q2687RD.dwl", std::string(20000, 'f'));
        StationSettings settings;
        settings.journal = true;
        settings.metricsFile = dir.File("station.prom");
        settings.station = "Bench 1";
        outputs = SessionOutputs::Make({dir.File("settings.ini"), "", "", settings}, nullptr,
                                       std::make_unique<RecordingSink>(kept));
    }
    void TearDown() override { EXPECT_TRUE(WaitForHandBacks(10s)); }

    // One session on `device` in slot "Bay 3", to its end and its record.
    std::unique_ptr<SessionCore> Run(const std::string& device) {
        dir.WriteFile("settings.ini", "COM7=" + device + "\r\n");
        auto profile = std::make_unique<ConnectionProfile>();
        profile->SetText("TYPE=COM\nCOMPORT=7\nFWV=R7.47.0\nBAUDRATE=19200\nDATABITS=8\n"
                         "STOPBITS=1\nPARITY=0\nFLOWCONTROL=2\nDEVICETYPE=1");
        SessionCore::Options options;
        options.settingsFile = dir.File("settings.ini");
        options.appDir = dir.Path();
        options.answer = true;
        options.closeWhenFinished = true;
        options.slot = "Bay 3";
        options.outputs = outputs->Wiring();
        auto core = std::make_unique<SessionCore>(std::move(profile), options, face);
        bool ended = false;
        QObject::connect(core.get(), &SessionCore::ended, [&] { ended = true; });
        core->Start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 180000));
        EXPECT_TRUE(WaitForHandBacks(20s)); // the record, and the figures' last write
        return core;
    }
    std::vector<Entry> Entries() {
        const std::lock_guard lock(kept->mutex);
        return kept->entries;
    }
    std::vector<UpgradeRecord> History() {
        return ReadHistory(HistoryPathFor(dir.File("settings.ini")));
    }

    TempDir dir;
    FaceOfNoOne face;
    std::shared_ptr<RecordingSink::Kept> kept = std::make_shared<RecordingSink::Kept>();
    std::shared_ptr<SessionOutputs> outputs;
};

TEST_F(Station, ASessionsStartStatesAndEndReachTheJournalAndTheFigures) {
    SimProcess sim({"--baud", "19200"});
    Run(sim.DevicePath());
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].trace);
    const std::string trace = *records[0].trace;

    const std::vector<Entry> entries = Entries();
    ASSERT_GE(entries.size(), 3u);
    const Entry& first = entries.front();
    EXPECT_EQ(first.at("MESSAGE_ID"), MessageIdOf(JournalEvent::SessionStarted));
    EXPECT_EQ(first.at("PRIORITY"), "6");
    EXPECT_EQ(first.at("SYSLOG_IDENTIFIER"), "nvx310-upgrader");
    EXPECT_EQ(first.at("NVX_PORT"), "COM7");
    EXPECT_EQ(first.at("NVX_SLOT"), "Bay 3");
    EXPECT_EQ(first.at("NVX_RELEASE_WANTED"), "R7.47.0");
    EXPECT_EQ(first.at("NVX_TRACE"), trace);
    EXPECT_EQ(first.at("NVX_STATION"), "Bench 1");

    // Every state between, in the sequence's order, each with the session's fields.
    std::vector<std::string> states;
    for (std::size_t i = 1; i + 1 < entries.size(); ++i) {
        EXPECT_EQ(entries[i].at("MESSAGE_ID"), MessageIdOf(JournalEvent::SessionState));
        EXPECT_EQ(entries[i].at("NVX_SLOT"), "Bay 3");
        EXPECT_EQ(entries[i].at("MESSAGE"), "Bay 3: " + entries[i].at("NVX_STATE"));
        states.push_back(entries[i].at("NVX_STATE"));
    }
    const auto updating =
        std::find(states.begin(), states.end(), "Updating firmware, Please wait...");
    const auto returning =
        std::find(states.begin(), states.end(), "Returning to NVX-310 mode, please wait...");
    EXPECT_NE(updating, states.end());
    EXPECT_NE(returning, states.end()) << ::testing::PrintToString(states);
    EXPECT_LT(updating, returning);

    const Entry& last = entries.back();
    EXPECT_EQ(last.at("MESSAGE_ID"), MessageIdOf(JournalEvent::Upgraded));
    EXPECT_EQ(last.at("PRIORITY"), "6");
    EXPECT_EQ(last.at("NVX_OUTCOME"), "upgraded");
    EXPECT_EQ(last.at("NVX_MODEM_SERIAL"), "354270090123456");
    EXPECT_EQ(last.at("NVX_RELEASE_BEFORE"), "R7.46.0");
    EXPECT_EQ(last.at("NVX_RELEASE_AFTER"), "R7.47.0");
    EXPECT_EQ(last.at("NVX_TRACE"), trace);
    EXPECT_EQ(last.count("NVX_ERROR"), 0u);
    EXPECT_GT(std::stod(last.at("NVX_DURATION_SEC")), 0.0);
    EXPECT_EQ(last.at("MESSAGE"), "Bay 3: upgraded, R7.46.0 before, R7.47.0 after");
    // What was flashed: the image's hash, and no signer (no keys were set).
    EXPECT_EQ(last.at("NVX_IMAGE_SHA256"), Sha256::HexOf(std::string(20000, 'f')));
    EXPECT_EQ(last.at("NVX_SIGNER"), "");
    EXPECT_EQ(records[0].image_sha256, last.at("NVX_IMAGE_SHA256"));
    EXPECT_EQ(records[0].signer, std::optional<std::string>(""));
    EXPECT_NE(dir.ReadFile(trace.substr(dir.Path().size() + 1)).find(" release not signed: "),
              std::string::npos);

    const Exposition file = ParseExposition(dir.ReadFile("station.prom"));
    EXPECT_EQ(Joined(file.errors), "");
    EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", "upgraded"}}, "Bench 1"), 1);
    EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", "failed"}}, "Bench 1"), 0);
    EXPECT_EQ(file.Value("nvx_sessions_running", {}, "Bench 1"), 0);
    EXPECT_EQ(file.Value("nvx_upgrade_duration_seconds_count", {}, "Bench 1"), 1);
}

// A port that will not open: its session failed, and says so at the journal's error priority
// with the reason.
TEST_F(Station, ASessionThatFailsIsAnErrorWithItsReason) {
    Run(dir.File("ttyUSB9"));
    const std::vector<Entry> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at("MESSAGE_ID"), MessageIdOf(JournalEvent::SessionStarted));
    const Entry& end = entries[1];
    EXPECT_EQ(end.at("MESSAGE_ID"), MessageIdOf(JournalEvent::Failed));
    EXPECT_EQ(end.at("PRIORITY"), "3");
    EXPECT_EQ(end.at("NVX_OUTCOME"), "failed");
    EXPECT_EQ(end.at("NVX_ERROR").rfind("ie_BadId", 0), 0u) << end.at("NVX_ERROR");
    EXPECT_EQ(end.count("NVX_MODEM_SERIAL"), 0u);
    const Exposition file = ParseExposition(dir.ReadFile("station.prom"));
    EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", "failed"}}, "Bench 1"), 1);
    EXPECT_EQ(file.Value("nvx_sessions_running", {}, "Bench 1"), 0);
}

// The bench's own entries carry the station's name; without the journal nothing is sent, and
// without either output no session gets a listener.
TEST(StationOutputs, BenchEventsAndWhatIsLeftOut) {
    auto kept = std::make_shared<RecordingSink::Kept>();
    StationSettings settings;
    settings.journal = true;
    settings.station = "Bench 1";
    auto outputs = StationOutputs::Make(settings, nullptr, std::make_unique<RecordingSink>(kept));
    outputs->BenchEvent(
        JournalEvent::DeviceAppeared, "1.2: device appeared",
        {{JournalField::Port, "/dev/serial/by-path/x"}, {JournalField::Slot, "1.2"}});
    ASSERT_TRUE(WaitForHandBacks(10s));
    ASSERT_EQ(kept->entries.size(), 1u);
    EXPECT_EQ(kept->entries[0].at("MESSAGE_ID"), MessageIdOf(JournalEvent::DeviceAppeared));
    EXPECT_EQ(kept->entries[0].at("NVX_STATION"), "Bench 1");
    EXPECT_EQ(kept->entries[0].at("NVX_SLOT"), "1.2");

    settings.journal = false;
    outputs = StationOutputs::Make(settings, nullptr, std::make_unique<RecordingSink>(kept));
    outputs->BenchEvent(JournalEvent::BenchStarted, "started");
    ASSERT_TRUE(WaitForHandBacks(10s));
    EXPECT_EQ(kept->entries.size(), 1u);
    EXPECT_FALSE(outputs->JournalListener());
    EXPECT_FALSE(outputs->FiguresListener());
}

// A journal slow to take its entries holds no one up: whoever tells an entry goes on at once,
// and the entries arrive later, all of them, in the order told.
TEST(StationOutputs, AJournalSlowToReadHoldsNoOneUp) {
    auto kept = std::make_shared<RecordingSink::Kept>();
    kept->stalled = true;
    StationSettings settings;
    settings.journal = true;
    auto outputs = StationOutputs::Make(settings, nullptr, std::make_unique<RecordingSink>(kept));
    for (const char* text : {"first", "second", "third"})
        outputs->BenchEvent(JournalEvent::DeviceAppeared, text); // would hang if it waited
    {
        const std::lock_guard lock(kept->mutex);
        EXPECT_TRUE(kept->entries.empty());
        kept->stalled = false;
    }
    kept->released.notify_all();
    ASSERT_TRUE(WaitForHandBacks(10s));
    ASSERT_EQ(kept->entries.size(), 3u);
    EXPECT_EQ(kept->entries[0].at("MESSAGE"), "first");
    EXPECT_EQ(kept->entries[2].at("MESSAGE"), "third");
}

// The settings file adds what the command line leaves out: its METRICS= taken from its own
// folder, and the station's name.
TEST(StationOutputs, TheSettingsFileNamesTheFiguresAndTheStation) {
    TempDir dir;
    dir.WriteFile("station.ini", "METRICS=figures/station.prom\r\nSTATION=Bench 1\r\n");
    StationSettings settings = StationSettingsOf(false, "", dir.File("station.ini"));
    EXPECT_EQ(settings.metricsFile, dir.File("figures/station.prom"));
    EXPECT_EQ(settings.station, "Bench 1");
    settings = StationSettingsOf(true, "/m/given.prom", dir.File("station.ini"));
    EXPECT_EQ(settings.metricsFile, "/m/given.prom");
    EXPECT_TRUE(settings.journal);
    settings = StationSettingsOf(false, "", dir.File("missing.ini"));
    EXPECT_EQ(settings.metricsFile, "");
    EXPECT_EQ(settings.station, "");
}

// A session an earlier run did not live to record, taken up at this run's start, reaches every
// output a session's end reaches: its journal entry (at warning), its count in the figures and
// its end program, once each; no start program runs for it.
TEST_F(Station, ASessionTakenUpFromItsTraceReachesEveryOutputOnce) {
    dir.WriteFile("settings.ini", "ONEND=lamp.sh\r\nONSTART=lamp.sh\r\n");
    dir.WriteFile("lamp.sh", "#!/bin/sh\n"
                             "echo \"$NVX_EVENT|$NVX_SLOT|$NVX_PORT|$NVX_OUTCOME\""
                             " >> \"$(dirname \"$0\")/lamp.txt\"\n"
                             "cat >> \"$(dirname \"$0\")/record.txt\"\n");
    std::filesystem::permissions(dir.File("lamp.sh"), std::filesystem::perms::owner_all);
    InterruptedSession session;
    session.trace = dir.File("traces/20261217-101010-000-COM7.txt");
    session.record.port = "COM7";
    session.record.device = "/dev/ttyUSB6";
    session.record.slot = "Bay 3";
    session.record.release_wanted = "R7.47.0";
    session.record.version_before = "R7.46.0";
    session.record.outcome = "interrupted";
    session.record.error = InterruptedError("Updating firmware, Please wait...");
    session.record.trace = session.trace;

    outputs->TellTakenUp({session});
    EXPECT_TRUE(WaitForHandBacks(20s));

    const std::vector<Entry> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    const Entry& entry = entries[0];
    EXPECT_EQ(entry.at("MESSAGE_ID"), MessageIdOf(JournalEvent::Interrupted));
    EXPECT_EQ(entry.at("PRIORITY"), "4");
    EXPECT_EQ(entry.at("NVX_OUTCOME"), "interrupted");
    EXPECT_EQ(entry.at("NVX_SLOT"), "Bay 3");
    EXPECT_EQ(entry.at("NVX_PORT"), "COM7");
    EXPECT_EQ(entry.at("NVX_STATION"), "Bench 1");
    EXPECT_EQ(entry.at("NVX_TRACE"), session.trace);
    EXPECT_EQ(entry.at("NVX_ERROR"), *session.record.error);
    EXPECT_EQ(entry.count("NVX_DURATION_SEC"), 0u) << "how long it ran is not known";

    const Exposition file = ParseExposition(dir.ReadFile("station.prom"));
    EXPECT_EQ(Joined(file.errors), "");
    EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", "interrupted"}}, "Bench 1"), 1);
    EXPECT_EQ(file.Value("nvx_sessions_running", {}, "Bench 1"), 0);
    EXPECT_EQ(file.Value("nvx_upgrade_duration_seconds_count", {}, "Bench 1"), 0);

    EXPECT_EQ(dir.ReadFile("lamp.txt"), "end|Bay 3|COM7|interrupted\n");
    const std::vector<UpgradeRecord> given = ReadHistory(dir.File("record.txt"));
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].outcome, "interrupted");
    EXPECT_EQ(given[0].trace, session.trace);
}

// The line stopping itself, a slot held and the line resumed reach the journal (each with its
// own identifier, the stop at err), the figures' gauge and the lamp's start program.
TEST_F(Station, TheLinesGuardReachesTheJournalTheFiguresAndTheLamp) {
    dir.WriteFile("settings.ini", "ONSTART=lamp.sh\r\n");
    dir.WriteFile("lamp.sh", "#!/bin/sh\n"
                             "echo \"$NVX_EVENT|$NVX_SLOT|$NVX_REASON\""
                             " >> \"$(dirname \"$0\")/lamp.txt\"\n");
    std::filesystem::permissions(dir.File("lamp.sh"), std::filesystem::perms::owner_all);
    const std::string stopped = "line stopped: 3 failures in a row: No answer from the modem";
    const std::string held = "slot 1.2 held: 3 failures in a row in this slot while others "
                             "succeeded: Device removed";
    outputs->SlotHeld("1.2", "/dev/serial/by-path/x", held);
    outputs->LineStopped(stopped);
    EXPECT_TRUE(WaitForHandBacks(20s));
    EXPECT_EQ(
        ParseExposition(dir.ReadFile("station.prom")).Value("nvx_station_stopped", {}, "Bench 1"),
        1);
    outputs->LineResumed("SIGHUP");
    EXPECT_TRUE(WaitForHandBacks(20s));
    EXPECT_EQ(
        ParseExposition(dir.ReadFile("station.prom")).Value("nvx_station_stopped", {}, "Bench 1"),
        0);

    const std::vector<Entry> entries = Entries();
    ASSERT_EQ(entries.size(), 3u);
    const std::pair<JournalEvent, const char*> expected[] = {{JournalEvent::SlotHeld, "4"},
                                                             {JournalEvent::LineStopped, "3"},
                                                             {JournalEvent::LineResumed, "5"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].at("MESSAGE_ID"), MessageIdOf(expected[i].first)) << i;
        EXPECT_EQ(entries[i].at("PRIORITY"), expected[i].second) << i;
        EXPECT_EQ(entries[i].at("NVX_STATION"), "Bench 1");
    }
    EXPECT_EQ(entries[0].at("NVX_SLOT"), "1.2");
    EXPECT_EQ(entries[0].at("NVX_REASON"), held);
    EXPECT_EQ(entries[1].at("NVX_REASON"), stopped);
    EXPECT_EQ(entries[1].at("MESSAGE"), "The line stopped itself: " + stopped);
    const std::string lamp = dir.ReadFile("lamp.txt");
    for (const std::string& line :
         std::vector<std::string>{"hold|1.2|" + held, "stop||" + stopped, "resume||SIGHUP"})
        EXPECT_NE(lamp.find(line + "\n"), std::string::npos) << lamp;
}

// An idle station's figures are written again all the same: the file comes back within the
// refresh, though no session starts or ends.
TEST(StationOutputs, TheFiguresAreWrittenAgainWithoutSessions) {
    TempDir dir;
    StationSettings settings;
    settings.metricsFile = dir.File("station.prom");
    settings.figuresRefresh = std::chrono::milliseconds(200);
    auto outputs = StationOutputs::Make(settings, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(settings.metricsFile); },
                                10000));
    std::filesystem::remove(settings.metricsFile);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(settings.metricsFile); },
                                10000));
    EXPECT_EQ(Joined(ParseExposition(dir.ReadFile("station.prom")).errors), "");
    outputs.reset();
    EXPECT_TRUE(WaitForHandBacks(10s));
}

} // namespace
