// The program in batch mode, run as a script would run it, against simulated devices.

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "errors/commerrors.h"
#include "history/upgradehistory.h"
#include "profile/comportmap.h"
#include "serial/comport.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "upgraderprocess.h"

namespace {

using namespace std::chrono_literals;

struct Event {
    std::string port;
    std::string event;
    QJsonObject object;
};

class Batch : public ::testing::Test {
protected:
    // COMn= lines of the program's own settings file, beside its copy.
    void MapPorts(const std::vector<std::pair<int, const SimProcess*>>& ports) {
        std::string settings;
        for (const auto& [number, sim] : ports)
            settings += "COM" + std::to_string(number) + "=" + sim->DevicePath() + "\r\n";
        dir.WriteFile("nvx310-upgrader.ini", settings);
    }
    void WriteFirmwareFiles(const std::string& downloader, const std::string& firmware,
                            const std::string& plugin) {
        dir.WriteFile("dwl.dwl", downloader);
        dir.WriteFile("R7.47.0_Q2687RD.dwl", firmware);
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", plugin);
    }
    // Every line of standard output as a JSON object; a line that is none fails the test.
    static std::vector<Event> Events(const UpgraderProcess& program) {
        std::vector<Event> events;
        for (const std::string& line : program.Lines()) {
            QJsonParseError error;
            const QJsonDocument document =
                QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
            EXPECT_TRUE(document.isObject()) << "not a JSON object: " << line;
            const QJsonObject object = document.object();
            events.push_back({object["port"].toString().toStdString(),
                              object["event"].toString().toStdString(), object});
        }
        return events;
    }
    static std::map<std::string, QJsonObject> EndEvents(const std::vector<Event>& events) {
        std::map<std::string, QJsonObject> ends;
        for (const Event& e : events)
            if (e.event == "end") {
                EXPECT_EQ(ends.count(e.port), 0u) << "two end events for " << e.port;
                ends[e.port] = e.object;
            }
        return ends;
    }
    void ExpectPortFree(int number) {
        TScComPort other;
        other.SetDeviceResolver(SettingsFileResolver(dir.File("nvx310-upgrader.ini")));
        other.SetComNumber(number);
        EXPECT_NO_THROW(other.Open()) << "COM" << number;
    }
    std::vector<UpgradeRecord> History() const {
        return ReadHistory(dir.File("nvx310-upgrader-history.jsonl"));
    }
    static std::string Padded(std::string bytes) {
        bytes.resize((bytes.size() + 1023) / 1024 * 1024, '\x1A');
        return bytes;
    }

    TempDir dir;
};

std::string Pattern(std::size_t size, int seed) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += static_cast<char>(i * 7 + i / 251 + static_cast<std::size_t>(seed));
    return bytes;
}

const std::vector<std::string> kThreePorts{"--batch", "--port", "COM7",   "--port", "COM8",
                                           "--port",  "COM9",   "--type", "III",    "--release",
                                           "R7.47.0", "--yes",  "--json"};

TEST_F(Batch, ThreeDevicesAtOnceOneOfWhichCancelsTheImage) {
    SimProcess first;
    SimProcess second;
    SimProcess cancelling({"--fault", "xfer:2:can:2"});
    MapPorts({{7, &first}, {8, &second}, {9, &cancelling}});
    const std::string downloader = Pattern(3000, 1);
    const std::string firmware = Pattern(9000, 2);
    const std::string plugin = Pattern(1500, 3);
    WriteFirmwareFiles(downloader, firmware, plugin);

    UpgraderProcess program(dir, kThreePorts);
    const std::optional<int> code = program.Wait(300s);
    ASSERT_TRUE(code) << "still running; stderr: " << program.Errors();
    EXPECT_EQ(*code, 1) << program.Errors();

    const std::vector<Event> events = Events(program);
    const auto ends = EndEvents(events);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends.at("COM7")["outcome"].toString(), "upgraded");
    EXPECT_EQ(ends.at("COM8")["outcome"].toString(), "upgraded");
    EXPECT_EQ(ends.at("COM9")["outcome"].toString(), "failed");
    EXPECT_TRUE(ends.at("COM7")["error"].isNull());
    EXPECT_EQ(ends.at("COM9")["error"].toString().toStdString(),
              "ERROR: Updating firmware failed! (Cancel requested)");
    for (const auto& [port, end] : ends)
        for (const char* key : {"version_before", "version_after"})
            EXPECT_TRUE(end.contains(key)) << port << " " << key;
    EXPECT_TRUE(ends.at("COM7")["version_after"].toString().startsWith("R7.47.0"));

    std::map<std::string, std::string> recorded;
    for (const UpgradeRecord& record : History()) {
        recorded[record.port] = record.outcome;
        if (record.port == "COM9") {
            EXPECT_EQ(record.error, "ERROR: Updating firmware failed! (Cancel requested)");
        }
    }
    EXPECT_EQ(recorded, (std::map<std::string, std::string>{
                            {"COM7", "upgraded"}, {"COM8", "upgraded"}, {"COM9", "failed"}}));

    // State lines and a progress line for each file of a device that got them all.
    std::map<std::string, QJsonObject> lastProgress;
    bool congratulated = false;
    for (const Event& e : events) {
        if (e.event == "progress" && e.port == "COM7")
            lastProgress[e.object["file"].toString().toStdString()] = e.object;
        congratulated =
            congratulated || (e.port == "COM8" && e.event == "state" &&
                              e.object["text"].toString().startsWith("Congratulations"));
    }
    EXPECT_TRUE(congratulated);
    ASSERT_EQ(lastProgress.size(), 3u);
    EXPECT_EQ(lastProgress["R7.47.0_Q2687RD.dwl"]["bytes"].toInteger(), 9000);
    EXPECT_EQ(lastProgress["R7.47.0_Q2687RD.dwl"]["total"].toInteger(), 9000);
    EXPECT_TRUE(lastProgress["dwl.dwl"].contains("cps"));

    for (SimProcess* sim : {&first, &second}) {
        EXPECT_EQ(sim->StoredFile(1), Padded(downloader));
        EXPECT_EQ(sim->StoredFile(2), Padded(firmware));
        EXPECT_EQ(sim->StoredFile(3), Padded(plugin));
        EXPECT_TRUE(sim->WaitForRecord("RETURN", 5s));
    }
    EXPECT_TRUE(cancelling.WaitForRecord("CANCELLED 2 fault", 5s));
    EXPECT_TRUE(cancelling.WaitForRecord("RETURN", 5s));
    EXPECT_FALSE(cancelling.StoredFile(2));
}

TEST_F(Batch, WithoutYesAndWithoutATerminalTheAnswerIsNo) {
    SimProcess sim;
    MapPorts({{7, &sim}});
    WriteFirmwareFiles("d", "f", "p");
    UpgraderProcess program(
        dir, {"--batch", "--port", "COM7", "--type", "III", "--release", "R7.47.0", "--json"});
    const std::optional<int> code = program.Wait(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    const auto ends = EndEvents(Events(program));
    ASSERT_EQ(ends.count("COM7"), 1u);
    EXPECT_EQ(ends.at("COM7")["outcome"].toString(), "declined");
    EXPECT_TRUE(sim.WaitForRecord("RETURN", 5s));
    EXPECT_FALSE(sim.WaitForRecord("CMD AT+WOPEN=0", 100ms));
}

// Started with & from a shell: the terminal is there, but reading it would stop the process.
TEST_F(Batch, InTheBackgroundOfItsTerminalTheAnswerIsNo) {
    SimProcess sim;
    MapPorts({{7, &sim}});
    WriteFirmwareFiles("d", "f", "p");
    PtyPair terminal;
    UpgraderProcess program(
        dir, {"--batch", "--port", "COM7", "--type", "III", "--release", "R7.47.0", "--json"},
        terminal.SlavePath());
    const std::optional<int> code = program.Wait(120s);
    ASSERT_TRUE(code) << "the program stopped at the question";
    EXPECT_EQ(*code, 1);
    const auto ends = EndEvents(Events(program));
    ASSERT_EQ(ends.count("COM7"), 1u);
    EXPECT_EQ(ends.at("COM7")["outcome"].toString(), "declined");
    EXPECT_NE(program.Errors().find("in the background of its terminal"), std::string::npos)
        << program.Errors();
    EXPECT_TRUE(sim.WaitForRecord("RETURN", 5s));
}

TEST_F(Batch, NoPortThatOpensEndsWithThree) {
    WriteFirmwareFiles("d", "f", "p"); // the folder holds the release: the ports are tried
    UpgraderProcess program(dir, {"--batch", "--port", dir.File("no-such-device"), "--type", "II",
                                  "--release", "R7.47.0", "--yes", "--json"});
    const std::optional<int> code = program.Wait(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    const auto ends = EndEvents(Events(program));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends.begin()->second["outcome"].toString(), "failed");
    // The catalogue's words first, then the path and what to do.
    const std::string error = ends.begin()->second["error"].toString().toStdString();
    EXPECT_EQ(
        error.rfind(ErrorMsg(-2001) + "; " + dir.File("no-such-device") + " does not exist; ", 0),
        0u)
        << error;
    EXPECT_TRUE(error.find("the serial ports here are ") != std::string::npos ||
                error.find("no serial port was found") != std::string::npos)
        << error;
}

// The session is over (its port would not open) while its end program still runs past the
// time the exit gives it: the exit stops that program, SIGTERM to its group and SIGKILL after
// the grace (it ignores SIGTERM), and its trace says so.
TEST_F(Batch, AnEndProgramStillRunningAtExitIsStoppedAndTraced) {
    dir.WriteFile("slow-label.sh", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/label.pid\"\n"
                                   "trap '' TERM\nsleep 120\n");
    ::chmod(dir.File("slow-label.sh").c_str(), 0755);
    WriteFirmwareFiles("d", "f", "p"); // the folder holds the release: the port is tried
    const auto start = std::chrono::steady_clock::now();
    UpgraderProcess program(dir, {"--batch", "--port", dir.File("no-such-device"), "--type", "II",
                                  "--release", "R7.47.0", "--yes", "--json", "--on-end",
                                  dir.File("slow-label.sh")});
    const std::optional<int> code = program.Wait(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    // Bounded by the exit's limit (session/handback.h, some 25 s), with room for a busy
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(program.Errors().find("At exit"), std::string::npos) << program.Errors();
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].trace);
    std::ifstream in(*records[0].trace, std::ios::binary);
    const std::string trace{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(trace.find("end program " + dir.File("slow-label.sh") +
                         ": stopped at the program's exit"),
              std::string::npos)
        << trace;
    // Its group is gone, the child it waited for too.
    const pid_t group = std::atoi(dir.ReadFile("label.pid").c_str());
    ASSERT_GT(group, 0);
    bool left = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        char state = 0;
        long parent = 0, processGroup = 0;
        fields >> state >> parent >> processGroup;
        left = left || (processGroup == group && state != 'Z');
    }
    EXPECT_FALSE(left);
}

// ./run.sh's demo keeps its history in demo/ beside the program: an empty history of the
// program's own says where the demo's records are, and a history with records says nothing.
TEST_F(Batch, AnEmptyHistoryPointsAtTheDemosRecords) {
    UpgradeRecord record;
    record.started = record.ended = IsoUtcNow();
    record.port = "COM99";
    record.outcome = "upgraded";
    std::string error;
    ASSERT_TRUE(AppendHistoryRecord(dir.File("demo/nvx310-upgrader-history.jsonl"), record, &error))
        << error;
    UpgraderProcess empty(dir, {"--history"});
    ASSERT_EQ(empty.Wait(60s), 0) << empty.Errors();
    EXPECT_NE(empty.Errors().find("The demo's records (1) are in " +
                                  dir.File("demo/nvx310-upgrader-history.jsonl") +
                                  ": show them with\n  " + dir.File("demo/nvx310-upgrader") +
                                  " --history\n"),
              std::string::npos)
        << empty.Errors();

    ASSERT_TRUE(AppendHistoryRecord(dir.File("nvx310-upgrader-history.jsonl"), record, &error))
        << error;
    UpgraderProcess own(dir, {"--history", "--json"});
    ASSERT_EQ(own.Wait(60s), 0) << own.Errors();
    EXPECT_EQ(own.Lines().size(), 1u);
    EXPECT_EQ(own.Errors(), "");
}

TEST_F(Batch, HelpVersionAndUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string out; // the start of standard output
        std::string err; // a part of standard error
    };
    for (const Case& c : {Case{{"--help"}, 0, "Usage: ", ""},
                          Case{{"--version"}, 0, "NVX-310 MODEM FIRMWARE UPGRADER ", ""},
                          Case{{"--frobnicate"}, 2, "", "Usage: "},
                          Case{{"--batch", "--port"}, 2, "", "--port needs a value"},
                          // Found when the run reads its settings, told the same way.
                          Case{{"--batch", "--port", "COM7", "--release", "R7.47.0"},
                               2,
                               "",
                               "--batch needs --type II or III, or DEVICETYPE= in "},
                          Case{{"--batch", "--port", "COM7", "--type", "III"},
                               2,
                               "",
                               "--batch needs --release: no firmware image"}}) {
        UpgraderProcess program(dir, c.arguments);
        const std::optional<int> code = program.Wait(60s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, c.code) << c.arguments[0];
        std::string out;
        for (const std::string& line : program.Lines())
            out += line + "\n";
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        if (c.out.empty()) {
            EXPECT_EQ(out, "");
        }
        EXPECT_NE(program.Errors().find(c.err), std::string::npos) << program.Errors();
        // A usage error: the error, one usage line and where help is; nothing scrolls away.
        if (c.code == 2) {
            const std::string errors = program.Errors();
            EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
            EXPECT_EQ(errors.rfind("nvx310-upgrader: ", 0), 0u) << errors;
            EXPECT_NE(errors.find("\nUsage: nvx310-upgrader "), std::string::npos) << errors;
            EXPECT_NE(errors.find("\nTry 'nvx310-upgrader --help' for more information.\n"),
                      std::string::npos)
                << errors;
        }
    }
}

struct SignalCase {
    int signal;
    int code;
};

class BatchSignal : public Batch, public ::testing::WithParamInterface<SignalCase> {};

// Paced devices and a large downloader, so the signal lands while all three upload.
TEST_P(BatchSignal, StopsEveryUploadAndReturnsEveryDevice) {
    SimProcess first({"--baud", "19200"});
    SimProcess second({"--baud", "19200"});
    SimProcess third({"--baud", "19200"});
    MapPorts({{7, &first}, {8, &second}, {9, &third}});
    WriteFirmwareFiles(Pattern(64 * 1024, 1), "f", "p");

    UpgraderProcess program(dir, kThreePorts);
    std::map<std::string, bool> uploading;
    const auto allUploading = program.WaitForLine(
        [&](const std::string& line) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (o["event"].toString() == "progress" && o["bytes"].toInteger() > 0)
                uploading[o["port"].toString().toStdString()] = true;
            return uploading.size() == 3;
        },
        120s);
    ASSERT_TRUE(allUploading) << program.Errors();

    program.Signal(GetParam().signal);
    // When each device hears its cancel sequence and its 0x1A: the record has no times, so
    // it is watched (the bound leaves room for a busy machine).
    SimProcess* sims[] = {&first, &second, &third};
    std::optional<std::chrono::steady_clock::time_point> cancelledAt[3], returnedAt[3];
    const auto watchUntil = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < watchUntil &&
           !(returnedAt[0] && returnedAt[1] && returnedAt[2])) {
        for (int i = 0; i < 3; ++i) {
            const auto now = std::chrono::steady_clock::now();
            if (!cancelledAt[i] && sims[i]->WaitForRecord("CANCELLED 1 sender", 0ms))
                cancelledAt[i] = now;
            if (!returnedAt[i] && sims[i]->WaitForRecord("RETURN", 0ms))
                returnedAt[i] = now;
        }
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cancelledAt[i] && returnedAt[i]) << "device " << i;
        // The 0x1A goes alone, after the line has been quiet for a second.
        EXPECT_GE(*returnedAt[i] - *cancelledAt[i], 900ms) << "device " << i;
    }
    const std::optional<int> code = program.Wait(60s);
    ASSERT_TRUE(code) << "still running after the signal";
    EXPECT_EQ(*code, GetParam().code) << program.Errors();

    const auto ends = EndEvents(Events(program));
    ASSERT_EQ(ends.size(), 3u);
    for (const auto& [port, end] : ends)
        EXPECT_EQ(end["outcome"].toString(), "aborted") << port;
    const auto records = History();
    ASSERT_EQ(records.size(), 3u);
    for (const UpgradeRecord& record : records)
        EXPECT_EQ(record.outcome, "aborted") << record.port;

    int number = 7;
    for (SimProcess* sim : {&first, &second, &third}) {
        // The cancel sequence first, then the byte that returns the device.
        ASSERT_TRUE(sim->WaitForRecord("RETURN", 30s)) << "COM" << number;
        std::size_t cancelled = 0;
        std::size_t returned = 0;
        const auto lines = sim->RecordLines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("CANCELLED 1 sender", 0) == 0)
                cancelled = i + 1;
            if (lines[i] == "RETURN")
                returned = i + 1;
        }
        EXPECT_GT(cancelled, 0u) << "COM" << number;
        EXPECT_GT(returned, cancelled) << "COM" << number;
        ExpectPortFree(number++);
    }
}

std::string SignalCaseName(const ::testing::TestParamInfo<SignalCase>& c) {
    return c.param.signal == SIGINT ? "SIGINT" : c.param.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// SIGHUP: a dropped SSH session or the terminal closing.
INSTANTIATE_TEST_SUITE_P(Signals, BatchSignal,
                         ::testing::Values(SignalCase{SIGINT, 130}, SignalCase{SIGTERM, 143},
                                           SignalCase{SIGHUP, 129}),
                         SignalCaseName);

// `--json | head -n 1`: the reader of standard output goes away after the first line. The
// upgrade goes on to its end and its record; only the reporting stops.
TEST_F(Batch, AReaderThatGoesAwayStopsOnlyTheReporting) {
    SimProcess sim;
    MapPorts({{7, &sim}});
    WriteFirmwareFiles(Pattern(3000, 1), Pattern(9000, 2), Pattern(1500, 3));
    UpgraderProcess program(dir, {"--batch", "--port", "COM7", "--type", "III", "--release",
                                  "R7.47.0", "--yes", "--json"});
    ASSERT_TRUE(program.WaitForLine([](const std::string&) { return true; }, 60s));
    program.CloseOutput();
    const std::optional<int> code = program.Wait(180s);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 0) << program.Errors();
    EXPECT_TRUE(sim.WaitForRecord("RETURN", 5s));
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "upgraded");
}

// A program killed outright in the middle of an upload leaves the history as it was: the
// records of earlier upgrades stay intact, byte for byte, and every line still parses.
TEST_F(Batch, AKilledProgramLeavesEarlierHistoryIntact) {
    SimProcess sim({"--baud", "19200"});
    MapPorts({{7, &sim}});
    WriteFirmwareFiles(Pattern(64 * 1024, 1), "f", "p");
    UpgradeRecord earlier;
    earlier.started = earlier.ended = "2026-01-02T03:04:05.678Z";
    earlier.port = "COM3";
    earlier.outcome = "upgraded";
    const std::string path = dir.File("nvx310-upgrader-history.jsonl");
    std::string error;
    ASSERT_TRUE(AppendHistoryRecord(path, earlier, &error)) << error;
    earlier.outcome = "declined";
    ASSERT_TRUE(AppendHistoryRecord(path, earlier, &error)) << error;
    const std::string before = dir.ReadFile("nvx310-upgrader-history.jsonl");

    UpgraderProcess program(dir, {"--batch", "--port", "COM7", "--type", "III", "--release",
                                  "R7.47.0", "--yes", "--json"});
    const auto uploading = program.WaitForLine(
        [](const std::string& line) { return line.find("\"progress\"") != std::string::npos; },
        120s);
    ASSERT_TRUE(uploading) << program.Errors();
    program.Signal(SIGKILL);
    ASSERT_TRUE(program.Wait(30s));

    EXPECT_EQ(dir.ReadFile("nvx310-upgrader-history.jsonl"), before);
    const auto records = History();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].outcome, "upgraded");
    EXPECT_EQ(records[1].outcome, "declined");
}

// A record that cannot be written when a signal stops the device is said on standard
// output, where the run's reader looks, not only on standard error.
TEST_F(Batch, ARecordNotWrittenAfterAStopIsReported) {
    SimProcess sim({"--fault", "cmd:ATE1:silent"});
    MapPorts({{7, &sim}});
    WriteFirmwareFiles("d", "f", "p");
    dir.WriteFile("not-a-folder", "");
    UpgraderProcess program(dir, {"--batch", "--port", "COM7", "--type", "III", "--release",
                                  "R7.47.0", "--yes", "--json", "--history-file",
                                  dir.File("not-a-folder/history.jsonl")});
    ASSERT_TRUE(sim.WaitForRecord("CMD ATE1;I3", 60s));
    program.Signal(SIGINT);
    ASSERT_TRUE(program.Wait(60s));
    bool reported = false;
    for (const Event& e : Events(program))
        reported =
            reported || (e.event == "problem" && e.port == "COM7" &&
                         e.object["text"].toString().contains("Upgrade history not written"));
    EXPECT_TRUE(reported) << program.Errors();
}

// A station killed outright while the image goes out leaves the device in COM-direct with
// its modem's receiver in the middle of the file. The next run returns the device, switches
// again and brings the modem to the release, all three files intact.
TEST_F(Batch, AnUpgradeKilledInTheImageIsTakenUpByTheNextRun) {
    SimProcess sim({"--baud", "19200"});
    MapPorts({{7, &sim}});
    const std::string downloader = Pattern(3000, 1), firmware = Pattern(30000, 2),
                      plugin = Pattern(1500, 3);
    WriteFirmwareFiles(downloader, firmware, plugin);
    const std::vector<std::string> arguments = {"--batch",   "--port",  "COM7",  "--type", "III",
                                                "--release", "R7.47.0", "--yes", "--json"};
    {
        UpgraderProcess killed(dir, arguments);
        const auto inTheImage = killed.WaitForLine(
            [](const std::string& line) {
                const QJsonObject o =
                    QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
                return o["event"].toString() == "progress" &&
                       o["file"].toString() == "R7.47.0_Q2687RD.dwl" && o["bytes"].toInteger() > 0;
            },
            120s);
        ASSERT_TRUE(inTheImage) << killed.Errors();
        killed.Signal(SIGKILL);
        ASSERT_TRUE(killed.Wait(30s));
    }
    EXPECT_FALSE(sim.WaitForRecord("RETURN", 0ms)) << "the killed run returned the device";

    UpgraderProcess next(dir, arguments);
    const std::optional<int> code = next.Wait(300s);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 0) << next.Errors();
    bool toldTheReturn = false;
    for (const Event& e : Events(next))
        toldTheReturn =
            toldTheReturn || (e.event == "state" &&
                              e.object["text"].toString().startsWith("No answer from the device"));
    EXPECT_TRUE(toldTheReturn);
    // The killed run's session is in the history too, taken up from its trace.
    const auto records = History();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].outcome, "interrupted");
    EXPECT_EQ(records[1].outcome, "upgraded");
    // Transfers 1 and 2 were the killed run's; 3 to 5 the next run's, each whole.
    EXPECT_EQ(sim.StoredFile(3), Padded(downloader));
    EXPECT_EQ(sim.StoredFile(4), Padded(firmware));
    EXPECT_EQ(sim.StoredFile(5), Padded(plugin));
}

// A folder that cannot serve the release is told before any port is opened: the error names
// the folder, the releases it holds and how to name another, the exit code is 4, and the
// device never hears a byte (the simulator records no mode switch), nor is a record written.
TEST_F(Batch, AReleaseTheFolderCannotServeIsToldBeforeAnyPortIsOpened) {
    SimProcess sim;
    MapPorts({{7, &sim}});
    const std::string advice = "or name the folder that holds the release's files (--firmware-dir "
                               "in batch mode, Firmware folder in "
                               "the Connect dialog)";
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string release;
        std::string error; // after "ERROR: "
    };
    const std::vector<Case> cases{
        {"another release",
         {"dwl.dwl", "R7.47.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"},
         "R9.99.9",
         "No firmware image of release R9.99.9 (R9.99.9_Q<hardware code>.dwl) in the firmware "
         "folder @/ - the folder holds R7.47.0: choose it, " +
             advice},
        {"two other releases",
         {"dwl.dwl", "R7.47.0_Q2687RD.dwl", "R7.10.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"},
         "R9.99.9",
         "No firmware image of release R9.99.9 (R9.99.9_Q<hardware code>.dwl) in the firmware "
         "folder @/ - the folder holds R7.47.0, R7.10.0: choose one of them, " +
             advice},
        {"no image at all",
         {"dwl.dwl", "ads_WIPSoft_256KB.wpb.dwl"},
         "R7.47.0",
         "No firmware image of release R7.47.0 (R7.47.0_Q<hardware code>.dwl) in the firmware "
         "folder @/ - the folder holds no firmware image (<release>_Q<code>.dwl): put the image "
         "there, " +
             advice},
        {"no downloader",
         {"R7.47.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"},
         "R7.47.0",
         "Downloader file: dwl.dwl not found! (firmware folder: @/) - put it there, " + advice},
        {"no plug-in",
         {"dwl.dwl", "R7.47.0_Q2687RD.dwl"},
         "R7.47.0",
         "Plugin file: ads_WIPSoft_256KB.wpb.dwl not found! (firmware folder: @/) - put it "
         "there, " +
             advice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir firmware;
        for (const std::string& name : c.files)
            firmware.WriteFile(name, name);
        UpgraderProcess program(dir, {"--batch", "--port", "COM7", "--type", "III", "--release",
                                      c.release, "--yes", "--firmware-dir", firmware.Path()});
        const std::optional<int> code = program.Wait(60s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 4);
        std::string expected = "ERROR: " + c.error + "\n";
        expected.replace(expected.find('@'), 1, firmware.Path());
        EXPECT_EQ(program.Errors(), expected);
        EXPECT_TRUE(program.Lines().empty()) << program.Lines().front();
    }
    EXPECT_TRUE(sim.RecordLines().empty()) << sim.RecordLines().front();
    EXPECT_TRUE(History().empty());
    ExpectPortFree(7);
}

// The files a bench shares: a settings file, a history file and a firmware folder named on
// the command line (or the firmware folder in the settings), nothing beside the program.
TEST_F(Batch, SettingsHistoryAndFirmwareFolderFromTheCommandLine) {
    SimProcess sim;
    TempDir bench;
    const std::string firmware = bench.File("firmware");
    std::filesystem::create_directory(firmware);
    for (const char* name : {"dwl.dwl", "R7.47.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"})
        bench.WriteFile(std::string("firmware/") + name, name);
    bench.WriteFile("bench.ini",
                    "COM7=" + sim.DevicePath() + "\r\nFIRMWAREDIR=" + firmware + "\r\n");
    const std::string history = bench.File("shared-history.jsonl");

    // No --release: the firmware folder of the settings holds exactly one.
    UpgraderProcess program(dir, {"--batch", "--port", "COM7", "--type", "III", "--yes",
                                  "--settings-file", bench.File("bench.ini"), "--history-file",
                                  history});
    std::optional<int> code = program.Wait(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << program.Errors();
    const auto records = ReadHistory(history);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "upgraded");
    EXPECT_EQ(records[0].release_wanted, "R7.47.0");
    EXPECT_FALSE(std::filesystem::exists(dir.File("nvx310-upgrader-history.jsonl")));
    EXPECT_FALSE(std::filesystem::exists(bench.File("bench-history.jsonl")));

    // --firmware-dir wins over the settings; the image for the modem's hardware code missing
    // names the folder searched (another code's image of the release passed the first check).
    const std::string other = bench.File("other");
    std::filesystem::create_directory(other);
    for (const char* name :
         {"dwl.dwl", "R7.48.0_Q2686.dwl", "R7.47.0_Q2686.dwl", "ads_WIPSoft_256KB.wpb.dwl"})
        bench.WriteFile(std::string("other/") + name, name);
    UpgraderProcess missing(dir, {"--batch", "--port", "COM7", "--type", "III", "--release",
                                  "R7.48.0", "--yes", "--settings-file", bench.File("bench.ini"),
                                  "--history-file", history, "--firmware-dir", other});
    code = missing.Wait(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    const auto after = ReadHistory(history);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].error.value_or(""),
              "ERROR: Downloader file: R7.48.0_Q2687RD.dwl not found! (firmware folder: " + other +
                  "/) - the folder holds R7.48.0, R7.47.0: choose one of them, or name the "
                  "folder that holds the release's files (--firmware-dir in batch mode, Firmware "
                  "folder in the Connect dialog)");
    const std::string empty = bench.File("empty");
    std::filesystem::create_directory(empty);

    // Without --release and with no image in the folder: a usage error that says so.
    UpgraderProcess none(dir,
                         {"--batch", "--port", "COM7", "--type", "III", "--firmware-dir", empty});
    code = none.Wait(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 2);
    EXPECT_NE(none.Errors().find("no firmware image"), std::string::npos) << none.Errors();

    // --history prints what was recorded, newest first.
    UpgraderProcess json(dir, {"--history", "--json", "--history-file", history});
    ASSERT_EQ(json.Wait(60s), 0) << json.Errors();
    ASSERT_EQ(json.Lines().size(), 2u);
    EXPECT_EQ(RecordFromJsonLine(json.Lines()[0])->outcome, "failed");
    EXPECT_EQ(RecordFromJsonLine(json.Lines()[1])->outcome, "upgraded");
    UpgraderProcess csv(dir, {"--history", "--csv", "--history-file", history});
    ASSERT_EQ(csv.Wait(60s), 0) << csv.Errors();
    ASSERT_EQ(csv.Lines().size(), 3u);
    EXPECT_EQ(csv.Lines()[0].rfind("Time,Port,", 0), 0u) << csv.Lines()[0];
    UpgraderProcess table(dir, {"--history", "--history-file", history});
    ASSERT_EQ(table.Wait(60s), 0) << table.Errors();
    ASSERT_EQ(table.Lines().size(), 3u);
    EXPECT_NE(table.Lines()[2].find("R7.46.0 \u2192 R7.47.0"), std::string::npos)
        << table.Lines()[2];
    UpgraderProcess unreadable(dir, {"--history", "--history-file", bench.Path()});
    ASSERT_EQ(unreadable.Wait(60s), 1);
    EXPECT_NE(unreadable.Errors().find("Cannot read the upgrade history"), std::string::npos)
        << unreadable.Errors();
}

} // namespace
