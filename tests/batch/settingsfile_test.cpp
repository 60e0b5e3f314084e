// A station's settings file in its own words: a line no reader takes is named with its line
// and the nearest known key while the station starts all the same; a DEVICETYPE= no generation
// has is refused in the settings' terms; every relative path counts from the file's folder;
// and under a service's journal (JOURNAL_STREAM naming the program's standard error, here a
// file of the test's own) each line says its priority.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/commandline.h"
#include "batch/batchrun.h"
#include "upgraderprocess.h"

namespace {

using namespace std::chrono_literals;

std::string Pattern(std::size_t size, int seed) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += static_cast<char>(i * 7 + i / 251 + static_cast<std::size_t>(seed));
    return bytes;
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class StationSettingsFile : public ::testing::Test {
protected:
    StationSettingsFile() : settings(dir.File("station.ini")), links(dir.File("links")) {
        std::filesystem::create_directory(links);
    }
    ~StationSettingsFile() override { ::unsetenv("JOURNAL_STREAM"); }

    void Firmware() const {
        dir.WriteFile("dwl.dwl", Pattern(2500, 1));
        dir.WriteFile("R7.47.0_Q2687RD.dwl", Pattern(9000, 2));
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", Pattern(1200, 3));
    }
    // The program's standard error is the journal: JOURNAL_STREAM names the file it goes to
    // (the program truncates it, and it keeps its inode).
    void ErrorsToTheJournal() const {
        dir.WriteFile("stderr.txt", "");
        struct stat info {};
        ASSERT_EQ(::stat(dir.File("stderr.txt").c_str(), &info), 0);
        ::setenv("JOURNAL_STREAM",
                 (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
    }
    // Standard error once it holds `text`, within a bound no machine reaches.
    std::string ErrorsOnce(const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + 60s;
        std::string errors = dir.ReadFile("stderr.txt");
        while (errors.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            errors = dir.ReadFile("stderr.txt");
        }
        return errors;
    }
    std::vector<std::string> Bench() const {
        return {"--batch", "--watch", links, "--yes", "--settings-file", settings};
    }

    TempDir dir;
    std::string settings, links;
};

// The four misspellings a station's technician makes, each named on its line, and the bench
// watches its folder all the same; under the journal each is a warning.
TEST_F(StationSettingsFile, AMistypedKeyIsNamedAndTheStationStillStarts) {
    Firmware();
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "terminal");
        dir.WriteFile("station.ini", "# the bench\r\nDEVICETYPE=1\r\nFWV=R7.47.0\r\n"
                                     "METRIC=station.prom\r\nONEDN=lamp.sh\r\n\r\n"
                                     "WACTH=/dev/serial/by-id\r\nFIRMWARE_DIR=firmware\r\n");
        if (journal)
            ErrorsToTheJournal();
        UpgraderProcess program(dir, Bench());
        const std::string errors = ErrorsOnce("Watching ");
        ASSERT_NE(errors.find("Watching " + links), std::string::npos) << errors;
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(60s), 143) << program.Errors();
        const std::string prefix = std::string(journal ? "<4>" : "") + "nvx310-upgrader: " +
                                   settings + " line ";
        const std::vector<std::string> lines = LinesOf(errors);
        ASSERT_GE(lines.size(), 4u) << errors;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
                  (std::vector<std::string>{
                      prefix + "4: unknown key METRIC= (did you mean METRICS=?)",
                      prefix + "5: unknown key ONEDN= (did you mean ONEND=?)",
                      prefix + "7: unknown key WACTH= (did you mean WATCH=?)",
                      prefix + "8: unknown key FIRMWARE_DIR= (did you mean FIRMWAREDIR=?)"}))
            << errors;
        ::unsetenv("JOURNAL_STREAM");
    }
}

// A run that cannot start says why before anything is opened: a DEVICETYPE= no generation
// has in the settings' own terms, alone (no usage of the command line follows it), a broken
// firmware folder; under the journal each of its lines an error, a mistyped key a warning.
TEST_F(StationSettingsFile, WhatStopsTheRunIsAnErrorOfTheJournal) {
    struct Case {
        const char* name;
        std::string settings;
        bool firmware;
        int exitCode;
        std::vector<std::string> lines; // "!" stands for the journal's "<3>", "?" for "<4>"
    };
    const std::string program = "nvx310-upgrader: ";
    const Case cases[] = {
        {"DeviceTypeIII", "DEVICETYPE=III\r\nMETRIC=/x\r\n", true, 2,
         {"?" + program + settings + " line 2: unknown key METRIC= (did you mean METRICS=?)",
          "!" + program + settings +
              " line 1: DEVICETYPE=III is no device type: DEVICETYPE= takes 0 (NVX-310 II) or 1 "
              "(NVX-310 III)"}},
        {"NoTypeAnywhere", "FWV=R7.47.0\r\n", true, 2,
         {"!" + program + "--batch needs --type II or III, or DEVICETYPE= in " + settings,
          "!Usage: nvx310-upgrader [--batch|--history|--demo] [OPTION...]",
          "!Try 'nvx310-upgrader --help' for more information."}},
        {"NoFirmware", "DEVICETYPE=1\r\nFWV=R7.47.0\r\n", false, 4, {}},
        {"StopAfterNoCount", "DEVICETYPE=1\r\nFWV=R7.47.0\r\nSTOPAFTER=three\r\n", true, 2,
         {"!" + program + settings +
          " line 3: STOPAFTER=three is no number of failures: STOPAFTER= takes 0 (never stop) "
          "to 1000"}},
    };
    for (const Case& c : cases) {
        for (const bool journal : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (journal ? " journal" : ""));
            if (c.firmware)
                Firmware();
            else
                for (const char* file : {"dwl.dwl", "R7.47.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"})
                    std::filesystem::remove(dir.File(file));
            dir.WriteFile("station.ini", c.settings);
            if (journal)
                ErrorsToTheJournal();
            UpgraderProcess run(dir, Bench());
            EXPECT_EQ(run.Wait(60s), c.exitCode) << run.Errors();
            const std::vector<std::string> lines = LinesOf(run.Errors());
            ::unsetenv("JOURNAL_STREAM");
            if (c.lines.empty()) {
                // Where the type came from, information; then the firmware check's lines, each
                // an error.
                ASSERT_GE(lines.size(), 2u);
                EXPECT_EQ(lines[0].rfind((journal ? "<6>" : "") + program + "--type III", 0), 0u)
                    << lines[0];
                for (std::size_t i = 1; i < lines.size(); ++i)
                    EXPECT_EQ(lines[i].rfind(journal ? "<3>ERROR: " : "ERROR: ", 0), 0u) << lines[i];
                continue;
            }
            std::vector<std::string> expected;
            for (const std::string& line : c.lines)
                expected.push_back((journal ? std::string(line[0] == '!' ? "<3>" : "<4>") : "") +
                                   line.substr(1));
            EXPECT_EQ(lines, expected);
        }
    }
}

// Refused in the settings' own terms whatever the value; one a generation has is taken.
TEST_F(StationSettingsFile, DeviceTypeTakesTheGenerationsNumbers) {
    struct Case {
        std::string value;
        std::string token; // "" when refused
    };
    for (const Case& c : {Case{"0", "II"}, Case{"1", "III"}, Case{"III", ""}, Case{"II", ""},
                          Case{"2", ""}, Case{"-1", ""}, Case{"1x", ""}, Case{" 1", ""}}) {
        dir.WriteFile("station.ini", "FWV=R7.47.0\r\nDEVICETYPE=" + c.value + "\r\n");
        CommandLine line = ParseCommandLine({"--batch", "--watch"});
        ASSERT_EQ(line.Mode, ProgramMode::Batch);
        const SettingsTaken taken = TakeStationSettings(line.Batch, settings);
        if (c.token.empty()) {
            EXPECT_EQ(taken.error, settings + " line 2: DEVICETYPE=" + c.value +
                                       " is no device type: DEVICETYPE= takes 0 (NVX-310 II) or "
                                       "1 (NVX-310 III)");
            EXPECT_FALSE(taken.usage);
        } else {
            EXPECT_EQ(taken.error, "") << c.value;
            EXPECT_EQ(std::string(line.Batch.Type.token), c.token);
        }
    }
}

// Every path of the settings file counts from the file's folder, wherever the program was
// started; an absolute one is taken as it is.
TEST_F(StationSettingsFile, EveryRelativePathCountsFromTheSettingsFolder) {
    TempDir elsewhere;
    const std::string started = std::filesystem::current_path().string();
    std::filesystem::current_path(elsewhere.Path());
    for (const bool relative : {true, false}) {
        const std::string base = relative ? "" : dir.Path() + "/";
        dir.WriteFile("station.ini", "DEVICETYPE=1\r\nWATCH=" + base + "links\r\nFIRMWAREDIR=" +
                                         base + "fw\r\nFIRMWAREKEYS=" + base + "keys\r\n");
        CommandLine line = ParseCommandLine({"--batch", "--watch", "--release", "R7.47.0"});
        ASSERT_EQ(line.Mode, ProgramMode::Batch);
        EXPECT_EQ(TakeStationSettings(line.Batch, settings).error, "");
        EXPECT_EQ(line.Batch.WatchFolder, dir.File("links"));
        EXPECT_EQ(line.Batch.FirmwareKeys, dir.File("keys"));
        BatchRun::Environment given;
        given.settingsFile = settings;
        EXPECT_EQ(CompleteBatchEnvironment(line.Batch, given).appDir, dir.File("fw/"));
    }
    std::filesystem::current_path(started);
}

} // namespace
