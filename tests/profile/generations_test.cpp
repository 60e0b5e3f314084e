#include "profile/generations.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "profile/connectionprofile.h"
#include "support/generationtable.h"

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
    std::string text;
    std::string upgraderName;  // the generation --type TEXT names; "" for none
    std::string simulatorName; // the generation the simulator's --type TEXT names; "" for none
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

// The row a text names, looked up as a reader of the table would by hand: the upgrader's
// token without regard to ASCII case, the simulator's exactly.
TokenCase Expected(const std::string& text) {
    TokenCase c{text, "", ""};
    for (const DeviceGeneration& g : kDeviceGenerations) {
        if (!text.empty() && Upper(text) == Upper(g.token))
            c.upgraderName = g.name;
        if (text == g.simulatorToken)
            c.simulatorName = g.name;
    }
    return c;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Every row's tokens as typed in any case, and what is near them but no token: with a blank,
// cut short, with a leading zero, and the next token no row has yet.
std::vector<TokenCase> TokenCases() {
    std::vector<TokenCase> cases;
    for (const DeviceGeneration& g : kDeviceGenerations) {
        const std::string token(g.token);
        std::string mixed = Lower(token);
        for (std::size_t i = 0; i < mixed.size(); i += 2)
            mixed[i] = Upper(mixed.substr(i, 1))[0];
        for (const std::string& text : {token, Lower(token), mixed, token + " ", " " + token,
                                        token.substr(0, token.size() - 1),
                                        std::string(g.simulatorToken),
                                        "0" + std::string(g.simulatorToken),
                                        std::string(g.simulatorToken) + " "})
            cases.push_back(Expected(text));
    }
    for (const std::string& text : {std::string(), UpgraderTokenNoRowHas(), SimulatorTokenNoRowHas()})
        cases.push_back(Expected(text));
    return cases;
}

class GenerationTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(GenerationTokens, NameTheirRowOrNone) {
    const TokenCase& c = GetParam();
    const std::optional<DeviceGeneration> upgrader = GenerationOfToken(c.text);
    const std::optional<DeviceGeneration> simulator = GenerationOfSimulatorToken(c.text);
    EXPECT_EQ(upgrader ? std::string(upgrader->name) : "", c.upgraderName) << c.text;
    EXPECT_EQ(simulator ? std::string(simulator->name) : "", c.simulatorName) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Tokens, GenerationTokens, ::testing::ValuesIn(TokenCases()));

// The cases' expectations are only as good as the cases: each row is named by its tokens,
// and the texts that are no token are refused by both.
TEST(Generations, TheTokenCasesNameEveryRowAndRefuseTheRest) {
    std::set<std::string> upgraderNames, simulatorNames;
    std::size_t refused = 0;
    for (const TokenCase& c : TokenCases()) {
        upgraderNames.insert(c.upgraderName);
        simulatorNames.insert(c.simulatorName);
        refused += c.upgraderName.empty() && c.simulatorName.empty();
    }
    EXPECT_EQ(upgraderNames.size(), kDeviceGenerations.size() + 1);
    EXPECT_EQ(simulatorNames.size(), kDeviceGenerations.size() + 1);
    EXPECT_GE(refused, 3 * kDeviceGenerations.size() + 3);
    EXPECT_FALSE(GenerationOfToken(UpgraderTokenNoRowHas()));
    EXPECT_FALSE(GenerationOfSimulatorToken(SimulatorTokenNoRowHas()));
}

struct ProfileCase {
    std::string text;
    std::string name;
};

void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

// Each row's value names it (the first DEVICETYPE line counts, whatever its case); anything
// else is the default generation.
std::vector<ProfileCase> ProfileCases() {
    const std::string fallback(DefaultGeneration().name);
    std::vector<ProfileCase> cases;
    for (const DeviceGeneration& g : kDeviceGenerations) {
        const std::string value = std::to_string(g.settingsValue);
        const DeviceGeneration& other =
            g == kDeviceGenerations.front() ? kDeviceGenerations.back() : kDeviceGenerations.front();
        cases.push_back({"DEVICETYPE=" + value, std::string(g.name)});
        cases.push_back({"devicetype=" + value + "\nDEVICETYPE=" +
                             std::to_string(other.settingsValue),
                         std::string(g.name)});
        cases.push_back({"DEVICETYPE= " + value, fallback});
        cases.push_back({"DEVICETYPE=" + value + "x", fallback});
    }
    for (const std::string& text :
         {std::string(), std::string("DEVICETYPE="),
          "DEVICETYPE=" + std::to_string(SettingsValueNoRowHas()), std::string("DEVICETYPE=-1"),
          std::string("DEVICETYPE=abc"), std::string("DEVICETYPE=99999999999")})
        cases.push_back({text, fallback});
    return cases;
}

class GenerationOfProfile : public ::testing::TestWithParam<ProfileCase> {};

// Only a value a row has names that row; everything else is the default generation.
TEST_P(GenerationOfProfile, ReadsDeviceType) {
    ConnectionProfile profile;
    profile.SetText(GetParam().text);
    EXPECT_EQ(GenerationOf(profile).name, GetParam().name) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(DeviceType, GenerationOfProfile, ::testing::ValuesIn(ProfileCases()));

} // namespace
