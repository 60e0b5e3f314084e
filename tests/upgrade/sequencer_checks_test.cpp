// The sequencer's decisions on what the modem answers: each state's failure, the version
// check (up to date, confirmation texts, hardware code, firmware files).

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include <filesystem>

#include "sequencerfixture.h"

using namespace std::string_literals;

namespace {

const std::string kPlainQuestion = "Are you sure you want to update the firmware?";
const std::string kCongratulation = "Congratulations your MODEM firmware and plugin is up to date!";
// What follows a missing image: the releases the folder holds, and where to name another.
const std::string kHolds = " - the folder holds ";
// The hint on where to name another folder, shared by every message about a missing image.
const std::string kElsewhere =
    "or name the folder that holds the release's files (--firmware-dir in batch mode, "
    "Firmware folder in the Connect dialog)";
// The tail used when the folder holds no image of any release at all.
const std::string kNoImage = kHolds +
                             "no firmware image (<release>_Q<code>.dwl): put the image "
                             "there, " +
                             kElsewhere;

// The warning for a release number below the accepted range; the text, "to old" included, must
// match the sequencer's output exactly.
std::string Warning(int release) {
    return "Warning: MODEM release: R" + std::to_string(release) +
           " to old, are you sure you want to update the firmware?";
}

// One command answered otherwise than a working modem would.
struct FailureCase {
    const char* name;
    std::string command;
    std::vector<std::string> replies;
    std::string error; // "" = accepted: the sequence goes on to the congratulation
};

// One reply repeats for every attempt, so {"ERROR\r\n"} answers all three. Upper-case ERROR and
// +CME ERROR to AT+WOPEN=3 and =4 let the sequence go on, while a lower-case "error" ends it. For
// AT+WDWL and AT+CFUN=1 the earlier replies ("\x15", kOkReply) carry the earlier phases through,
// so the failure falls on the later arrival the row names.
const FailureCase kFailures[] = {
    {"plugin query ERROR",
     "AT+WIPCFG=3",
     {"ERROR\r\n", "ERROR\r\n", "ERROR\r\n", kPluginReply},
     ""},
    {"version query silent", "ATE1;I3", {""}, "ERROR: NVX-310 Modem not responding!"},
    {"version query error in lower case",
     "ATE1;I3",
     {"R7.46.0 Q2687RD error\r\n"},
     "ERROR: NVX-310 Modem not responding!"},
    {"WOPEN 0 ERROR", "AT+WOPEN=0", {"ERROR\r\n"}, "ERROR: OpenAT application not stopped!"},
    {"WOPEN 3 ERROR", "AT+WOPEN=3", {"ERROR\r\n"}, ""},
    {"WOPEN 3 CME ERROR", "AT+WOPEN=3", {"+CME ERROR: 3\r\n"}, ""},
    {"WOPEN 3 error in lower case", "AT+WOPEN=3", {"error\r\n"}, "ERROR: Flash not cleared!"},
    {"WOPEN 4 ERROR", "AT+WOPEN=4", {"ERROR\r\n"}, ""},
    {"WOPEN 4 error in lower case", "AT+WOPEN=4", {"error\r\n"}, "ERROR: Removing plugin failed!"},
    {"downloader WDWL ERROR", "AT+WDWL", {"ERROR\r\n"}, "ERROR: Updating downloader failed!"},
    {"downloader WDWL answered OK", "AT+WDWL", {"OK\r\n"}, "ERROR: Updating downloader failed!"},
    {"reset after downloader", "AT+CFUN=1", {"ERROR\r\n"}, "ERROR: Resetting MODEM failed!"},
    {"firmware WDWL ERROR", "AT+WDWL", {"\x15", "ERROR\r\n"}, "ERROR: Updating firmware failed!"},
    {"reset after firmware",
     "AT+CFUN=1",
     {kOkReply, "ERROR\r\n"},
     "ERROR: Resetting MODEM failed!"},
    {"plugin WDWL ERROR",
     "AT+WDWL",
     {"\x15", "\x15", "ERROR\r\n"},
     "ERROR: Updating plugin failed!"},
    {"reset after plugin",
     "AT+CFUN=1",
     {kOkReply, kOkReply, "ERROR\r\n"},
     "ERROR: Resetting MODEM failed!"},
    {"WOPEN 1 ERROR", "AT+WOPEN=1", {"ERROR\r\n"}, "ERROR: Starting OpenAT application failed!"},
    {"WIPCFG 1 ERROR", "AT+WIPCFG=1", {"ERROR\r\n"}, "ERROR: Starting TCP Stack failed!"},
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SequencerFailure : public SequencerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SequencerFailure, EndsAsTheStateTableSays) {
    const FailureCase& c = GetParam();
    m_modem.On(c.command, c.replies);
    Start();
    Run();
    EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinished);
    const auto commands = Commands();
    // At least four commands, because the tail checked below is four long.
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(Visible(commands.back()), Visible(kReturn));
    if (c.error.empty()) {
        EXPECT_EQ(m_host.Only("error:"), std::vector<std::string>{""});
        EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{kCongratulation});
        return;
    }
    EXPECT_EQ(m_host.Only("error:"), (std::vector<std::string>{"", c.error}));
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{c.error});
    // three attempts of the failing command, then straight to the device's own mode
    const std::vector<std::string> tail(commands.end() - 4, commands.end());
    EXPECT_EQ(Visible(tail), Visible({c.command, c.command, c.command, kReturn}));
    // A receiver that may still listen (AT+WDWL went out) is reached past with the rest of a
    // block: its time on the line is one more pause after the 6 s.
    std::vector<std::string> events(m_host.events.end() - 7, m_host.events.end());
    const bool receiver = c.command == std::string("AT+WDWL");
    if (receiver) {
        events.assign(m_host.events.end() - 8, m_host.events.end());
        EXPECT_EQ(events[5], "pause:537");
        events.erase(events.begin() + 5);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"error:" + c.error, "box:" + c.error, "terminal:on",
                                                "status:Returning to NVX-310 mode, please wait...",
                                                "pause:6000", "clear", "status:"}));
    // A CAN byte reaches the modem only when AT+WDWL was the failing command.
    EXPECT_EQ(m_modem.Received().find('\x18') != std::string::npos, receiver);
}

INSTANTIATE_TEST_SUITE_P(States, SequencerFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& row) { return CaseName(row.param.name); });

// The confirmation text for the release the modem reports; declining returns the device to
// its own mode without an error and without touching the modem.
struct QuestionCase {
    const char* name;
    std::string version;
    std::string question;
};

// The release number is the two bytes after the first capital R. "R70.3" gives 70 and a warning,
// while "R71.0" gives 71 and the plain question. "R7.3.1" gives 7 and a warning, but "R7.46.0"
// contains "R7.4" and gets the plain question. In "v6 Q2687RD" the first capital R is in "RD",
// followed by "D ", so it reads as 0. In "ERROR" the R is followed by "RO", so it also reads as 0.
const QuestionCase kQuestions[] = {
    {"R7.46 contains R7.4", VersionReply("R7.46.0"), kPlainQuestion},
    {"release 70", "R70.3 Q2687RD x\r\nOK\r\n", Warning(70)},
    {"release 71", "R71.0 Q2687RD x\r\nOK\r\n", kPlainQuestion},
    {"release 7.3", "R7.3.1 Q2687RD x\r\nOK\r\n", Warning(7)},
    {"release 6", "R6.57 Q2687RD x\r\nOK\r\n", Warning(6)},
    {"lower-case r7.4 still counts", "r7.46.0 q2687RD x\r\nOK\r\n", kPlainQuestion},
    {"first capital R is that of the code", "v6 Q2687RD x\r\nOK\r\n", Warning(0)},
    {"version ERROR", "ERROR\r\n", Warning(0)},
};

void PrintTo(const QuestionCase& c, std::ostream* os) {
    *os << c.name;
}

class SequencerQuestion : public SequencerTest,
                          public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(SequencerQuestion, AsksWithTheRightTextAndAcceptsNo) {
    m_modem.On("ATE1;I3", {GetParam().version});
    m_host.answers = {false};
    Start();
    Run();
    EXPECT_EQ(m_host.Only("ask:"), std::vector<std::string>{GetParam().question});
    EXPECT_EQ(m_host.Only("error:"), std::vector<std::string>{""});
    EXPECT_TRUE(m_host.Only("box:").empty());
    // After the version query only the serial number's (when the query was answered) and
    // the way back to the device's own mode.
    const auto commands = Commands();
    const auto version = std::find(commands.rbegin(), commands.rend(), "ATE1;I3");
    ASSERT_NE(version, commands.rend());
    const std::vector<std::string> after(version.base(), commands.end());
    // Only a reply that holds "OK" leads to the serial query AT+CGSN; "ERROR\r\n" leads straight
    // to kReturn.
    const bool answered = GetParam().version.find("OK") != std::string::npos;
    const std::vector<std::string> expected =
        answered ? std::vector<std::string>{"AT+CGSN", kReturn} : std::vector<std::string>{kReturn};
    EXPECT_EQ(Visible(after), Visible(expected));
    // Declining adds no pause except the 6 s on the way back.
    EXPECT_EQ(m_host.Only("pause:"), std::vector<std::string>{"6000"});
}

INSTANTIATE_TEST_SUITE_P(Releases, SequencerQuestion, ::testing::ValuesIn(kQuestions),
                         [](const auto& row) { return CaseName(row.param.name); });

// The wanted release as stored decides "up to date"; it is never upper-cased.
struct WantedCase {
    const char* name;
    std::string profileEntry;
    std::string error; // "" = congratulated
};

void PrintTo(const WantedCase& c, std::ostream* os) {
    *os << c.name;
}

class SequencerWanted : public SequencerTest, public ::testing::WithParamInterface<WantedCase> {};

// FWV in the profile sets the wanted release, and the version reply is the same in every case.
// Lower-case "r7.47.0" does not count as up to date and asks for r7.47.0_Q2687RD.dwl. A missing
// FWV leaves the release empty, so the file name becomes "_Q2687RD.dwl"; an empty release never
// matches, as ContainsText shows.
TEST_P(SequencerWanted, UpToDateOnlyForTheExactStoredRelease) {
    m_profile.SetText("DEVICETYPE=1\r\n" + GetParam().profileEntry);
    m_modem.On("AT+WIPCFG=3", {kPluginReply});
    m_modem.On("ATE1;I3", {kNewVersion});
    Start();
    Run();
    if (GetParam().error.empty()) {
        EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{kCongratulation});
        EXPECT_TRUE(m_host.Only("ask:").empty());
        return;
    }
    EXPECT_EQ(m_host.Only("ask:"), std::vector<std::string>{kPlainQuestion});
    EXPECT_EQ(m_host.Only("error:"), (std::vector<std::string>{"", InFolder(GetParam().error)}));
    // No AT+WOPEN=0 means the modem was not changed before the missing file was reported.
    EXPECT_EQ(m_modem.Count("AT+WOPEN=0"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SequencerWanted,
    ::testing::Values(
        WantedCase{"upper_case", "FWV=R7.47.0", ""},
        WantedCase{"lower_case", "FWV=r7.47.0",
                   "ERROR: Downloader file: r7.47.0_Q2687RD.dwl not found! (firmware folder: @)" +
                       kHolds + "R7.47.0: choose it, " + kElsewhere},
        WantedCase{"missing", "",
                   "ERROR: Downloader file: _Q2687RD.dwl not found! (firmware folder: @)" + kHolds +
                       "R7.47.0: choose it, " + kElsewhere}),
    [](const auto& row) { return std::string(row.param.name); });

// Hardware codes the sequencer must refuse. `decoy` is a file (relative to the test's
// directory, the app directory being app/) that a careless file name would reach, so a
// refusal cannot come from the file check.
struct CodeCase {
    const char* name;
    std::string version;
    std::vector<std::string> decoyDirs;
    std::string decoy;
};

const CodeCase kCodes[] = {
    {"no Q", "R7.46.0 2687RD x\r\nOK\r\n", {}, ""},
    {"no blank after the code", "R7.46.0 Q2687RD\r\nOK\r\n", {}, ""},
    {"blank right after Q", "R7.46.0 Q 2687RD\r\nOK\r\n", {}, ""},
    {"parent directories", "R7.46.0 Q../../../x \r\nOK\r\n", {"app/R7.47.0_Q.."}, "x.dwl"},
    {"two dots", "R7.46.0 Q../../x \r\nOK\r\n", {"app/R7.47.0_Q.."}, "app/x.dwl"},
    {"wildcard", "R7.46.0 Q* \r\nOK\r\n", {}, ""},
    {"control byte",
     "R7.46.0 Q26\x07"
     "87RD \r\nOK\r\n"s,
     {},
     ""},
};

void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

class SequencerHardwareCode : public SequencerTest,
                              public ::testing::WithParamInterface<CodeCase> {};

TEST_P(SequencerHardwareCode, RefusesCodesThatAreNotLettersAndDigits) {
    const CodeCase& c = GetParam();
    // The decoy directories let a path built from the code resolve. "R7.47.0_Q" + "../../../x" +
    // ".dwl" under app/ goes app/R7.47.0_Q.. → app → test dir → x.dwl. With "../../x" it ends at
    // app/x.dwl. Both decoys exist, so the refusal has to come from the code check.
    for (const auto& dir : c.decoyDirs)
        std::filesystem::create_directories(m_dir.File(dir));
    if (!c.decoy.empty())
        m_dir.WriteFile(c.decoy, "not a firmware image");
    m_modem.On("ATE1;I3", {c.version});
    Start();
    Run();
    const std::string message = "ERROR: Invalid MODEM hardware version!";
    EXPECT_EQ(m_host.Only("error:"), (std::vector<std::string>{"", message}));
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{message});
    // No transfer starts for a refused code.
    EXPECT_TRUE(m_host.Only("transfer:").empty());
    EXPECT_EQ(m_modem.Count("AT+WOPEN=0"), 0);
    EXPECT_EQ(Visible(Commands().back()), Visible(kReturn));
}

INSTANTIATE_TEST_SUITE_P(Replies, SequencerHardwareCode, ::testing::ValuesIn(kCodes),
                         [](const auto& row) { return CaseName(row.param.name); });

// All three files are checked, in this order, before anything changes on the modem: present,
// readable to the end, not empty, and matching SHA256SUMS when it is there.
struct FilesCase {
    const char* name;
    std::vector<std::string> missing;
    std::function<void(const std::string& appDir)> spoil; // what else is wrong beside them
    std::string error;
};

// Truncates, so an existing file is replaced in full; an empty text leaves an empty file.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const FilesCase kFiles[] = {
    {"firmware",
     {"R7.47.0_Q2687RD.dwl"},
     {},
     "ERROR: Downloader file: R7.47.0_Q2687RD.dwl not found! (firmware folder: @)" + kNoImage},
    {"firmware, other releases there",
     {"R7.47.0_Q2687RD.dwl"},
     [](const std::string& app) {
         WriteText(app + "R7.9.1_Q2687RD.dwl", "image");
         WriteText(app + "R7.10.0_Q2686G.dwl", "image");
     },
     "ERROR: Downloader file: R7.47.0_Q2687RD.dwl not found! (firmware folder: @)" + kHolds +
         "R7.10.0, R7.9.1: choose one of them, " + kElsewhere},
    {"firmware is a directory",
     {"R7.47.0_Q2687RD.dwl"},
     [](const std::string& app) { std::filesystem::create_directory(app + kFirmware); },
     "ERROR: Firmware file: R7.47.0_Q2687RD.dwl cannot be read (Is a directory)! (firmware folder: "
     "@)"},
    {"downloader",
     {"dwl.dwl"},
     {},
     "ERROR: Downloader file: dwl.dwl not found! (firmware folder: @)"},
    {"plugin",
     {"ads_WIPSoft_256KB.wpb.dwl"},
     {},
     "ERROR: Plugin file: ads_WIPSoft_256KB.wpb.dwl not found! (firmware folder: @)"},
    {"downloader and plugin",
     {"dwl.dwl", "ads_WIPSoft_256KB.wpb.dwl"},
     {},
     "ERROR: Downloader file: dwl.dwl not found! (firmware folder: @)"},
    {"all",
     {"R7.47.0_Q2687RD.dwl", "dwl.dwl", "ads_WIPSoft_256KB.wpb.dwl"},
     {},
     "ERROR: Downloader file: R7.47.0_Q2687RD.dwl not found! (firmware folder: @)" + kNoImage},
    {"empty plugin",
     {},
     [](const std::string& app) { WriteText(app + "ads_WIPSoft_256KB.wpb.dwl", ""); },
     "ERROR: Firmware file: ads_WIPSoft_256KB.wpb.dwl cannot be read (empty)! (firmware folder: "
     "@)"},
    {"image not matching SHA256SUMS",
     {},
     [](const std::string& app) {
         std::string sums;
         // Sixty-four zeros match no file. The image is reported even though dwl.dwl comes first
         // in the list, because the image is checked first.
         for (const char* name : {"dwl.dwl", "R7.47.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"})
             sums += std::string(64, '0') + "  " + name + "\n";
         WriteText(app + "SHA256SUMS", sums);
     },
     "ERROR: Firmware file: R7.47.0_Q2687RD.dwl does not match SHA256SUMS! (firmware folder: @)"},
};

void PrintTo(const FilesCase& c, std::ostream* os) {
    *os << c.name;
}

class SequencerFiles : public SequencerTest, public ::testing::WithParamInterface<FilesCase> {};

TEST_P(SequencerFiles, MissingFileIsReportedBeforeAnyWopen) {
    const FilesCase& c = GetParam();
    for (const auto& name : c.missing)
        std::filesystem::remove(m_appDir + name);
    // `spoil` is an empty std::function in the cases that only remove files.
    if (c.spoil)
        c.spoil(m_appDir);
    Start();
    Run();
    EXPECT_EQ(m_host.Only("error:"), (std::vector<std::string>{"", InFolder(c.error)}));
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{InFolder(c.error)});
    // Before the error only the mode switch, the plug-in query, the version query and the serial
    // query go out, then kReturn; no AT+WOPEN or AT+WDWL is sent.
    EXPECT_EQ(Visible(Commands()),
              Visible({kOtherMode, "AT+WIPCFG=3", "ATE1;I3", "AT+CGSN", kReturn}));
}

INSTANTIATE_TEST_SUITE_P(Missing, SequencerFiles, ::testing::ValuesIn(kFiles),
                         [](const auto& row) { return CaseName(row.param.name); });

} // namespace
