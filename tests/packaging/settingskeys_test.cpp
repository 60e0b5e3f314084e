// The settings file's keys are one table (profile/settingskeys.h): every key a source reads or
// writes is in it, so a key added without its row would be told to every station as unknown;
// and the station's shipped settings, the README's Station section and the unit say the same.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "profile/generations.h"
#include "profile/settingskeys.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

bool Known(const std::string& key) {
    // A family's stem ("SLOT:") stands for its keys.
    return IsKnownSettingsKey(key) || IsKnownSettingsKey(key + "x") || IsKnownSettingsKey(key + "7");
}

// The keys the station's settings file names, set or commented out: "#WATCH=..." gives WATCH,
// "#SLOT:pci-...=Bay 3" gives SLOT:.
std::set<std::string> StationIniKeys() {
    static const std::regex key(R"((?:^|\n)#?([A-Z][A-Z_]*:?)[^=\s]*=)");
    return Matches(ReadAll(fs::path(NVX_SOURCE_DIR) / "packaging/station.ini"), key);
}

// The README's section of the station, up to the next section.
std::string StationSection() {
    const std::string readme = ReadAll(fs::path(NVX_SOURCE_DIR) / "README.md");
    const std::size_t start = readme.find("\n## Station\n");
    EXPECT_NE(start, std::string::npos);
    return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

TEST(StationSettingsKeys, EveryKeyTheSourcesReadOrWriteIsInTheTable) {
    // ReadText("FWV"), ReadInt("PARITY", 0), WriteText("TYPE", ...), SettingsPathOf(file,
    // "ONEND"), and the named keys: kPlaceKey = "WINDOWPLACE", kKeyPrefix = "SLOT:".
    static const std::regex read(R"re((?:ReadText|ReadInt|WriteText)\(\s*"([A-Za-z_:]+)")re");
    static const std::regex path(R"re(SettingsPathOf\([^,()]+,\s*"([A-Za-z_:]+)"\))re");
    static const std::regex named(R"re(\bk\w*(?:Key|Prefix)\w*\s*=\s*"([A-Z_:]+)")re");
    std::set<std::string> keys;
    for (const char* layer : {"profile", "serial", "history", "upgrade", "discovery", "bench",
                              "session", "station", "batch", "setup", "app"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(NVX_SOURCE_DIR) / layer)) {
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h")
                continue;
            const std::string text = ReadAll(entry.path());
            for (const std::regex* pattern : {&read, &path, &named})
                for (const std::string& key : Matches(text, *pattern))
                    keys.insert(key);
        }
    }
    for (const std::string& key : keys)
        EXPECT_TRUE(Known(key)) << key << " is read or written but is not in KnownSettingsKeys()";
    EXPECT_GE(keys.size(), 15u);
}

// The shipped settings name only known keys, and every key the README's Station section
// gives a station; the device type's comment follows the generations' table.
TEST(StationSettingsKeys, TheShippedSettingsNameEveryKeyOfTheStation) {
    const std::set<std::string> shipped = StationIniKeys();
    for (const std::string& key : shipped)
        EXPECT_TRUE(Known(key)) << key;
    // `METRICS=...`, `SLOT:<link>=Bay 3`; not `ProtectHome=yes`.
    static const std::regex documented(R"(`([A-Z][A-Z_]*(?::|(?==))))");
    const std::set<std::string> readme = Matches(StationSection(), documented);
    EXPECT_GE(readme.size(), 9u);
    for (const std::string& key : readme)
        EXPECT_TRUE(shipped.count(key)) << key << " is in the README's Station section, not in "
                                           "packaging/station.ini";
    for (const char* key : {"DEVICETYPE", "FWV", "WATCH", "FIRMWAREDIR", "FIRMWAREKEYS",
                            "ONSTART", "ONEND", "METRICS", "STATION", "STOPAFTER", "SLOT:"})
        EXPECT_TRUE(shipped.count(key)) << key;
    const std::string ini = ReadAll(fs::path(NVX_SOURCE_DIR) / "packaging/station.ini");
    for (const DeviceGeneration& g : kDeviceGenerations)
        EXPECT_NE(ini.find(std::to_string(g.settingsValue) + " for " + std::string(g.name)),
                  std::string::npos)
            << g.name;
}

// The README says what the unit runs.
TEST(StationSettingsKeys, TheReadmeNamesTheUnitsCommandLine) {
    const std::string unit = ReadAll(fs::path(NVX_SOURCE_DIR) / "packaging/nvx310-station.service");
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(unit, exec,
                                  std::regex(R"(\nExecStart=/usr/bin/nvx310-upgrader ([^\\\n]*?) *\\)")));
    EXPECT_NE(StationSection().find("`" + exec[1].str() + "`"), std::string::npos) << exec[1];
}

} // namespace
