#include "app/commandline.h"

#include <gtest/gtest.h>
#include <ostream>

namespace {

struct Case {
    std::vector<std::string> arguments;
    ProgramMode mode;
    std::string error; // a part of the error text, for usage errors
};

// The command line as typed, for the test's name in CTest.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "args:";
    for (const std::string& argument : c.arguments)
        *os << ' ' << argument;
}

class CommandLineCases : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineCases, GivesTheMode) {
    const Case& c = GetParam();
    const CommandLine line = ParseCommandLine(c.arguments);
    EXPECT_EQ(line.Mode, c.mode);
    if (c.mode == ProgramMode::UsageError)
        EXPECT_NE(line.Error.find(c.error), std::string::npos) << line.Error;
    else
        EXPECT_EQ(line.Error, "");
}

const std::vector<std::string> kBatch{"--batch", "--port",    "COM7",   "--type",
                                      "III",     "--release", "R7.47.0"};

std::vector<std::string> Plus(std::vector<std::string> arguments,
                              const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineCases,
    ::testing::Values(
        Case{{}, ProgramMode::Desktop, ""}, Case{{"--help"}, ProgramMode::Help, ""},
        Case{{"-h"}, ProgramMode::Help, ""}, Case{{"--version"}, ProgramMode::Version, ""},
        Case{Plus(kBatch, {"--help"}), ProgramMode::Help, ""}, Case{kBatch, ProgramMode::Batch, ""},
        Case{Plus(kBatch, {"--port", "/dev/ttyUSB0", "--port=com8", "--yes", "--json"}),
             ProgramMode::Batch, ""},
        Case{{"--batch", "--port=COM7", "--type=ii", "--release=R7.47.0"}, ProgramMode::Batch, ""},
        Case{{"--frobnicate"}, ProgramMode::UsageError, "unknown option --frobnicate"},
        Case{{"-x"}, ProgramMode::UsageError, "unknown option -x"},
        Case{{"COM7"}, ProgramMode::UsageError, "unknown option COM7"},
        Case{Plus(kBatch, {"--port"}), ProgramMode::UsageError, "--port needs a value"},
        Case{{"--batch", "--port", "COM7", "--type", "III", "--release", "--yes"},
             ProgramMode::UsageError,
             "--release needs a value"},
        Case{Plus(kBatch, {"--port", "--json"}), ProgramMode::UsageError, "--port needs a value"},
        Case{{"--batch", "--release="}, ProgramMode::UsageError, "--release needs a value"},
        Case{{"--yes=1"}, ProgramMode::UsageError, "--yes takes no value"},
        Case{{"--port", "COM7"}, ProgramMode::UsageError, "go with --batch"},
        Case{{"--batch"}, ProgramMode::UsageError, "at least one --port"},
        Case{{"--batch", "--port", "COM7", "--release", "R7.47.0"},
             ProgramMode::UsageError,
             "--type"},
        // without --release: the firmware folder's only release, found when the run starts
        Case{{"--batch", "--port", "COM7", "--type", "III"}, ProgramMode::Batch, ""},
        Case{Plus(kBatch, {"--firmware-dir", "/srv/fw", "--settings-file=/b/a.ini",
                           "--history-file", "/n/h.jsonl"}),
             ProgramMode::Batch, ""},
        Case{{"--settings-file", "/b/a.ini", "--history-file", "/n/h.jsonl"},
             ProgramMode::Desktop,
             ""},
        Case{{"--history"}, ProgramMode::History, ""},
        Case{{"--history", "--csv", "--history-file", "/n/h.jsonl"}, ProgramMode::History, ""},
        Case{{"--json", "--history"}, ProgramMode::History, ""},
        Case{{"--demo"}, ProgramMode::Demo, ""},
        Case{{"--history", "--csv", "--json"}, ProgramMode::UsageError, "exclude each other"},
        Case{{"--csv"}, ProgramMode::UsageError, "--csv goes with --history"},
        Case{{"--json"}, ProgramMode::UsageError, "go with --batch"},
        Case{{"--firmware-dir", "/srv/fw"}, ProgramMode::UsageError, "go with --batch"},
        Case{Plus(kBatch, {"--history"}), ProgramMode::UsageError, "exclude each other"},
        Case{{"--history", "--port", "COM7"}, ProgramMode::UsageError, "--history takes only"},
        Case{{"--demo", "--settings-file", "/b/a.ini"}, ProgramMode::UsageError, "--demo takes no"},
        Case{{"--settings-file"}, ProgramMode::UsageError, "--settings-file needs a value"},
        Case{Plus(kBatch, {"--type", "IV"}), ProgramMode::UsageError, "II or III"},
        Case{Plus(kBatch, {"--port", "COM0"}), ProgramMode::UsageError, "neither COMn"},
        Case{Plus(kBatch, {"--port", "ttyUSB0"}), ProgramMode::UsageError, "neither COMn"},
        Case{Plus(kBatch, {"--port", "rfc2217://bench3:7001", "--port", "socket://[::1]:4001"}),
             ProgramMode::Batch, ""},
        Case{Plus(kBatch, {"--port", "rfc2217://bench3"}), ProgramMode::UsageError, "neither COMn"},
        Case{Plus(kBatch, {"--port", "com7"}), ProgramMode::UsageError, "given twice"},
        // a bench
        Case{{"--batch", "--watch", "--type", "III"}, ProgramMode::Batch, ""},
        Case{{"--batch", "--watch", "/tmp/links", "--type", "III", "--include-present", "--yes"},
             ProgramMode::Batch,
             ""},
        Case{{"--batch", "--type", "II", "--watch=/tmp/links"}, ProgramMode::Batch, ""},
        Case{{"--batch", "--type", "II", "--watch="}, ProgramMode::UsageError, "needs a folder"},
        Case{Plus(kBatch, {"--watch"}), ProgramMode::UsageError, "--watch and --port exclude"},
        Case{Plus(kBatch, {"--include-present"}), ProgramMode::UsageError, "goes with --watch"},
        Case{{"--watch", "/tmp/links"}, ProgramMode::UsageError, "go with --batch"},
        Case{{"--batch", "--watch"}, ProgramMode::UsageError, "--type"},
        // the end program and the history's modem filter
        Case{Plus(kBatch, {"--on-end", "/usr/local/bin/label"}), ProgramMode::Batch, ""},
        Case{{"--on-end", "/usr/local/bin/label"}, ProgramMode::Desktop, ""},
        Case{{"--on-end="}, ProgramMode::UsageError, "--on-end needs a value"},
        Case{{"--history", "--on-end", "/bin/true"}, ProgramMode::UsageError, "--on-end goes with"},
        // the station's start program, journal and figures
        Case{Plus(kBatch, {"--on-start", "/usr/local/bin/lamp", "--log", "journal"}),
             ProgramMode::Batch, ""},
        Case{{"--batch", "--watch", "--type", "III", "--metrics=/var/lib/x/s.prom"},
             ProgramMode::Batch,
             ""},
        Case{{"--log=journal", "--on-start", "lamp", "--metrics", "m.prom"},
             ProgramMode::Desktop,
             ""},
        Case{Plus(kBatch, {"--log", "syslog"}), ProgramMode::UsageError,
             "--log: journal, not \"syslog\""},
        Case{Plus(kBatch, {"--log"}), ProgramMode::UsageError, "--log needs a value"},
        Case{{"--metrics="}, ProgramMode::UsageError, "--metrics needs a value"},
        Case{{"--history", "--metrics", "m.prom"},
             ProgramMode::UsageError,
             "--metrics goes with --batch or the desktop program"},
        Case{
            {"--demo", "--on-start", "/bin/true"}, ProgramMode::UsageError, "--on-start goes with"},
        Case{{"--history", "--log", "journal"}, ProgramMode::UsageError, "--log goes with"},
        Case{{"--history", "--modem", "354270090123456"}, ProgramMode::History, ""},
        Case{Plus(kBatch, {"--modem", "354270090123456"}), ProgramMode::UsageError,
             "--modem goes with --history"}));

TEST(CommandLine, WatchTakesItsFolderOrTheDefault) {
    CommandLine line = ParseCommandLine({"--batch", "--watch", "--type", "III"});
    ASSERT_EQ(line.Mode, ProgramMode::Batch);
    EXPECT_EQ(line.Batch.WatchFolder, "/dev/serial/by-path");
    EXPECT_FALSE(line.Batch.IncludePresent);
    line = ParseCommandLine(
        {"--batch", "--type", "III", "--watch", "/tmp/links", "--include-present"});
    ASSERT_EQ(line.Mode, ProgramMode::Batch);
    EXPECT_EQ(line.Batch.WatchFolder, "/tmp/links");
    EXPECT_TRUE(line.Batch.IncludePresent);
    EXPECT_TRUE(line.Batch.Ports.empty());
}

TEST(CommandLine, BatchOptionsCarryTheirValues) {
    const CommandLine line =
        ParseCommandLine({"--batch", "--port", "COM7", "--port", "/dev/ttyACM1", "--type", "II",
                          "--release", "R7.47.0", "--yes", "--json"});
    ASSERT_EQ(line.Mode, ProgramMode::Batch);
    ASSERT_EQ(line.Batch.Ports.size(), 2u);
    EXPECT_EQ(line.Batch.Ports[0].Name, "COM7");
    EXPECT_EQ(line.Batch.Ports[0].ComNumber, 7);
    EXPECT_EQ(line.Batch.Ports[0].DevicePath, "");
    EXPECT_EQ(line.Batch.Ports[1].Name, "/dev/ttyACM1");
    EXPECT_EQ(line.Batch.Ports[1].ComNumber, 0);
    EXPECT_EQ(line.Batch.Ports[1].DevicePath, "/dev/ttyACM1");
    EXPECT_EQ(line.Batch.Type.name, "NVX-310 II");
    EXPECT_EQ(line.Batch.Release, "R7.47.0");
    EXPECT_TRUE(line.Batch.Yes);
    EXPECT_TRUE(line.Batch.Json);
}

TEST(CommandLine, FilesAndFormatsCarryTheirValues) {
    CommandLine line = ParseCommandLine(Plus(
        kBatch, {"--firmware-dir=/srv/fw", "--settings-file", "/b/a.ini", "--history-file=/n/h"}));
    ASSERT_EQ(line.Mode, ProgramMode::Batch);
    EXPECT_EQ(line.Batch.FirmwareDir, "/srv/fw");
    EXPECT_EQ(line.Files.settingsFile, "/b/a.ini");
    EXPECT_EQ(line.Files.historyFile, "/n/h");

    EXPECT_EQ(ParseCommandLine({"--history"}).History, HistoryFormat::Table);
    EXPECT_EQ(ParseCommandLine({"--history", "--csv"}).History, HistoryFormat::Csv);
    line = ParseCommandLine({"--history", "--json", "--settings-file", "/b/a.ini"});
    EXPECT_EQ(line.History, HistoryFormat::Json);
    EXPECT_EQ(line.Files.settingsFile, "/b/a.ini");
}

TEST(CommandLine, StationOptionsCarryTheirValues) {
    CommandLine line = ParseCommandLine(Plus(
        kBatch, {"--on-start", "/usr/local/bin/lamp", "--log", "journal", "--metrics=/m/s.prom"}));
    ASSERT_EQ(line.Mode, ProgramMode::Batch);
    EXPECT_EQ(line.Batch.StartProgram, "/usr/local/bin/lamp");
    EXPECT_TRUE(line.Batch.LogJournal);
    EXPECT_EQ(line.Batch.MetricsFile, "/m/s.prom");
    line = ParseCommandLine(kBatch);
    EXPECT_EQ(line.Batch.StartProgram, "");
    EXPECT_FALSE(line.Batch.LogJournal);
    EXPECT_EQ(line.Batch.MetricsFile, "");
}

TEST(CommandLine, VersionNamesTheTitleAndTheRelease) {
    EXPECT_EQ(VersionText(), "NVX-310 MODEM FIRMWARE UPGRADER " NVX_TEST_VERSION "\n");
}

} // namespace
