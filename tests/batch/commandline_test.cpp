#include "app/commandline.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <set>

#include "batch/batchrun.h"
#include "support/generationtable.h"
#include "support/pty.h"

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
        // without --type: the settings file's DEVICETYPE=, read when the run starts
        Case{{"--batch", "--port", "COM7", "--release", "R7.47.0"}, ProgramMode::Batch, ""},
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
        Case{Plus(kBatch, {"--type", UpgraderTokenNoRowHas()}), ProgramMode::UsageError,
             "--type: "},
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
        Case{{"--batch", "--watch"}, ProgramMode::Batch, ""},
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

// --type takes each row's token of the generations' table in any case, and a token no row
// has is refused with every row's token named.
TEST(CommandLine, TypeTakesEveryGenerationOfTheTable) {
    for (const DeviceGeneration& g : kDeviceGenerations) {
        std::string lower(g.token);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string& token : {std::string(g.token), lower}) {
            const CommandLine line = ParseCommandLine(
                {"--batch", "--port", "COM7", "--type", token, "--release", "R7.47.0"});
            ASSERT_EQ(line.Mode, ProgramMode::Batch) << token << ": " << line.Error;
            EXPECT_EQ(line.Batch.Type, g) << token;
        }
    }
    const std::string unknown = UpgraderTokenNoRowHas();
    const CommandLine line = ParseCommandLine(Plus(kBatch, {"--type", unknown}));
    ASSERT_EQ(line.Mode, ProgramMode::UsageError);
    EXPECT_NE(line.Error.find("not \"" + unknown + "\""), std::string::npos) << line.Error;
    for (const DeviceGeneration& g : kDeviceGenerations)
        EXPECT_NE(line.Error.find(std::string(g.token)), std::string::npos) << line.Error;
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

// A mistyped option is answered with the nearest known one; a word too far from every
// option, or no option at all, with none.
TEST(CommandLine, AnUnknownOptionNamesTheNearestKnownOne) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--typ", "III"}, "unknown option --typ (did you mean --type?)"},
        {{"--hlep"}, "unknown option --hlep (did you mean --help?)"},
        {{"--batch", "--prot=COM7"}, "unknown option --prot=COM7 (did you mean --port?)"},
        {{"--relase", "R7.47.0"}, "unknown option --relase (did you mean --release?)"},
        {{"--firmwaredir", "/srv/fw"},
         "unknown option --firmwaredir (did you mean --firmware-dir?)"},
        {{"--metric", "/var/lib/m.prom"}, "unknown option --metric (did you mean --metrics?)"},
        {{"--on-strat", "/bin/lamp"}, "unknown option --on-strat (did you mean --on-start?)"},
        {{"--logs", "journal"}, "unknown option --logs (did you mean --log?)"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"-x"}, "unknown option -x"},
        {{"COM7"}, "unknown option COM7"},
    };
    for (const auto& [arguments, error] : cases) {
        const CommandLine line = ParseCommandLine(arguments);
        EXPECT_EQ(line.Mode, ProgramMode::UsageError) << arguments[0];
        EXPECT_EQ(line.Error, error);
    }
    EXPECT_EQ(NearestOption("--type"), "--type");
    EXPECT_EQ(NearestOption("--ys"), "--yes");
    EXPECT_EQ(NearestOption("--xyzzy"), "");
}

// The options --help explains are the ones the parser knows and suggests, every one of them.
TEST(CommandLine, HelpNamesEveryKnownOptionAndNoOther) {
    const std::string text = UsageText("nvx310-upgrader", "/usr/share/nvx310-upgrader/firmware");
    std::set<std::string> named;
    const std::regex option(R"((^|[^A-Za-z0-9-])(--?[a-z][a-z-]*[a-z]|-h))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it)
        named.insert((*it)[2].str());
    const std::vector<std::string> known = KnownOptions();
    EXPECT_EQ(named, std::set<std::string>(known.begin(), known.end()));
    for (const std::string& name : known) {
        if (name.size() > 2) { // -h is too short to be suggested
            EXPECT_EQ(NearestOption(name), name);
        }
    }
}

// A usage error stays in sight: the error, one usage line, where the help is - three short
// lines, not the whole help text.
TEST(CommandLine, AUsageErrorIsThreeShortLines) {
    const std::string text =
        UsageErrorText("nvx310-upgrader", ParseCommandLine({"--typ", "III"}).Error);
    EXPECT_EQ(text, "nvx310-upgrader: unknown option --typ (did you mean --type?)\n"
                    "Usage: nvx310-upgrader [--batch|--history|--demo] [OPTION...]\n"
                    "Try 'nvx310-upgrader --help' for more information.\n");
    std::size_t lines = 0;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        ++lines;
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    }
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(start, text.size()); // ends with its line end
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

// What a station's settings file adds: its DEVICETYPE= without --type, its FWV= without
// --release, its WATCH= for --watch without a folder; options given win.
struct SettingsCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string settings;
    std::string error; // a part of it; "" for none
    std::string type, release, watch;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class StationSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(StationSettings, FillWhatTheCommandLineLeftOpen) {
    const SettingsCase& c = GetParam();
    TempDir dir;
    dir.WriteFile("station.ini", c.settings);
    CommandLine line = ParseCommandLine(c.arguments);
    ASSERT_EQ(line.Mode, ProgramMode::Batch) << line.Error;
    std::string note = "not set";
    const std::string error = TakeSettings(line.Batch, dir.File("station.ini"), &note);
    if (!c.error.empty()) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(std::string(line.Batch.Type.token), c.type);
    // A type the settings file gave is said, with the file it came from; one given is not.
    const bool typeGiven =
        std::find(c.arguments.begin(), c.arguments.end(), "--type") != c.arguments.end();
    if (typeGiven) {
        EXPECT_EQ(note, "");
    } else {
        EXPECT_EQ(note.rfind("--type " + c.type + " (", 0), 0u) << note;
        EXPECT_NE(note.find("DEVICETYPE="), std::string::npos) << note;
        EXPECT_NE(note.find(" in the settings file " + dir.File("station.ini")), std::string::npos)
            << note;
    }
    EXPECT_EQ(line.Batch.Release, c.release);
    EXPECT_EQ(line.Batch.WatchFolder, c.watch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationSettings,
    ::testing::Values(
        SettingsCase{"AllFromTheSettings", {"--batch", "--watch", "--yes"},
                     "DEVICETYPE=0\r\nFWV=R7.47.0\r\nWATCH=/dev/serial/by-id\r\n", "", "II",
                     "R7.47.0", "/dev/serial/by-id"},
        SettingsCase{"OptionsWin",
                     {"--batch", "--watch", "/links", "--type", "III", "--release", "R7.48.0"},
                     "DEVICETYPE=0\r\nFWV=R7.47.0\r\nWATCH=/dev/serial/by-id\r\n", "", "III",
                     "R7.48.0", "/links"},
        SettingsCase{"NoTypeAnywhere", {"--batch", "--watch"}, "FWV=R7.47.0\r\n", "DEVICETYPE=",
                     "", "", ""},
        SettingsCase{"ATypeNoRowHas", {"--batch", "--watch"}, "DEVICETYPE=9\r\n",
                     "DEVICETYPE=9 is no device type: DEVICETYPE= takes", "", "", ""},
        SettingsCase{"NoReleaseLeftForTheFolder", {"--batch", "--watch", "--type", "III"}, "", "",
                     "III", "", "/dev/serial/by-path"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
