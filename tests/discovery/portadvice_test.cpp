// The ModemManager warning before an upgrade, against the ModemManager stand-in on a private
// bus: given for the AT ports ModemManager uses, and for no other port. The port's whole
// advice adds the adapter's latency timer, from a fake sysfs tree.

#include "discovery/portadvice.h"
#include "privatebus.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

const QString kModem0 = QStringLiteral("/org/freedesktop/ModemManager1/Modem/0");

class ModemManagerWarningTest : public ::testing::Test {
protected:
    QDBusConnection Service() { return m_bus.Connect(QStringLiteral("service")); }

    PrivateBus m_bus;
    TempDir m_dir;
};

TEST_F(ModemManagerWarningTest, WarnsForAnAtPortOfAModemAndNamesTheRemedy) {
    // ttyUSB0 is an AT port, ttyUSB1 a QCDM port, ttyUSB2 belongs to no modem.
    ModemManagerStandIn standIn(Service(), {{kModem0, "EC25", "", {{"ttyUSB1", 4}, {"ttyUSB0", 3}}}});
    TModemLink directory(m_bus.Connect(QStringLiteral("client")), "");

    EXPECT_EQ(ModemManagerWarning("/dev/ttyUSB0", directory),
              "Warning: ModemManager uses /dev/ttyUSB0 (modem EC25) and may send commands to the "
              "device during the upgrade; to make it leave this adapter alone add a udev rule with "
              "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for this adapter, or stop the service: sudo systemctl "
              "stop ModemManager");
    EXPECT_EQ(ModemManagerWarning("/dev/ttyUSB1", directory), "");
    EXPECT_EQ(ModemManagerWarning("/dev/ttyUSB2", directory), "");
}

TEST_F(ModemManagerWarningTest, NamesTheAdaptersIdsFromSysfs) {
    ModemManagerStandIn standIn(Service(), {{kModem0, "EC25", "", {{"ttyUSB0", 3}}}});
    TModemLink directory(m_bus.Connect(QStringLiteral("client")), "");
    ASSERT_TRUE(directory.Initialize()) << directory.LastErrorText();

    namespace fs = std::filesystem;
    const fs::path usb = fs::path(m_dir.Path()) / "sys/devices/usb1/1-1";
    fs::create_directories(usb / "1-1:1.0/ttyUSB0");
    fs::create_directories(fs::path(m_dir.Path()) / "sys/class/tty/ttyUSB0");
    fs::create_directory_symlink(usb / "1-1:1.0/ttyUSB0", fs::path(m_dir.Path()) / "sys/class/tty/ttyUSB0/device");
    m_dir.WriteFile("sys/devices/usb1/1-1/idVendor", "2c7c\n");
    m_dir.WriteFile("sys/devices/usb1/1-1/idProduct", "0125\n");

    const std::string warning = ModemManagerWarning("/dev/ttyUSB0", directory.Lines(), m_dir.File("sys"));
    EXPECT_NE(warning.find("ATTRS{idVendor}==\"2c7c\", ATTRS{idProduct}==\"0125\", "
                           "ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
              std::string::npos)
        << warning;
}

// An FTDI adapter at the kernel's default timer, used by ModemManager: one line for each.
TEST_F(ModemManagerWarningTest, PortAdviceAddsTheLatencyTimerAsALineOfItsOwn) {
    namespace fs = std::filesystem;
    const fs::path port = fs::path(m_dir.Path()) / "sys/devices/usb1/1-1/1-1:1.0/ttyUSB0";
    fs::create_directories(port);
    fs::create_directories(fs::path(m_dir.Path()) / "sys/class/tty/ttyUSB0");
    fs::create_directory_symlink(port, fs::path(m_dir.Path()) / "sys/class/tty/ttyUSB0/device");
    m_dir.WriteFile("sys/devices/usb1/1-1/idVendor", "0403\n");
    m_dir.WriteFile("sys/devices/usb1/1-1/idProduct", "6001\n");
    m_dir.WriteFile("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0/latency_timer", "16\n");
    const std::string latency =
        "Slow adapter: its latency timer is 16 ms, and every block of the upload waits for it "
        "(about 3 % slower at 19200 bit/s); a udev rule sets it to 1 ms, see the README's "
        "Station section";

    {
        // Without ModemManager the timer is all there is to say.
        TModemLink directory(m_bus.Connect(QStringLiteral("alone")), "");
        EXPECT_EQ(PortAdvice("/dev/ttyUSB0", directory, m_dir.File("sys")), latency);
    }
    ModemManagerStandIn standIn(Service(), {{kModem0, "EC25", "", {{"ttyUSB0", 3}}}});
    TModemLink directory(m_bus.Connect(QStringLiteral("client")), "");
    const std::string advice = PortAdvice("/dev/ttyUSB0", directory, m_dir.File("sys"));
    const auto lineEnd = advice.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << advice;
    EXPECT_EQ(advice.substr(0, lineEnd),
              ModemManagerWarning("/dev/ttyUSB0", directory.Lines(), m_dir.File("sys")));
    EXPECT_NE(advice.find("ATTRS{idVendor}==\"0403\""), std::string::npos) << advice;
    EXPECT_EQ(advice.substr(lineEnd + 1), latency);
    // A port of another machine has no adapter here.
    EXPECT_EQ(PortAdvice("rfc2217://bench:2217", directory, m_dir.File("sys")), "");
}

TEST_F(ModemManagerWarningTest, SaysNothingWithoutModemManager) {
    TModemLink directory(m_bus.Connect(QStringLiteral("client")), "");
    EXPECT_EQ(ModemManagerWarning("/dev/ttyUSB0", directory), "");
    EXPECT_EQ(ModemManagerWarning("", directory), "");
    EXPECT_EQ(PortAdvice("/dev/ttyUSB0", directory, m_dir.File("sys")), "");
}

} // namespace
