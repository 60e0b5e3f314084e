#include "profile/connectionprofile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/pty.h"

namespace {

using Entries = std::vector<std::string>;

struct LoadCase {
    const char* name;
    std::string bytes;
    Entries entries;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ProfileLoad, SplitsLinesAsTheSettingsFileIsWritten) {
    TempDir dir;
    dir.WriteFile("p.ini", GetParam().bytes);
    ConnectionProfile profile;
    profile.LoadFile(dir.File("p.ini"));
    EXPECT_EQ(profile.Entries(), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    LineEnds, ProfileLoad,
    ::testing::Values(LoadCase{"CrLf", "A=1\r\nB=2\r\n", {"A=1", "B=2"}},
                      LoadCase{"LoneCr", "A=1\rB=2\r", {"A=1", "B=2"}},
                      LoadCase{"LoneLf", "A=1\nB=2\n", {"A=1", "B=2"}},
                      LoadCase{"NoFinalBreak", "A=1\r\nB=2", {"A=1", "B=2"}},
                      LoadCase{"EmptyMiddleLineKept", "A=1\r\n\r\nB=2\r\n", {"A=1", "", "B=2"}},
                      LoadCase{"LfCrIsTwoBreaks", "A=1\n\rB=2", {"A=1", "", "B=2"}},
                      LoadCase{
                          "NulEndsText", std::string("A=1\r\nB=2\0C=3\r\n", 15), {"A=1", "B=2"}},
                      LoadCase{"NothingTrimmed", " A = 1 \t\r\n", {" A = 1 \t"}},
                      LoadCase{"Empty", "", {}}),
    [](const auto& tp) { return tp.param.name; });

TEST(Profile, ReadTextTakesFirstEntryOfANameWithoutRegardToCase) {
    ConnectionProfile profile;
    profile.SetText("noequals\r\ncomport=5\r\nCOMPORT=7\r\nFWV=a=b\r\n");
    EXPECT_EQ(profile.ReadText("COMPORT"), "5");
    EXPECT_EQ(profile.ReadText("fwv"), "a=b");
    EXPECT_EQ(profile.ReadText("noequals"), "");
    EXPECT_EQ(profile.ReadText("MISSING"), "");
}

TEST(Profile, WriteTextReplacesInPlaceAppendsAndRemoves) {
    ConnectionProfile profile;
    profile.SetText("X\r\ncomport=5\r\nOTHER=1\r\nCOMPORT=7\r\nFWV=R1\r\n");
    profile.WriteText("COMPORT", "3");
    profile.WriteText("NEW", "v");
    profile.WriteText("FWV", "");
    profile.WriteText("ABSENT", "");
    EXPECT_EQ(profile.Entries(), (Entries{"X", "COMPORT=3", "OTHER=1", "COMPORT=7", "NEW=v"}));
}

TEST(Profile, ReadIntFallsBackToTheDefault) {
    struct Case {
        const char* text;
        int expected;
    };
    for (Case c : {Case{"N=12", 12}, Case{"N=-3", -3}, Case{"N=+4", 4}, Case{"N=", 9},
                   Case{"N= 1", 9}, Case{"N=1x", 9}, Case{"N=99999999999", 9}, Case{"", 9}}) {
        ConnectionProfile profile;
        profile.SetText(c.text);
        EXPECT_EQ(profile.ReadInt("N", 9), c.expected) << c.text;
    }
}

TEST(Profile, SaveEndsEveryEntryWithCrLfAndRoundTrips) {
    TempDir dir;
    ConnectionProfile profile;
    profile.SetText("TYPE=COM\nno equals\n\nFWV=a=b");
    profile.SaveFile(dir.File("out.ini"));
    EXPECT_EQ(dir.ReadFile("out.ini"), "TYPE=COM\r\nno equals\r\n\r\nFWV=a=b\r\n");
    ConnectionProfile again;
    again.LoadFile(dir.File("out.ini"));
    EXPECT_EQ(again.Entries(), profile.Entries());
}

TEST(Profile, FailedLoadAndSaveThrowAndKeepEntries) {
    TempDir dir;
    ConnectionProfile profile;
    profile.SetText("A=1");
    EXPECT_THROW(profile.LoadFile(dir.File("missing.ini")), std::runtime_error);
    EXPECT_EQ(profile.Entries(), Entries{"A=1"});
    EXPECT_THROW(profile.SaveFile(dir.File("no/such/dir/x.ini")), std::runtime_error);
}

TEST(Profile, SettingsFileSitsBesideTheExecutable) {
    EXPECT_EQ(SettingsFilePathFor("/opt/nvx/nvx310-upgrader"), "/opt/nvx/nvx310-upgrader.ini");
    EXPECT_EQ(SettingsFilePathFor("/opt/nvx/upgrader.exe"), "/opt/nvx/upgrader.ini");
    EXPECT_EQ(SettingsFilePathFor("/opt/n.vx/upgrader"), "/opt/n.vx/upgrader.ini");
    EXPECT_EQ(SettingsFilePath(), SettingsFilePathFor(ExecutablePath()));
    EXPECT_EQ(ExecutableDir().back(), '/');
}

} // namespace
