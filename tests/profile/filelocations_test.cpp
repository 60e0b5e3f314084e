// Where a copy of the program keeps its files: the one rule for portable and installed
// copies, the XDG variables, root, and the command line's files.

#include "profile/filelocations.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "profile/connectionprofile.h"
#include "support/pty.h"

namespace {

struct LocationCase {
    const char* name;
    LocationFacts facts;
    LocationOverrides overrides;
    FileLocations expected;
};

LocationFacts Portable(std::string executable) {
    LocationFacts facts;
    facts.executable = std::move(executable);
    facts.home = "/home/tech";
    facts.accountHome = "/home/tech";
    return facts;
}

LocationFacts Installed(std::string xdgConfig = "", std::string xdgData = "",
                        std::string home = "/home/tech") {
    LocationFacts facts;
    facts.executable = "/usr/bin/nvx310-upgrader";
    facts.installed = true;
    facts.home = std::move(home);
    facts.accountHome = "/home/tech";
    facts.xdgConfigHome = std::move(xdgConfig);
    facts.xdgDataHome = std::move(xdgData);
    return facts;
}

LocationFacts Root(LocationFacts facts) {
    facts.ownHomeOnly = true;
    facts.accountHome = "/root";
    return facts;
}

const std::string kData = "/home/tech/.local/share/nvx310-upgrader/";
const std::string kConfig = "/home/tech/.config/nvx310-upgrader/";

const LocationCase kCases[] = {
    {"portable build folder",
     Portable("/src/build/nvx310-upgrader"),
     {},
     {false, "/src/build/nvx310-upgrader.ini", "/src/build/nvx310-upgrader-history.jsonl",
      "/src/build/"}},
    {"portable ignores XDG",
     [] {
         LocationFacts f = Portable("/opt/nvx/nvx310-upgrader");
         f.xdgConfigHome = "/x/config";
         f.xdgDataHome = "/x/data";
         return f;
     }(),
     {},
     {false, "/opt/nvx/nvx310-upgrader.ini", "/opt/nvx/nvx310-upgrader-history.jsonl",
      "/opt/nvx/"}},
    {"portable run by root stays portable",
     Root(Portable("/opt/nvx/nvx310-upgrader")),
     {},
     {false, "/opt/nvx/nvx310-upgrader.ini", "/opt/nvx/nvx310-upgrader-history.jsonl",
      "/opt/nvx/"}},
    {"portable settings override takes the history along",
     Portable("/opt/nvx/nvx310-upgrader"),
     {"/bench/shared.ini", ""},
     {false, "/bench/shared.ini", "/bench/shared-history.jsonl", "/opt/nvx/"}},
    {"installed, XDG unset",
     Installed(),
     {},
     {true, kConfig + "nvx310-upgrader.ini", kData + "nvx310-upgrader-history.jsonl",
      kData + "firmware/"}},
    {"installed, XDG set",
     Installed("/xdg/config", "/xdg/data/"),
     {},
     {true, "/xdg/config/nvx310-upgrader/nvx310-upgrader.ini",
      "/xdg/data/nvx310-upgrader/nvx310-upgrader-history.jsonl",
      "/xdg/data/nvx310-upgrader/firmware/"}},
    {"installed, XDG relative is ignored",
     Installed("config", "./data"),
     {},
     {true, kConfig + "nvx310-upgrader.ini", kData + "nvx310-upgrader-history.jsonl",
      kData + "firmware/"}},
    {"installed, HOME unset or relative: the account's home",
     Installed("", "", "tech"),
     {},
     {true, kConfig + "nvx310-upgrader.ini", kData + "nvx310-upgrader-history.jsonl",
      kData + "firmware/"}},
    {"installed, run by root: root's folders whatever the environment says",
     Root(Installed("/home/tech/.config", "/home/tech/.local/share")),
     {},
     {true, "/root/.config/nvx310-upgrader/nvx310-upgrader.ini",
      "/root/.local/share/nvx310-upgrader/nvx310-upgrader-history.jsonl",
      "/root/.local/share/nvx310-upgrader/firmware/"}},
    {"installed, both files overridden",
     Installed("/xdg/config", "/xdg/data"),
     {"/bench/a.ini", "/net/share/history.jsonl"},
     {true, "/bench/a.ini", "/net/share/history.jsonl", "/xdg/data/nvx310-upgrader/firmware/"}},
    {"installed, settings overridden: the history stays in the data folder",
     Installed(),
     {"/bench/a.ini", ""},
     {true, "/bench/a.ini", kData + "nvx310-upgrader-history.jsonl", kData + "firmware/"}},
    {"portable, history overridden",
     Portable("/opt/nvx/nvx310-upgrader"),
     {"", "/net/h.jsonl"},
     {false, "/opt/nvx/nvx310-upgrader.ini", "/net/h.jsonl", "/opt/nvx/"}},
};

TEST(FileLocations, OneRuleForEveryCopy) {
    for (const LocationCase& c : kCases) {
        const FileLocations got = ResolveFileLocations(c.facts, c.overrides);
        EXPECT_EQ(got.installed, c.expected.installed) << c.name;
        EXPECT_EQ(got.settingsFile, c.expected.settingsFile) << c.name;
        EXPECT_EQ(got.historyFile, c.expected.historyFile) << c.name;
        EXPECT_EQ(got.firmwareDir, c.expected.firmwareDir) << c.name;
    }
}

// The marker decides, nothing else: the same folder is installed once the marker is there.
TEST(FileLocations, TheMarkerBesideTheProgramMakesAnInstalledCopy) {
    TempDir dir;
    const std::string program = dir.File("bin/nvx310-upgrader");
    EXPECT_EQ(InstalledMarkerFor(program), dir.File("bin/../share/nvx310-upgrader/installed"));
    // The test program itself lies in the build tree, which has no marker.
    EXPECT_FALSE(CurrentLocationFacts().installed);
    EXPECT_EQ(ProgramFileLocations().settingsFile, SettingsFilePath());
}

TEST(FileLocations, FirmwareDirFromTheSettings) {
    ConnectionProfile profile;
    EXPECT_EQ(FirmwareDirOf(profile, "/cfg/a.ini", "/data/firmware/"), "/data/firmware/");
    profile.WriteText("FIRMWAREDIR", "/srv/firmware");
    EXPECT_EQ(FirmwareDirOf(profile, "/cfg/a.ini", "/data/firmware/"), "/srv/firmware/");
    profile.WriteText("FIRMWAREDIR", "fw");
    EXPECT_EQ(FirmwareDirOf(profile, "/cfg/a.ini", "/data/firmware/"), "/cfg/fw/");
}

TEST(FileLocations, MakesTheMissingFoldersOfAFile) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeParentFolder(dir.File("a/b/c/file.ini"), &error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(dir.File("a/b/c").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(MakeParentFolder(dir.File("a/b/c/file.ini"), &error)); // there already
    dir.WriteFile("plain", "x");
    EXPECT_FALSE(MakeParentFolder(dir.File("plain/sub/file.ini"), &error));
    EXPECT_NE(error.find("plain"), std::string::npos) << error;
}

} // namespace
