// The program as a workshop's station: a bench (--batch --watch) with its figures for a
// dashboard, a program at each session's start and end, and the service manager's protocol
// spoken to a socket of the test's own in place of systemd's (NOTIFY_SOCKET names any
// datagram socket; libsystemd sends there as it would to the manager).

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/datagramsocket.h"
#include "support/metricsparser.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "upgraderprocess.h"

namespace {

using namespace std::chrono_literals;

QJsonObject Object(const std::string& line) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

std::string Pattern(std::size_t size, int seed) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += static_cast<char>(i * 7 + i / 251 + static_cast<std::size_t>(seed));
    return bytes;
}

class StationBench : public ::testing::Test {
protected:
    StationBench() : links(dir.File("links")) {
        std::filesystem::create_directory(links);
        dir.WriteFile("nvx310-upgrader.ini", "");
        dir.WriteFile("dwl.dwl", Pattern(2500, 1));
        dir.WriteFile("R7.47.0_Q2687RD.dwl", Pattern(9000, 2));
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", Pattern(1200, 3));
    }
    std::vector<std::string> Arguments(std::vector<std::string> more = {}) const {
        std::vector<std::string> arguments{"--batch",   "--watch", links,    "--type", "III",
                                           "--release", "R7.47.0", "--json", "--yes"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }
    std::string Link(const std::string& name, const SimProcess& sim) const {
        const std::string path = links + "/" + name;
        std::filesystem::create_symlink(sim.DevicePath(), path);
        return path;
    }
    // The end events of `count` devices, by the link's path.
    static std::map<std::string, QJsonObject> Ends(UpgraderProcess& program, std::size_t count) {
        std::map<std::string, QJsonObject> ends;
        program.WaitForLine(
            [&](const std::string& line) {
                const QJsonObject o = Object(line);
                if (o["event"].toString() == "end")
                    ends[o["port"].toString().toStdString()] = o;
                return ends.size() == count;
            },
            180s);
        return ends;
    }

    TempDir dir;
    std::string links;
};

// Two devices, one upgraded and one whose modem cancels its image: the figures' file parses
// and holds both outcomes under the station's name, and each device's start and end ran the
// programs (the start program named in the settings file beside it, the end program on the
// command line), with the event, the slot and the port.
TEST_F(StationBench, WritesItsFiguresAndRunsAProgramAtEachStartAndEnd) {
    dir.WriteFile("nvx310-upgrader.ini", "STATION=Bench 1\r\nONSTART=lamp.sh\r\n");
    dir.WriteFile("lamp.sh", "#!/bin/sh\n"
                             "echo \"$NVX_EVENT|$NVX_SLOT|$NVX_PORT|$NVX_OUTCOME\""
                             " >> \"$(dirname \"$0\")/lamp.txt\"\n");
    std::filesystem::permissions(dir.File("lamp.sh"), std::filesystem::perms::owner_all);
    SimProcess upgraded;
    SimProcess cancelling({"--fault", "xfer:2:can:2"});
    const std::string prefix = "pci-0000:00:14.0-usb-0:";
    const std::string a = Link(prefix + "1.2:1.0-port0", upgraded);
    const std::string b = Link(prefix + "1.3:1.0-port0", cancelling);

    UpgraderProcess program(dir,
                            Arguments({"--include-present", "--metrics", dir.File("station.prom"),
                                       "--on-end", dir.File("lamp.sh")}));
    std::map<std::string, QJsonObject> ends = Ends(program, 2);
    ASSERT_EQ(ends.size(), 2u) << program.Errors();
    EXPECT_EQ(ends[a]["outcome"].toString(), "upgraded");
    EXPECT_EQ(ends[b]["outcome"].toString(), "failed");
    program.Signal(SIGINT);
    ASSERT_EQ(program.Wait(60s), 130) << program.Errors();

    const Exposition file = ParseExposition(dir.ReadFile("station.prom"));
    EXPECT_EQ(Joined(file.errors), "") << dir.ReadFile("station.prom");
    EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", "upgraded"}}, "Bench 1"), 1);
    EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", "failed"}}, "Bench 1"), 1);
    EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", "aborted"}}, "Bench 1"), 0);
    EXPECT_EQ(file.Value("nvx_sessions_running", {}, "Bench 1"), 0);
    EXPECT_EQ(file.Value("nvx_upgrade_duration_seconds_count", {}, "Bench 1"), 1);
    EXPECT_EQ(file.Value("nvx_devices_per_hour", {}, "Bench 1"), 1);
    EXPECT_GT(file.Value("nvx_last_success_timestamp_seconds", {}, "Bench 1"), 1.7e9);
    // Only the renamed file is left: no temporary one beside it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        files += entry.path().filename().string().rfind("station.prom", 0) == 0;
    EXPECT_EQ(files, 1u);

    const std::string lamp = dir.ReadFile("lamp.txt");
    for (const std::string& line : {"start|1.2|" + a + "|\n", "start|1.3|" + b + "|\n",
                                    "end|1.2|" + a + "|upgraded\n", "end|1.3|" + b + "|failed\n"})
        EXPECT_NE(lamp.find(line), std::string::npos) << line << "\n" << lamp;
    EXPECT_EQ(std::count(lamp.begin(), lamp.end(), '\n'), 4) << lamp;
    // Each session's start came before its end.
    EXPECT_LT(lamp.find("start|1.2|"), lamp.find("end|1.2|"));
    EXPECT_LT(lamp.find("start|1.3|"), lamp.find("end|1.3|"));
}

// The notify protocol as a service of Type=notify hears it: READY=1 only once the folder is
// watched, STATUS= with the counts as sessions start and end, WATCHDOG=1 at half the interval
// WATCHDOG_USEC asks, and STOPPING=1 when a signal ends the bench.
TEST_F(StationBench, TellsTheServiceManagerReadyStatusWatchdogAndStopping) {
    DatagramSocket manager(dir.File("notify"));
    ::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1); // a ping every 200 ms
    UpgraderProcess program(dir, Arguments());
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    std::vector<std::string> heard;
    int pings = 0;
    // Takes datagrams until one satisfies `wanted`, at most `timeout`.
    const auto until = [&](const std::function<bool(const std::string&)>& wanted,
                           std::chrono::milliseconds timeout) -> std::optional<std::string> {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto datagram = manager.Receive(100ms);
            if (!datagram)
                continue;
            if (*datagram == "WATCHDOG=1")
                ++pings;
            else
                heard.push_back(*datagram);
            if (wanted(*datagram))
                return datagram;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(until([](const std::string& d) { return d == "READY=1"; }, 60s))
        << program.Errors();
    // Ready came after the watch was set (the bench says so before it tells the manager).
    EXPECT_NE(program.Errors().find("Watching"), std::string::npos) << program.Errors();
    EXPECT_EQ(heard.front(), "READY=1");

    SimProcess sim;
    Link("pci-0000:00:14.0-usb-0:1.2:1.0-port0", sim);
    EXPECT_TRUE(until(
        [](const std::string& d) { return d == "STATUS=1 running, 0 upgraded, 0 failed"; }, 60s));
    EXPECT_TRUE(until(
        [](const std::string& d) { return d == "STATUS=0 running, 1 upgraded, 0 failed"; }, 180s))
        << ::testing::PrintToString(heard) << program.Errors();

    // The pings' pace: about 15 in 3 s; far fewer only if the loop froze, far more if they
    // came at the wrong interval.
    pings = 0;
    until([](const std::string&) { return false; }, 3s);
    EXPECT_GE(pings, 5);
    EXPECT_LE(pings, 30);

    program.Signal(SIGTERM);
    EXPECT_TRUE(until([](const std::string& d) { return d == "STOPPING=1"; }, 30s))
        << ::testing::PrintToString(heard);
    EXPECT_EQ(program.Wait(60s), 143) << program.Errors();
}

} // namespace
