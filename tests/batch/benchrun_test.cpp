// The program as a bench (--batch --watch): simulated devices linked into a folder one after
// another, as udev links USB serial adapters into /dev/serial/by-id.

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "batch/benchrun.h"
#include "bench/benchwatch.h"
#include "history/upgradehistory.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "upgraderprocess.h"

namespace {

using namespace std::chrono_literals;

QJsonObject Object(const std::string& line) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

std::string Pattern(std::size_t size, int seed) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += static_cast<char>(i * 5 + i / 241 + static_cast<std::size_t>(seed));
    return bytes;
}

// Waits for the end events of `count` devices, each device's last in `ends` by its path.
bool EndsOfDevices(UpgraderProcess& program, std::size_t count,
                   std::map<std::string, QJsonObject>& ends) {
    return program
        .WaitForLine(
            [&](const std::string& line) {
                const QJsonObject o = Object(line);
                if (o["event"].toString() == "end")
                    ends[o["port"].toString().toStdString()] = o;
                return ends.size() == count;
            },
            180s)
        .has_value();
}

class Bench : public ::testing::Test {
protected:
    Bench() : links(dir.File("links")) {
        std::filesystem::create_directory(links);
        dir.WriteFile("nvx310-upgrader.ini", "");
        dir.WriteFile("dwl.dwl", Pattern(2500, 1));
        dir.WriteFile("R7.47.0_Q2687RD.dwl", Pattern(9000, 2));
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", Pattern(1200, 3));
    }
    std::vector<std::string> Arguments(std::vector<std::string> more = {}) const {
        std::vector<std::string> arguments{"--batch", "--watch", links, "--type", "III",
                                           "--release", "R7.47.0", "--json"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }
    std::string Link(const std::string& name, const SimProcess& sim) const {
        const std::string path = links + "/" + name;
        std::filesystem::create_symlink(sim.DevicePath(), path);
        return path;
    }
    // Until the program says on standard error that it watches the folder.
    static bool WaitUntilWatching(UpgraderProcess& program) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (program.Errors().find("Watching") != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::vector<UpgradeRecord> HistoryOf(std::size_t wanted) const {
        std::vector<UpgradeRecord> records;
        const auto until = std::chrono::steady_clock::now() + 30s;
        do {
            records = ReadHistory(dir.File("nvx310-upgrader-history.jsonl"));
            if (records.size() >= wanted)
                break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < until);
        return records;
    }

    TempDir dir;
    std::string links;
};

TEST_F(Bench, UpgradesEachDeviceThatAppearsUntilASignal) {
    SimProcess first;
    SimProcess cancelling({"--fault", "xfer:2:can:2"});
    SimProcess third;
    SimProcess unplugged({"--fault", "xfer:2:silent:3"});

    // Standard input is /dev/null: a question would be answered No and nothing would start.
    UpgraderProcess program(dir, Arguments({"--yes"}));
    ASSERT_TRUE(WaitUntilWatching(program)) << program.Errors();

    std::map<std::string, std::vector<QJsonObject>> ends; // by the link's path
    std::size_t endCount = 0;
    std::size_t cursor = 0; // the lines looked at so far
    const auto waitFor = [&](const std::function<bool(const QJsonObject&)>& wanted) {
        std::size_t index = 0;
        const auto line = program.WaitForLine(
            [&](const std::string& text) {
                if (index++ < cursor)
                    return false;
                const QJsonObject o = Object(text);
                if (o["event"].toString() == "end") {
                    ends[o["port"].toString().toStdString()].push_back(o);
                    ++endCount;
                }
                return wanted(o);
            },
            180s);
        cursor = index;
        return line.has_value();
    };
    const auto waitForEnds = [&](std::size_t count) {
        return endCount >= count ||
               waitFor([&](const QJsonObject&) { return endCount >= count; });
    };

    const std::string a = Link("usb-A", first);
    std::this_thread::sleep_for(1s);
    const std::string b = Link("usb-B", cancelling);
    std::this_thread::sleep_for(1s);
    const std::string c = Link("usb-C", third);
    std::this_thread::sleep_for(1s);
    const std::string d = Link("usb-D", unplugged);
    // Pulled out in the middle of its image: the device dies first (its port fails), and
    // udev removes its link only after its session has ended.
    ASSERT_TRUE(unplugged.WaitForRecord("SILENT 2", 120s));
    ::kill(unplugged.Pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&](const QJsonObject& o) {
        return o["event"].toString() == "end" && o["port"].toString().toStdString() == d;
    })) << program.Errors();
    std::filesystem::remove(d);

    ASSERT_TRUE(waitForEnds(4)) << program.Errors();
    ASSERT_EQ(ends.size(), 4u);
    for (const auto& [path, list] : ends)
        EXPECT_EQ(list.size(), 1u) << path;
    EXPECT_EQ(ends[a][0]["outcome"].toString(), "upgraded");
    EXPECT_EQ(ends[c][0]["outcome"].toString(), "upgraded");
    EXPECT_EQ(ends[b][0]["outcome"].toString(), "failed");
    EXPECT_EQ(ends[b][0]["error"].toString().toStdString(),
              "ERROR: Updating firmware failed! (Cancel requested)");
    EXPECT_EQ(ends[d][0]["outcome"].toString(), "failed");
    EXPECT_EQ(ends[d][0]["error"].toString().toStdString(), "Device removed");

    std::vector<UpgradeRecord> records = HistoryOf(4);
    ASSERT_EQ(records.size(), 4u);
    std::map<std::string, UpgradeRecord> byPort;
    for (const UpgradeRecord& record : records)
        byPort[record.port] = record;
    EXPECT_EQ(byPort[d].outcome, "failed");
    EXPECT_EQ(byPort[d].error, "Device removed");
    EXPECT_EQ(byPort[b].outcome, "failed");

    // Still plugged in, an ended device is left alone; unplugged and plugged in again it
    // starts again (and finds its modem on the release now).
    std::filesystem::remove(a);
    ASSERT_TRUE(waitFor([&](const QJsonObject& o) {
        return o["event"].toString() == "device" && o["change"].toString() == "removed" &&
               o["port"].toString().toStdString() == a;
    }));
    Link("usb-A", first);
    ASSERT_TRUE(waitForEnds(5)) << program.Errors();
    ASSERT_EQ(ends[a].size(), 2u) << Joined(program.Lines());
    EXPECT_EQ(ends[a][1]["outcome"].toString(), "up to date");
    for (const std::string& path : {b, c})
        EXPECT_EQ(ends[path].size(), 1u) << path;

    const auto signalled = std::chrono::steady_clock::now();
    program.Signal(SIGINT);
    const std::optional<int> code = program.Wait(30s);
    ASSERT_TRUE(code) << "still running after SIGINT";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
    EXPECT_EQ(*code, 130) << program.Errors();
    EXPECT_EQ(program.Errors().find("(y/N)"), std::string::npos) << "a question was asked";

    const QJsonObject summary = Object(program.Lines().back());
    EXPECT_EQ(summary["event"].toString(), "summary");
    EXPECT_EQ(summary["sessions"].toInt(), 5);
    EXPECT_EQ(summary["upgraded"].toInt(), 2);
    EXPECT_EQ(summary["up_to_date"].toInt(), 1);
    EXPECT_EQ(summary["failed"].toInt(), 2);
    std::map<std::string, int> appeared;
    for (const std::string& line : program.Lines()) {
        const QJsonObject o = Object(line);
        if (o["event"].toString() == "progress") {
            EXPECT_TRUE(o.contains("eta_s")) << line;
        }
        if (o["event"].toString() == "device" && o["change"].toString() == "appeared")
            ++appeared[o["port"].toString().toStdString()];
    }
    EXPECT_EQ(appeared, (std::map<std::string, int>{{a, 2}, {b, 1}, {c, 1}, {d, 1}}));
    EXPECT_EQ(HistoryOf(5).size(), 5u);
}

// A device unplugged while its session runs: the session ends at once, the others run on.
TEST_F(Bench, AnUnplugEndsOnlyThatDevicesSession) {
    SimProcess stalled({"--fault", "xfer:2:silent:3"});
    SimProcess other;
    UpgraderProcess program(dir, Arguments({"--yes"}));
    ASSERT_TRUE(WaitUntilWatching(program)) << program.Errors();
    const std::string gone = Link("usb-gone", stalled);
    const std::string stays = Link("usb-stays", other);
    ASSERT_TRUE(stalled.WaitForRecord("SILENT 2", 120s));
    std::filesystem::remove(gone);

    std::map<std::string, QJsonObject> ends;
    ASSERT_TRUE(EndsOfDevices(program, 2, ends)) << program.Errors();
    EXPECT_EQ(ends[gone]["outcome"].toString(), "failed");
    EXPECT_EQ(ends[gone]["error"].toString(), "Device removed");
    EXPECT_EQ(ends[stays]["outcome"].toString(), "upgraded");
    // A device that went away is not handed back: no 0x1A.
    for (const std::string& line : stalled.RecordLines())
        EXPECT_NE(line, "RETURN");
    program.Signal(SIGINT);
    EXPECT_EQ(program.Wait(30s), std::optional<int>(130));
}

// Nothing is watched, and no device touched, until the bench's firmware and its one question
// have both passed.
TEST_F(Bench, StartsNothingWithoutItsFirmwareOrItsAnswer) {
    SimProcess sim;
    Link("usb-present", sim);
    {
        // No terminal to ask on: the answer is No.
        UpgraderProcess program(dir, Arguments({"--include-present"}));
        const std::optional<int> code = program.Wait(60s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 1) << program.Errors();
        EXPECT_NE(program.Errors().find("not confirmed"), std::string::npos) << program.Errors();
    }
    {
        dir.WriteFile("SHA256SUMS", std::string(64, '0') + "  R7.47.0_Q2687RD.dwl\n");
        UpgraderProcess program(dir, Arguments({"--yes", "--include-present"}));
        const std::optional<int> code = program.Wait(60s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 4) << program.Errors();
        EXPECT_NE(program.Errors().find("SHA256SUMS"), std::string::npos) << program.Errors();
    }
    for (const std::string& line : sim.RecordLines())
        EXPECT_EQ(line.rfind("CMD", 0), std::string::npos) << "the device was touched: " << line;
}

// Devices already there when the bench starts are listed; --include-present starts them.
TEST_F(Bench, DevicesPresentAtTheStartAreListedAndStartedOnlyWhenIncluded) {
    SimProcess sim;
    const std::string path = Link("usb-present", sim);
    for (const bool include : {false, true}) {
        SCOPED_TRACE(include ? "--include-present" : "listed only");
        UpgraderProcess program(
            dir, Arguments(include ? std::vector<std::string>{"--yes", "--include-present"}
                                   : std::vector<std::string>{"--yes"}));
        ASSERT_TRUE(WaitUntilWatching(program)) << program.Errors();
        ASSERT_TRUE(program.WaitForLine(
            [&](const std::string& line) {
                const QJsonObject o = Object(line);
                return o["event"].toString() == "device" && o["change"].toString() == "present" &&
                       o["port"].toString().toStdString() == path;
            },
            30s));
        if (include)
            ASSERT_TRUE(program.WaitForLine(
                [](const std::string& line) { return Object(line)["event"].toString() == "end"; },
                180s))
                << program.Errors();
        else
            std::this_thread::sleep_for(1s);
        program.Signal(SIGTERM);
        const std::optional<int> code = program.Wait(30s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 143);
        const QJsonObject summary = Object(program.Lines().back());
        EXPECT_EQ(summary["event"].toString(), "summary");
        EXPECT_EQ(summary["sessions"].toInt(), include ? 1 : 0);
    }
}

// A workshop's bench: sockets linked by their USB position, two devices linked a second time
// under another name, one slot named in the settings file, one modem that will not tell its
// serial number, and a program run after each device.
TEST_F(Bench, EveryDeviceOnceBySlotWithItsModemSerialAndTheEndProgram) {
    dir.WriteFile("nvx310-upgrader.ini", "SLOT:pci-0000:00:14.0-usb-0:1.2:1.0-port0=Bay 2\r\n");
    dir.WriteFile("on-end.sh",
                  "#!/bin/sh\n"
                  "{ cat; echo \"$NVX_OUTCOME|$NVX_SLOT|$NVX_MODEM_SERIAL|$NVX_RELEASE\"; }"
                  " >> \"$(dirname \"$0\")/ended.txt\"\n");
    std::filesystem::permissions(dir.File("on-end.sh"), std::filesystem::perms::owner_all);
    // On the release already: each session ends after its queries.
    SimProcess first({"--release", "R7.47.0", "--imei", "354270090000001"});
    SimProcess silent({"--release", "R7.47.0", "--fault", "cmd:AT+CGSN:error"});
    SimProcess third({"--release", "R7.47.0", "--imei", "354270090000003"});
    const std::string prefix = "pci-0000:00:14.0-usb-0:";
    const std::string a = Link(prefix + "1.2:1.0-port0", first);
    const std::string b = Link(prefix + "1.3:1.0-port0", silent);
    const std::string c = Link(prefix + "1.4:1.0-port0", third);
    Link("usb-NVX_first-if00-port0", first);
    Link("usb-NVX_third-if00-port0", third);

    UpgraderProcess program(
        dir, Arguments({"--yes", "--include-present", "--on-end", dir.File("on-end.sh")}));
    std::map<std::string, QJsonObject> ends;
    ASSERT_TRUE(EndsOfDevices(program, 3, ends)) << program.Errors();
    // Room for a fourth or fifth session that should not come.
    std::this_thread::sleep_for(2s);
    program.Signal(SIGINT);
    ASSERT_TRUE(program.Wait(30s)) << program.Errors();

    ASSERT_EQ(ends.size(), 3u) << Joined(program.Lines());
    EXPECT_EQ(ends[a]["slot"].toString(), "Bay 2");
    EXPECT_EQ(ends[b]["slot"].toString(), "1.3");
    EXPECT_EQ(ends[c]["slot"].toString(), "1.4");
    EXPECT_EQ(ends[a]["modem_serial"].toString(), "354270090000001");
    EXPECT_TRUE(ends[b]["modem_serial"].isNull()) << Joined(program.Lines());
    EXPECT_EQ(ends[c]["modem_serial"].toString(), "354270090000003");
    for (const auto& [path, end] : ends)
        EXPECT_EQ(end["outcome"].toString(), "up to date") << path;
    int present = 0;
    for (const std::string& line : program.Lines()) {
        const QJsonObject o = Object(line);
        if (o["event"].toString() == "device" && o["change"].toString() == "present") {
            ++present;
            EXPECT_FALSE(o["slot"].toString().isEmpty()) << line;
        }
    }
    EXPECT_EQ(present, 5);

    const std::vector<UpgradeRecord> records = HistoryOf(3);
    ASSERT_EQ(records.size(), 3u);
    std::map<std::string, UpgradeRecord> byPort;
    for (const UpgradeRecord& record : records)
        byPort[record.port] = record;
    EXPECT_EQ(byPort[a].slot, "Bay 2");
    EXPECT_EQ(byPort[a].modem_serial, "354270090000001");
    EXPECT_EQ(byPort[b].modem_serial, std::nullopt);
    // Each session's trace, named by its record and its end event.
    for (const auto& [path, record] : byPort) {
        ASSERT_TRUE(record.trace) << path;
        EXPECT_EQ(ends[path]["trace"].toString().toStdString(), *record.trace);
        std::ifstream in(*record.trace);
        const std::string trace{std::istreambuf_iterator<char>(in), {}};
        EXPECT_NE(trace.find("sent ATE1;I3\\r got "), std::string::npos) << trace;
        EXPECT_NE(trace.find("outcome: up to date"), std::string::npos) << trace;
    }

    // The end program ran once per session, with the record and the facts.
    std::string ended;
    for (int i = 0; i < 200 && std::count(ended.begin(), ended.end(), '\n') < 6; ++i) {
        std::this_thread::sleep_for(50ms);
        ended = dir.ReadFile("ended.txt");
    }
    EXPECT_NE(ended.find("up to date|Bay 2|354270090000001|R7.47.0\n"), std::string::npos) << ended;
    EXPECT_NE(ended.find("up to date|1.3||R7.47.0\n"), std::string::npos) << ended;
    EXPECT_NE(ended.find("up to date|1.4|354270090000003|R7.47.0\n"), std::string::npos) << ended;
    EXPECT_NE(ended.find("\"slot\":\"Bay 2\""), std::string::npos) << ended;
    EXPECT_EQ(std::count(ended.begin(), ended.end(), '\n'), 6) << ended;
}

// Two failures in a row stop the line (--stop-after 2): the next device waits untouched while
// the lamp, the figures and the lines say why; SIGHUP resumes the line and upgrades it.
TEST_F(Bench, FailuresInARowStopTheLineUntilItIsResumed) {
    dir.WriteFile("lamp.sh", "#!/bin/sh\n"
                             "echo \"$NVX_EVENT|$NVX_REASON\" >> \"$(dirname \"$0\")/lamp.txt\"\n");
    std::filesystem::permissions(dir.File("lamp.sh"), std::filesystem::perms::owner_all);
    SimProcess rejects({"--fault", "xfer:1:can:1"});
    SimProcess rejectsToo({"--fault", "xfer:1:can:1"});
    SimProcess good;
    UpgraderProcess program(dir, Arguments({"--yes", "--stop-after", "2", "--on-start",
                                            dir.File("lamp.sh"), "--metrics",
                                            dir.File("station.prom")}));
    ASSERT_TRUE(WaitUntilWatching(program)) << program.Errors();
    std::map<std::string, QJsonObject> ends;
    Link("usb-A", rejects);
    ASSERT_TRUE(EndsOfDevices(program, 1, ends)) << program.Errors();
    Link("usb-B", rejectsToo);
    ASSERT_TRUE(EndsOfDevices(program, 2, ends)) << program.Errors();
    const std::string waiting = Link("usb-C", good);
    ASSERT_TRUE(program.WaitForLine(
        [&](const std::string& line) {
            const QJsonObject o = Object(line);
            return o["event"].toString() == "device" && o["change"].toString() == "waiting" &&
                   o["port"].toString().toStdString() == waiting;
        },
        60s))
        << program.Errors();
    const std::string reason =
        "line stopped: 2 failures in a row: ERROR: Updating downloader failed! (Cancel requested)";
    // Standard error is a file of its own, read as it grows.
    const auto fileSays = [&](const std::string& file, const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (dir.ReadFile(file).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    EXPECT_TRUE(fileSays("stderr.txt", "usb-C: waiting - " + reason)) << program.Errors();
    EXPECT_TRUE(fileSays("station.prom", "\nnvx_station_stopped 1\n"));
    EXPECT_TRUE(fileSays("lamp.txt", "stop|" + reason + "\n")) << dir.ReadFile("lamp.txt");
    EXPECT_TRUE(good.RecordLines().empty()) << "the waiting device was touched";

    program.Signal(SIGHUP);
    ASSERT_TRUE(EndsOfDevices(program, 3, ends)) << program.Errors();
    EXPECT_EQ(ends[waiting]["outcome"].toString(), "upgraded");
    EXPECT_TRUE(fileSays("station.prom", "\nnvx_station_stopped 0\n"));
    EXPECT_TRUE(fileSays("lamp.txt", "resume|SIGHUP\n")) << dir.ReadFile("lamp.txt");
    program.Signal(SIGINT);
    EXPECT_EQ(program.Wait(30s), std::optional<int>(130)) << program.Errors();
}

// A bench run in this process, its reports going to files, with a watcher whose watches the
// test can have refused (as when the system's limit of watches is reached).
class BenchWatchLost : public Bench {
protected:
    BenchWatchLost() : out(std::tmpfile()), err(std::tmpfile()) {
        BatchOptions options;
        options.WatchFolder = links;
        options.Release = "R7.47.0";
        options.Yes = true;
        options.Json = true;
        run = std::make_unique<BenchRun>(
            options,
            BatchSession::Environment{dir.File("nvx310-upgrader.ini"), "", dir.Path(), {}, {}},
            nullptr, out, err);
        run->DeviceWatch().Watcher().SetAddWatch(
            [this](int inotify, const std::string& path, std::uint32_t mask) {
                if (refusal != 0) {
                    errno = refusal;
                    return -1;
                }
                return ::inotify_add_watch(inotify, path.c_str(), mask);
            });
        QObject::connect(run.get(), &BenchRun::finished, [this](int code) { exitCode = code; });
    }
    ~BenchWatchLost() override {
        run.reset();
        std::fclose(out);
        std::fclose(err);
    }
    static std::string Contents(std::FILE* file) {
        std::fflush(file);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::pread(::fileno(file), buffer, sizeof buffer,
                                     static_cast<off_t>(text.size()))) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    std::vector<QJsonObject> Events() const {
        std::vector<QJsonObject> events;
        const std::string text = Contents(out);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            events.push_back(Object(text.substr(start, end - start)));
        return events;
    }
    // The event loop does not run meanwhile: the kernel's queue of the folder's events runs
    // over, and the watcher must set its watch again.
    void OverflowTheWatch() const {
        std::size_t queued = 0;
        std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
        for (std::size_t i = 0; i <= queued; ++i)
            std::ofstream(links + "/.flood" + std::to_string(i));
    }

    std::FILE* out;
    std::FILE* err;
    std::unique_ptr<BenchRun> run;
    int refusal = 0;
    std::optional<int> exitCode;
};

TEST_F(BenchWatchLost, AFolderThatCannotBeWatchedAtTheStartEndsTheRunWithThree) {
    refusal = EACCES;
    run->Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return exitCode.has_value(); }, 10000));
    EXPECT_EQ(*exitCode, 3);
    const std::string reason = "Cannot watch \"" + links + "\" for devices: Permission denied.";
    const auto events = Events();
    ASSERT_EQ(events.size(), 2u) << Contents(out);
    EXPECT_EQ(events[0]["event"].toString(), "watch");
    EXPECT_EQ(events[0]["port"].toString().toStdString(), links);
    EXPECT_EQ(events[0]["error"].toString().toStdString(), reason);
    EXPECT_EQ(events[1]["event"].toString(), "summary");
    EXPECT_EQ(Contents(err), "Cannot watch " + links + ": " + reason + "\n");
}

TEST_F(BenchWatchLost, AWatchLostLaterEndsTheRunWithThree) {
    run->Start();
    ASSERT_NE(Contents(err).find("Watching"), std::string::npos) << Contents(err);
    refusal = ENOSPC;
    OverflowTheWatch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return exitCode.has_value(); }, 30000)) << Contents(err);
    EXPECT_EQ(*exitCode, 3);
    const auto events = Events();
    ASSERT_EQ(events.size(), 2u) << Contents(out);
    EXPECT_EQ(events[0]["event"].toString(), "watch");
    EXPECT_NE(events[0]["error"].toString().toStdString().find("fs.inotify.max_user_watches"),
              std::string::npos);
    EXPECT_EQ(events[1]["event"].toString(), "summary");
    EXPECT_NE(Contents(err).find("Cannot watch " + links + ": "), std::string::npos);
}

// A session running when the watch is lost goes on to its end; the run ends after it, with 3
// whatever its outcome, and a device plugged in meanwhile is not started.
TEST_F(BenchWatchLost, RunningSessionsFinishBeforeABlindBenchEnds) {
    SimProcess sim;
    SimProcess late;
    run->Start();
    const std::string path = Link("usb-first", sim);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const QJsonObject& o : Events())
                if (o["event"].toString() == "state")
                    return true;
            return false;
        },
        60000))
        << Contents(out);
    refusal = ENOSPC;
    OverflowTheWatch();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Contents(err).find("the bench ends after") != std::string::npos; }, 30000))
        << Contents(err);
    EXPECT_FALSE(exitCode.has_value());
    Link("usb-late", late);
    ASSERT_TRUE(QTest::qWaitFor([&] { return exitCode.has_value(); }, 180000)) << Contents(err);
    EXPECT_EQ(*exitCode, 3);

    std::vector<std::string> seen;
    for (const QJsonObject& o : Events()) {
        const std::string event = o["event"].toString().toStdString();
        if (event == "end") {
            EXPECT_EQ(o["outcome"].toString(), "upgraded") << Contents(out);
        }
        if (event != "state" && event != "progress")
            seen.push_back(event + " " + o["port"].toString().toStdString());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"device " + path, "watch " + links, "end " + path,
                                              "summary "}));
    EXPECT_EQ(HistoryOf(1).size(), 1u);
}

} // namespace

// A station cut off in the middle of an image, its device left plugged in, its modem's flash
// cleared: killed outright (its session has no record), or stopped as `systemctl stop` stops
// it (its session recorded as aborted). Either way the next start upgrades the device again,
// though present devices are otherwise left alone; a killed session is recorded as
// interrupted, counted in the figures and given its end program, once; a third start writes
// and runs nothing twice.
class BenchInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(BenchInterrupted, ACutOffStationIsTakenUpAtItsNextStart) {
    const int signal = GetParam();
    TempDir dir;
    const std::string links = dir.File("links");
    std::filesystem::create_directory(links);
    dir.WriteFile("nvx310-upgrader.ini", "ONEND=lamp.sh\r\nMETRICS=station.prom\r\n");
    dir.WriteFile(
        "lamp.sh",
        "#!/bin/sh\necho \"$NVX_EVENT|$NVX_OUTCOME\" >> \"$(dirname \"$0\")/lamp.txt\"\n");
    std::filesystem::permissions(dir.File("lamp.sh"), std::filesystem::perms::owner_all);
    dir.WriteFile("dwl.dwl", Pattern(2500, 1));
    dir.WriteFile("R7.47.0_Q2687RD.dwl", Pattern(30000, 2));
    dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", Pattern(1200, 3));
    SimProcess sim({"--baud", "19200"});
    const std::string link = links + "/pci-0000:00:14.0-usb-0:1.3:1.0-port0";
    std::filesystem::create_symlink(sim.DevicePath(), link);
    const std::vector<std::string> arguments{"--batch",   "--watch", links,    "--type", "III",
                                             "--release", "R7.47.0", "--json", "--yes"};
    const std::string history = dir.File("nvx310-upgrader-history.jsonl");
    {
        // Present at the start: included this once, so that it runs.
        std::vector<std::string> first = arguments;
        first.push_back("--include-present");
        UpgraderProcess cut(dir, first);
        const auto inTheImage = cut.WaitForLine(
            [](const std::string& line) {
                const QJsonObject o = Object(line);
                return o["event"].toString() == "progress" &&
                       o["file"].toString() == "R7.47.0_Q2687RD.dwl" && o["bytes"].toInteger() > 0;
            },
            120s);
        ASSERT_TRUE(inTheImage) << cut.Errors();
        cut.Signal(signal);
        ASSERT_TRUE(cut.Wait(60s));
    }
    const bool killed = signal == SIGKILL;
    auto records = ReadHistory(history);
    if (killed) {
        EXPECT_TRUE(records.empty()) << "the killed session wrote no record";
    } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].outcome, "aborted");
        EXPECT_NE(records[0].error.value_or("").find("the modem's flash was cleared"),
                  std::string::npos);
    }
    dir.WriteFile("lamp.txt", "");

    {
        UpgraderProcess next(dir, arguments);
        std::map<std::string, QJsonObject> ends;
        ASSERT_TRUE(EndsOfDevices(next, 1, ends)) << next.Errors();
        EXPECT_EQ(ends[link]["outcome"].toString(), "upgraded") << next.Errors();
        next.Signal(SIGTERM);
        ASSERT_TRUE(next.Wait(60s));
        EXPECT_NE(next.Errors().find(killed ? "recorded as interrupted"
                                            : "stopped after its modem's flash was cleared"),
                  std::string::npos)
            << next.Errors();
    }
    records = ReadHistory(history);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].outcome, killed ? "interrupted" : "aborted");
    EXPECT_EQ(records[0].slot, std::optional<std::string>("1.3"));
    EXPECT_EQ(records[0].modem_serial, std::optional<std::string>("354270090123456"));
    ASSERT_TRUE(records[0].error);
    if (killed) {
        EXPECT_NE(records[0].error->find("Updating firmware"), std::string::npos)
            << *records[0].error;
    }
    EXPECT_EQ(records[1].outcome, "upgraded");
    EXPECT_EQ(records[1].interrupted_session, records[0].trace);
    // The second run's outputs: the killed session's end once, then the new session's.
    EXPECT_EQ(dir.ReadFile("lamp.txt"),
              std::string(killed ? "end|interrupted\n" : "") + "end|upgraded\n");
    const std::string figures = dir.ReadFile("station.prom");
    EXPECT_NE(figures.find(std::string("nvx_sessions_total{outcome=\"interrupted\"} ") +
                           (killed ? "1" : "0")),
              std::string::npos)
        << figures;

    {
        dir.WriteFile("lamp.txt", "");
        UpgraderProcess third(dir, arguments);
        ASSERT_TRUE(third.WaitForLine(
            [](const std::string& line) { return Object(line)["event"].toString() == "device"; },
            60s))
            << third.Errors();
        third.Signal(SIGTERM);
        ASSERT_TRUE(third.Wait(60s));
        EXPECT_EQ(third.Errors().find("recorded as interrupted"), std::string::npos);
        EXPECT_EQ(third.Errors().find("flash was cleared"), std::string::npos);
        EXPECT_EQ(dir.ReadFile("lamp.txt"), "") << "no end program for what was told before";
    }
    EXPECT_EQ(ReadHistory(history).size(), 2u) << "nothing written twice";
}

INSTANTIATE_TEST_SUITE_P(Signals, BenchInterrupted, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& row) {
                             return row.param == SIGKILL ? "Killed" : "Stopped";
                         });
