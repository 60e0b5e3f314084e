// COM names: the settings file's COMn= lines and the fixed rule.

#include <gtest/gtest.h>

#include "serial/comnames.h"
#include "support/pty.h"

namespace {

struct RuleCase {
    int Number;
    const char* Device; // "" when the rule gives none
};

class DefaultRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DefaultRuleTest, NumberAndDeviceMapBothWays) {
    const RuleCase& c = GetParam();
    const auto device = ResolveComName(c.Number, "/nonexistent/settings.ini");
    if (std::string(c.Device).empty()) {
        EXPECT_FALSE(device.has_value()) << *device;
        return;
    }
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(*device, c.Device);
    EXPECT_EQ(DefaultComNumber(c.Device), c.Number);
}

INSTANTIATE_TEST_SUITE_P(Rule, DefaultRuleTest,
                         ::testing::Values(RuleCase{1, "/dev/ttyS0"}, RuleCase{32, "/dev/ttyS31"},
                                           RuleCase{33, "/dev/ttyUSB0"}, RuleCase{40, "/dev/ttyUSB7"},
                                           RuleCase{64, "/dev/ttyUSB31"}, RuleCase{65, "/dev/ttyACM0"},
                                           RuleCase{96, "/dev/ttyACM31"}, RuleCase{97, ""}, RuleCase{0, ""},
                                           RuleCase{-3, ""}));

TEST(DefaultComNumber, DevicesOutsideTheRuleHaveNone) {
    for (const char* device : {"/dev/ttyS32", "/dev/ttyUSB32", "/dev/ttyACM99", "/dev/ttyAMA0", "/dev/pts/3",
                               "/dev/ttyS", "/dev/ttyS01", "/dev/ttyUSBx", "ttyS0", "/dev/ttyS0/", ""})
        EXPECT_EQ(DefaultComNumber(device), 0) << device;
}

TEST(MappedComPorts, SettingsLinesNameDevicesAndWinOverTheRule) {
    TempDir dir;
    dir.WriteFile("s.ini", "COMPORT=3\r\n"
                           "com3=/dev/ttyUSB4\r\n"          // any case
                           "COM3=/dev/ttyUSB9\r\n"          // the first line of a number wins
                           "COM7=/dev/pts/12\n"
                           "COM0=/dev/ttyS5\r\n"            // n < 1
                           "COM8=ttyS5\r\n"                 // not an absolute path
                           "COM9=\r\n"                      // empty
                           "COMX=/dev/ttyS6\r\n"            // not a number
                           "COM 2=/dev/ttyS7\r\n"           // not COMn
                           "BAUDRATE=19200\r\n");
    const auto mapped = MappedComPorts(dir.File("s.ini"));
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].Number, 3);
    EXPECT_EQ(mapped[0].Device, "/dev/ttyUSB4");
    EXPECT_EQ(mapped[1].Number, 7);
    EXPECT_EQ(mapped[1].Device, "/dev/pts/12");

    EXPECT_EQ(ResolveComName(3, dir.File("s.ini")), "/dev/ttyUSB4");
    EXPECT_EQ(ResolveComName(7, dir.File("s.ini")), "/dev/pts/12");
    EXPECT_EQ(ResolveComName(8, dir.File("s.ini")), "/dev/ttyS7") << "invalid lines leave the rule";
    EXPECT_FALSE(ResolveComName(0, dir.File("s.ini")).has_value());
}

TEST(MappedComPorts, NumbersBeyondTheRuleCanBeMapped) {
    TempDir dir;
    dir.WriteFile("s.ini", "COM200=/dev/ttyAMA0\r\n");
    EXPECT_EQ(ResolveComName(200, dir.File("s.ini")), "/dev/ttyAMA0");
    EXPECT_TRUE(MappedComPorts(dir.File("missing.ini")).empty());
}

} // namespace
