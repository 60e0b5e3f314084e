#include "profile/generations.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "profile/connectionprofile.h"

namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Every key finds exactly one row: a row copied for a new generation and left half edited
// would make two generations one in the settings file, on the command line or on the wire.
TEST(Generations, EveryKeyTellsTheRowsApart) {
    std::set<std::string_view> names, simulatorTokens, switches;
    std::set<std::string> tokens;
    std::set<int> values;
    for (const DeviceGeneration& g : kDeviceGenerations) {
        EXPECT_TRUE(names.insert(g.name).second) << g.name;
        EXPECT_TRUE(values.insert(g.settingsValue).second) << g.name;
        EXPECT_TRUE(tokens.insert(Upper(g.token)).second) << g.name;
        EXPECT_TRUE(simulatorTokens.insert(g.simulatorToken).second) << g.name;
        EXPECT_TRUE(switches.insert(g.modeSwitch).second) << g.name;
        // The device recognises its switch in a window of three bytes.
        EXPECT_EQ(g.modeSwitch.size(), 3u) << g.name;
        // -1 is what the connection dialog stores when no generation is selected.
        EXPECT_GE(g.settingsValue, 0) << g.name;
        EXPECT_EQ(GenerationOfSettingsValue(g.settingsValue), g);
        EXPECT_EQ(GenerationOfToken(g.token), g);
        EXPECT_EQ(GenerationOfSimulatorToken(g.simulatorToken), g);
        EXPECT_EQ(kDeviceGenerations[static_cast<std::size_t>(GenerationIndexOf(g.settingsValue))],
                  g);
    }
    EXPECT_TRUE(GenerationOfSettingsValue(DefaultGeneration().settingsValue));
}

struct TokenCase {
    const char* text;
    const char* upgraderName;  // the generation --type TEXT names; "" for none
    const char* simulatorName; // the generation the simulator's --type TEXT names; "" for none
};

class GenerationTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(GenerationTokens, NameTheirRowOrNone) {
    const TokenCase& c = GetParam();
    const std::optional<DeviceGeneration> upgrader = GenerationOfToken(c.text);
    const std::optional<DeviceGeneration> simulator = GenerationOfSimulatorToken(c.text);
    EXPECT_EQ(upgrader ? std::string(upgrader->name) : "", c.upgraderName) << c.text;
    EXPECT_EQ(simulator ? std::string(simulator->name) : "", c.simulatorName) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, GenerationTokens,
    ::testing::Values(TokenCase{"II", "NVX-310 II", ""}, TokenCase{"ii", "NVX-310 II", ""},
                      TokenCase{"III", "NVX-310 III", ""}, TokenCase{"iIi", "NVX-310 III", ""},
                      TokenCase{"2", "", "NVX-310 II"}, TokenCase{"3", "", "NVX-310 III"},
                      TokenCase{"I", "", ""}, TokenCase{"IIII", "", ""}, TokenCase{"IV", "", ""},
                      TokenCase{"", "", ""}, TokenCase{"II ", "", ""}, TokenCase{"02", "", ""}));

struct ProfileCase {
    const char* text;
    const char* name;
};

class GenerationOfProfile : public ::testing::TestWithParam<ProfileCase> {};

// Only a value a row has names that row; everything else is the default, a type III device.
TEST_P(GenerationOfProfile, ReadsDeviceType) {
    ConnectionProfile profile;
    profile.SetText(GetParam().text);
    EXPECT_EQ(GenerationOf(profile).name, GetParam().name) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(DeviceType, GenerationOfProfile,
                         ::testing::Values(ProfileCase{"DEVICETYPE=0", "NVX-310 II"},
                                           ProfileCase{"devicetype=0\nDEVICETYPE=1", "NVX-310 II"},
                                           ProfileCase{"DEVICETYPE=1", "NVX-310 III"},
                                           ProfileCase{"", "NVX-310 III"},
                                           ProfileCase{"DEVICETYPE=", "NVX-310 III"},
                                           ProfileCase{"DEVICETYPE=2", "NVX-310 III"},
                                           ProfileCase{"DEVICETYPE=-1", "NVX-310 III"},
                                           ProfileCase{"DEVICETYPE=abc", "NVX-310 III"},
                                           ProfileCase{"DEVICETYPE= 0", "NVX-310 III"}));

} // namespace
