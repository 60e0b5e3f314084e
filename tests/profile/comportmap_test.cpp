// The settings file's COMn= lines, one range COM1..COM999, and the resolver handed to ports.

#include "profile/comportmap.h"

#include <gtest/gtest.h>

#include "profile/connectionprofile.h"
#include "support/pty.h"

namespace {

TEST(ComPortMap, SettingsLinesNameDevicesFirstLineWins) {
    ConnectionProfile profile;
    profile.SetText("COMPORT=3\r\n"
                    "com3=/dev/ttyUSB4\r\n" // any case
                    "COM3=/dev/ttyUSB9\r\n" // the first line of a number wins
                    "COM7=/dev/pts/12\n"
                    "COM20=rfc2217://bench3:7001\r\n" // a port served over the network
                    "COM21=telnet://bench3:7002\r\n"  // no scheme the port knows
                    "COM0=/dev/ttyS5\r\n"             // below the range
                    "COM8=ttyS5\r\n"                  // not an absolute path
                    "COM9=\r\n"                       // empty
                    "COMX=/dev/ttyS6\r\n"             // not a number
                    "COM 2=/dev/ttyS7\r\n"            // not COMn
                    "BAUDRATE=19200\r\n");
    const ComPortMap map(profile);
    ASSERT_EQ(map.Mappings().size(), 3u);
    EXPECT_EQ(map.Mappings()[0].Number, 3);
    EXPECT_EQ(map.Mappings()[0].Device, "/dev/ttyUSB4");
    EXPECT_EQ(map.Mappings()[1].Number, 7);
    EXPECT_EQ(map.DeviceOf(7), "/dev/pts/12");
    EXPECT_EQ(map.DeviceOf(20), "rfc2217://bench3:7001");
    EXPECT_EQ(map.DeviceOf(21), "");
    EXPECT_EQ(map.DeviceOf(8), "") << "an invalid line leaves the number to the fixed rule";
}

TEST(ComPortMap, OnlyCom1ToCom999) {
    struct Case {
        const char* Name;
        int Number;
    };
    for (Case c : {Case{"COM1", 1}, Case{"com999", 999}, Case{"COM0999", 999}, Case{"COM1000", 0},
                   Case{"COM1234", 0}, Case{"COM12345", 0}, Case{"COM0", 0}, Case{"COM-1", 0},
                   Case{"COM", 0}, Case{"COM99999999999999999999", 0}})
        EXPECT_EQ(ComNumberOfName(c.Name), c.Number) << c.Name;

    // A line the dialog could not keep is not a mapping: COM12345 must never open COM1234's device.
    ConnectionProfile profile;
    profile.SetText("COM12345=/dev/pts/1\r\nCOM1234=/dev/pts/2\r\nCOM999=/dev/pts/3\r\n");
    const ComPortMap map(profile);
    ASSERT_EQ(map.Mappings().size(), 1u);
    EXPECT_EQ(map.Mappings()[0].Number, 999);
    EXPECT_EQ(map.DeviceOf(1234), "");
}

TEST(ComPortMap, TheResolverReadsTheFileAtEachCall) {
    TempDir dir;
    const auto resolve = SettingsFileResolver(dir.File("s.ini"));
    EXPECT_EQ(resolve(200), "") << "no file yet";
    dir.WriteFile("s.ini", "\xEF\xBB\xBF" "COM200=/dev/ttyAMA0\r\n");
    EXPECT_EQ(resolve(200), "/dev/ttyAMA0");
    EXPECT_EQ(resolve(201), "");
    EXPECT_TRUE(ComPortMap::FromFile(dir.File("missing.ini")).Mappings().empty());
}

} // namespace
