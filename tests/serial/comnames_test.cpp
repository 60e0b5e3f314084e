// COM names: the fixed rule, and the owner's resolver winning over it.

#include <gtest/gtest.h>

#include "serial/comnames.h"
#include "serial/comport.h"
#include "support/pty.h"

namespace {

struct RuleCase {
    int Number;
    const char* Device; // "" when the rule gives none
};

class DefaultRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DefaultRuleTest, NumberAndDeviceMapBothWays) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(DefaultComDevice(c.Number), c.Device);
    if (std::string(c.Device).empty())
        return;
    EXPECT_EQ(DefaultComNumber(c.Device), c.Number);
    TScComPort port; // without a resolver only the rule applies
    port.SetComNumber(c.Number);
    EXPECT_EQ(port.DevicePath(), c.Device);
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

TEST(DeviceResolver, AMappedDeviceWinsAndAnUnmappedNumberFallsToTheRule) {
    TScComPort port;
    port.SetDeviceResolver([](int n) { return n == 3 ? std::string("/dev/serial/by-id/usb-x") : std::string(); });
    port.SetComNumber(3);
    EXPECT_EQ(port.DevicePath(), "/dev/serial/by-id/usb-x");
    port.SetComNumber(4);
    EXPECT_EQ(port.DevicePath(), "/dev/ttyS3");
    port.SetComNumber(0);
    EXPECT_EQ(port.DevicePath(), "") << "port 0 is never resolved";
}

} // namespace
