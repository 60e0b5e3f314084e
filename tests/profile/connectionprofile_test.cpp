#include "profile/connectionprofile.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
                      LoadCase{"NulKept",
                               std::string("A=1\r\nB=2\0C=3\r\n", 14),
                               {"A=1", std::string("B=2\0C=3", 7)}},
                      LoadCase{"ByteOrderMarkReadPast", "\xEF\xBB\xBF" "COMPORT=3\r\n", {"COMPORT=3"}},
                      LoadCase{"MarkOnlyAtTheStart", "A=1\n\xEF\xBB\xBF" "B=2", {"A=1", "\xEF\xBB\xBF" "B=2"}},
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

TEST(Profile, EveryByteSurvivesASave) {
    // A mark, a byte that is not UTF-8, a NUL in the middle of a line, binary junk: the
    // technician's mapping after them must still be there.
    const std::string original = std::string("\xEF\xBB\xBF" "FWV=R\xE9\r\nJUNK=\x01\0\xFF\x80\r\n", 22) +
                                 "COM7=/dev/ttyUSB0\r\nCOMPORT=1\r\n";
    TempDir dir;
    dir.WriteFile("p.ini", original);
    ConnectionProfile profile;
    profile.LoadFile(dir.File("p.ini"));
    EXPECT_EQ(profile.ReadText("FWV"), "R\xE9");
    EXPECT_EQ(profile.ReadText("COMPORT"), "1") << "the mark must not hide the first name";
    profile.SaveFile(dir.File("p.ini"));
    EXPECT_EQ(dir.ReadFile("p.ini"), original);

    profile.WriteText("COMPORT", "3");
    profile.SaveFile(dir.File("p.ini"));
    std::string expected = original;
    expected.replace(expected.size() - 3, 1, "3");
    EXPECT_EQ(dir.ReadFile("p.ini"), expected) << "the mark stays, COMPORT replaced in place";
}

// Runs `body` in a child process (limits and identities there do not reach the tests) and
// returns its exit status.
template <typename Body> int InChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProfileSave, AFailureHalfWayLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string original = "COM7=/dev/serial/by-id/usb-FTDI\r\nCOMPORT=7\r\n";
    dir.WriteFile("p.ini", original);
    // The disk fills (or a quota ends) after 24 bytes of the new file.
    const int status = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{24, 24};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ConnectionProfile profile;
        profile.SetText(original + "TYPE=COM\r\nFWV=R7.47.0\r\nBAUDRATE=19200\r\n");
        try {
            profile.SaveFile(dir.File("p.ini"));
        } catch (const std::runtime_error&) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(status, 1) << "the failed save must be reported";
    EXPECT_EQ(dir.ReadFile("p.ini"), original);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"p.ini"}) << "no half-written file left";
}

TEST(ProfileSave, KeepsTheModeAndTheSymbolicLink) {
    TempDir dir;
    dir.WriteFile("real.ini", "A=1\r\n");
    ASSERT_EQ(::chmod(dir.File("real.ini").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real.ini", dir.File("link.ini").c_str()), 0);
    ConnectionProfile profile;
    profile.SetText("A=2");
    profile.SaveFile(dir.File("link.ini"));
    EXPECT_EQ(dir.ReadFile("real.ini"), "A=2\r\n");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.File("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(dir.File("real.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"link.ini", "real.ini"}));
}

TEST(ProfileSave, AFolderThatRefusesNewFilesIsWrittenInPlace) {
    TempDir dir;
    const std::string folder = dir.File("locked");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/p.ini";
    dir.WriteFile("locked/p.ini", "A=1\r\n");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const int status = InChild([&] {
        // Root may create files anywhere: take the identity of a plain user for the save.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 2;
        ConnectionProfile profile;
        profile.SetText("A=2");
        try {
            profile.SaveFile(file);
        } catch (const std::runtime_error&) {
            return 1;
        }
        return 0;
    });
    ::chmod(folder.c_str(), 0755);
    ASSERT_NE(status, 2) << "could not drop root for the test";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dir.ReadFile("locked/p.ini"), "A=2\r\n");
}

TEST(Profile, FailedLoadAndSaveThrowAndKeepEntries) {
    TempDir dir;
    ConnectionProfile profile;
    profile.SetText("A=1");
    EXPECT_THROW(profile.LoadFile(dir.File("missing.ini")), std::runtime_error);
    EXPECT_EQ(profile.Entries(), Entries{"A=1"});
    EXPECT_THROW(profile.SaveFile(dir.File("no/such/dir/x.ini")), std::runtime_error);
}

// Every reader of the settings file loads it one way: no file (yet) is an empty profile and
// no problem; a file that is there but cannot be read is an empty profile with the reason.
TEST(Profile, SettingsAreLoadedOrEmpty) {
    TempDir dir;
    dir.WriteFile("settings.ini", "COM7=/dev/ttyUSB0\r\nONEND=/bin/true\r\n");
    std::filesystem::create_directory(dir.File("folder.ini"));
    struct Case {
        std::string path;
        std::size_t entries;
        bool problem;
    };
    const Case cases[] = {
        {dir.File("settings.ini"), 2, false},
        {dir.File("missing.ini"), 0, false},
        {dir.File("no/such/folder/settings.ini"), 0, false},
        {dir.File("settings.ini/below-a-file.ini"), 0, false},
        {"", 0, false},
        {dir.File("folder.ini"), 0, true},
    };
    for (const Case& c : cases) {
        std::string error = "left from before";
        const ConnectionProfile profile = LoadSettingsOrEmpty(c.path, &error);
        EXPECT_EQ(profile.Entries().size(), c.entries) << c.path;
        EXPECT_EQ(!error.empty(), c.problem) << c.path << ": " << error;
        EXPECT_EQ(LoadSettingsOrEmpty(c.path).Entries().size(), c.entries) << c.path;
    }
    EXPECT_EQ(LoadSettingsOrEmpty(dir.File("settings.ini")).ReadText("onend"), "/bin/true");
}

TEST(Profile, SettingsFileSitsBesideTheExecutable) {
    EXPECT_EQ(SettingsFilePathFor("/opt/nvx/nvx310-upgrader"), "/opt/nvx/nvx310-upgrader.ini");
    EXPECT_EQ(SettingsFilePathFor("/opt/nvx/upgrader.exe"), "/opt/nvx/upgrader.ini");
    EXPECT_EQ(SettingsFilePathFor("/opt/n.vx/upgrader"), "/opt/n.vx/upgrader.ini");
    EXPECT_EQ(SettingsFilePath(), SettingsFilePathFor(ExecutablePath()));
    EXPECT_EQ(ExecutableDir().back(), '/');
}

} // namespace
