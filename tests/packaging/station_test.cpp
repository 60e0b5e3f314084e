// The flashing station's service as the package installs it: the service manager's own
// checker finds nothing wrong with the unit and rates its exposure, and the package installs
// the unit disabled and the settings as a conffile, and removes them cleanly. No service
// manager runs here, and nothing is installed on this machine: the unit is checked as a
// file, the package installed into a dpkg root of the test's own.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "packagetools.h"
#include "support/pty.h"

namespace {

namespace fs = std::filesystem;

// The exposure the unit must keep to, on systemd-analyze's scale of 0 (safe) to 10.
constexpr double kMostExposure = 2.0;


class StationPackage : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"cpack", "dpkg-deb", "dpkg", "systemd-analyze"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " missing (packages cmake, dpkg-dev, systemd; "
                             << "scripts/deps.sh test installs them)";
        std::string output;
        ASSERT_EQ(Shell("cpack -G DEB --config " NVX_BUILD_DIR "/CPackConfig.cmake -B " +
                            work.File("out"),
                        &output),
                  0)
            << output;
        for (const auto& entry : fs::directory_iterator(work.File("out")))
            if (entry.path().extension() == ".deb")
                deb = entry.path().string();
        ASSERT_FALSE(deb.empty()) << output;
        root = work.File("root");
        ASSERT_EQ(Shell("dpkg-deb -x " + deb + " " + root, &output), 0) << output;
        unit = root + "/usr/lib/systemd/system/nvx310-station.service";
        ASSERT_TRUE(fs::exists(unit));
    }

    TempDir work;
    std::string deb, root, unit;
};

// systemd-analyze verify checks that ExecStart's program exists and that the pages named in
// Documentation= are there: a copy of the installed unit runs the unpacked package's program
// (its only change), and man looks in the unpacked package's pages.
TEST_F(StationPackage, TheServiceManagerFindsNothingWrongWithTheUnit) {
    std::string text = ReadAll(unit);
    const std::string program = "/usr/bin/nvx310-upgrader";
    const std::size_t exec = text.find("ExecStart=" + program + " ");
    ASSERT_NE(exec, std::string::npos) << text;
    text.replace(exec + 10, program.size(), root + program);
    fs::create_directory(work.File("check"));
    const std::string copy = work.File("check/nvx310-station.service");
    std::ofstream(copy) << text;
    std::string output;
    EXPECT_EQ(Shell("cd " + work.File("check") + " && MANPATH=" + root +
                        "/usr/share/man systemd-analyze verify ./nvx310-station.service",
                    &output),
              0)
        << output;
    EXPECT_EQ(output, "");
}

TEST_F(StationPackage, TheUnitsExposureIsAtMostTwo) {
    std::string output;
    EXPECT_EQ(Shell("systemd-analyze security --offline=true --no-pager " + unit, &output), 0)
        << output;
    static const std::regex overall(
        R"(Overall exposure level for nvx310-station\.service: ([0-9]+\.[0-9]) (\w+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, overall)) << output;
    EXPECT_LE(std::stod(match[1]), kMostExposure) << output;
    EXPECT_EQ(match[2], "OK") << output;
}

// The unit asks for what the station needs and keeps what its comments promise.
TEST_F(StationPackage, TheUnitRunsTheBenchHardened) {
    const std::string text = ReadAll(unit);
    for (const char* line :
         {"Type=notify", "Restart=on-failure", "SuccessExitStatus=143", "DynamicUser=yes",
          "SupplementaryGroups=dialout", "StateDirectory=nvx310-upgrader", "ProtectSystem=strict",
          "ProtectHome=yes", "PrivateTmp=yes", "NoNewPrivileges=yes", "DevicePolicy=closed",
          "DeviceAllow=char-ttyS rw", "DeviceAllow=char-ttyUSB rw", "DeviceAllow=char-ttyACM rw",
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "CapabilityBoundingSet=",
          "MemoryDenyWriteExecute=yes", "Environment=QT_QPA_PLATFORM=offscreen",
          "KillMode=mixed", "RuntimeDirectoryPreserve=yes", "StartLimitBurst=5"})
        EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line;
    // The folder from the settings' WATCH=; plain lines for the journal, which has every
    // session's events as entries of their own.
    EXPECT_NE(text.find(" --batch --watch --yes "), std::string::npos);
    EXPECT_EQ(text.find("--json"), std::string::npos);
    EXPECT_NE(text.find(" --settings-file /etc/nvx310-upgrader/station.ini"), std::string::npos);
    // The ports must stay visible: PrivateDevices= would hide them.
    EXPECT_EQ(text.find("\nPrivateDevices="), std::string::npos);
    EXPECT_EQ(text.find("\nPrivateNetwork="), std::string::npos);
    std::smatch watchdog;
    ASSERT_TRUE(std::regex_search(text, watchdog, std::regex(R"(\nWatchdogSec=([0-9]+)s\n)")));
    EXPECT_GE(std::stoi(watchdog[1]), 10);
}

// Installed into a dpkg root of the test's own (no maintainer scripts run, the dependencies
// are this machine's, not the root's): the unit is there and enabled nowhere, the settings
// are a conffile; removing keeps the workshop's edited settings, purging takes them too and
// leaves nothing behind.
TEST_F(StationPackage, InstallsDisabledAndRemovesCleanly) {
    const std::string target = work.File("target");
    for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates"})
        fs::create_directories(target + "/" + folder);
    std::ofstream(target + "/var/lib/dpkg/status");
    std::ofstream(target + "/var/lib/dpkg/available");
    const std::string dpkg = "dpkg --root=" + target + " --log=/dev/null ";
    std::string output;
    ASSERT_EQ(Shell(dpkg + "--force-depends -i " + deb, &output), 0) << output;
    EXPECT_TRUE(fs::exists(target + "/usr/lib/systemd/system/nvx310-station.service"));
    EXPECT_FALSE(fs::exists(target + "/etc/systemd")) << "the package enabled the unit";
    const std::string status = ReadAll(target + "/var/lib/dpkg/status");
    EXPECT_NE(status.find("Conffiles:\n /etc/nvx310-upgrader/station.ini "), std::string::npos)
        << status;
    // Shipped commented: every line a comment or empty, but the settings a station has from
    // the start.
    std::istringstream lines(ReadAll(target + "/etc/nvx310-upgrader/station.ini"));
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.empty() || line[0] == '#' || line == "STOPAFTER=3") << line;

    std::ofstream(target + "/etc/nvx310-upgrader/station.ini", std::ios::app) << "DEVICETYPE=1\n";
    ASSERT_EQ(Shell(dpkg + "-r nvx310-upgrader", &output), 0) << output;
    EXPECT_FALSE(fs::exists(target + "/usr/lib/systemd/system/nvx310-station.service"));
    EXPECT_NE(ReadAll(target + "/etc/nvx310-upgrader/station.ini").find("DEVICETYPE=1"),
              std::string::npos);
    ASSERT_EQ(Shell(dpkg + "-P nvx310-upgrader", &output), 0) << output;
    std::string left;
    for (const std::string& path : Tree(target))
        if (path != "var" && path.rfind("var/", 0) != 0)
            left += path + "\n";
    EXPECT_EQ(left, "");
}

} // namespace
