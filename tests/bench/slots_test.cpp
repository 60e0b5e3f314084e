// Slots: the short names of by-path links, the names a technician gives, and their order.

#include "bench/slots.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/pty.h"

namespace {

TEST(Slots, DefaultNamesOfLinks) {
    struct Case {
        const char* link;
        const char* slot;
    };
    const Case cases[] = {
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0", "1.3"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "2"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usbv2-0:1.4.2:1.0-port0", "1.4.2"},
        // a cdc-acm device has no -port part
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0", "1.2"},
        // the second and third port of a multi-port adapter in one socket
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.1-port0", "1.3 if1"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port2", "1.3 port2"},
        {"/dev/serial/by-path/platform-3f980000.usb-usb-0:1.2:1.0-port0", "1.2"},
        // anything else is named by itself
        {"/dev/serial/by-id/usb-FTDI_FT232R_A10K3XYZ-if00-port0",
         "usb-FTDI_FT232R_A10K3XYZ-if00-port0"},
        {"/dev/serial/by-path/pci-0000:00:1f.0-platform-serial8250-port0",
         "pci-0000:00:1f.0-platform-serial8250-port0"},
        {"bench-a", "bench-a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultSlotName(c.link), c.slot) << c.link;
}

// A link's name comes from outside: numbers no USB socket has, however many digits, make a
// link named by itself and listed after the USB positions, never a crash of the bench.
TEST(Slots, ALinkBeyondEveryUsbBoundIsNamedByItself) {
    const std::string longRun(40, '9');
    const std::string bad[] = {
        "x-usb-0:99999999999:1.0",
        "pci-0000:00:14.0-usb-0:1." + longRun + ":1.0-port0",
        "pci-0000:00:14.0-usb-0:1.3:1." + longRun + "-port0",
        "pci-0000:00:14.0-usb-0:1.3:1.0-port" + longRun,
        "pci-0000:00:14.0-usb-0:1.3:1.0-port2147483648",
        "pci-0000:00:14.0-usb-0:256:1.0-port0",           // a hub has at most 255 ports
        "pci-0000:00:14.0-usb-0:1.1.1.1.1.1.1.1:1.0-port0", // deeper than USB goes
        "x-usb-0:" + std::string(300, '1') + ":1.0",         // longer than a file name
    };
    const SlotNames names;
    const std::string usbLink = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0";
    for (const std::string& name : bad) {
        const std::string link = "/dev/serial/by-path/" + name;
        EXPECT_EQ(DefaultSlotName(link), name);
        EXPECT_EQ(names.NameOf(link), name);
        EXPECT_TRUE(names.Before(usbLink, link)) << name;
        EXPECT_FALSE(names.Before(link, usbLink)) << name;
    }
    // The bounds themselves are still sockets; a run of digits in the bus number is not read.
    EXPECT_EQ(DefaultSlotName("pci-0000:00:14.0-usb-0:255.1.1.1.1.1.1:1.255-port255"),
              "255.1.1.1.1.1.1 if255 port255");
    EXPECT_EQ(DefaultSlotName("x-usb-99999999999:1.3:1.0"), "1.3");
}

// Two USB controllers may each have a socket 1.3: the second one's name says which it is.
// The controllers come from sysfs, here a small tree of its own.
TEST(Slots, TheSameSocketOnAnotherControllerIsNamedApart) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path sys = dir.File("sys");
    const auto hub = [&](const std::string& controllerPath, const std::string& subsystem,
                         const std::string& name) {
        fs::create_directories(sys / "bus" / subsystem);
        fs::create_directories(sys / controllerPath / name);
        if (!fs::exists(sys / controllerPath / "subsystem"))
            fs::create_directory_symlink(sys / "bus" / subsystem,
                                         sys / controllerPath / "subsystem");
        fs::create_directories(sys / "bus/usb/devices");
        fs::create_directory_symlink(sys / controllerPath / name, sys / "bus/usb/devices" / name);
    };
    hub("devices/pci0000:00/0000:00:1d.0", "pci", "usb1");
    hub("devices/pci0000:00/0000:00:14.0", "pci", "usb2");
    hub("devices/pci0000:00/0000:00:14.0", "pci", "usb3"); // its USB 3 root hub
    hub("devices/platform/3f980000.usb", "platform", "usb4");
    fs::create_directories(sys / "devices/pci0000:00/0000:00:14.0/usb2/2-1"); // not a root hub
    fs::create_directory_symlink(sys / "devices/pci0000:00/0000:00:14.0/usb2/2-1",
                                 sys / "bus/usb/devices/2-1");
    const std::vector<std::string> controllers = UsbControllers(sys.string());
    EXPECT_EQ(controllers, (std::vector<std::string>{"pci-0000:00:14.0", "pci-0000:00:1d.0",
                                                     "platform-3f980000.usb"}));
    EXPECT_TRUE(UsbControllers(dir.File("no-sys")).empty());

    struct Case {
        const char* link;
        const char* slot;
    };
    const Case cases[] = {
        {"pci-0000:00:14.0-usb-0:1.3:1.0-port0", "1.3"},
        {"pci-0000:00:1d.0-usb-0:1.3:1.0-port0", "1.3 @00:1d.0"},
        {"pci-0000:00:1d.0-usb-0:1.3:1.1-port0", "1.3 if1 @00:1d.0"},
        {"platform-3f980000.usb-usb-0:1.3:1.0-port0", "1.3 @3f980000.usb"},
        // a controller the machine does not list (gone, or another machine's link)
        {"pci-0000:05:00.0-usb-0:1.3:1.0-port0", "1.3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultSlotName(c.link, controllers), c.slot) << c.link;
    // One controller: never qualified.
    EXPECT_EQ(DefaultSlotName("pci-0000:00:1d.0-usb-0:1.3:1.0-port0", {"pci-0000:00:1d.0"}), "1.3");
    EXPECT_EQ(SlotNames::FromFile(dir.File("missing.ini"), controllers)
                  .NameOf("/dev/serial/by-path/pci-0000:00:1d.0-usb-0:2:1.0-port0"),
              "2 @00:1d.0");
}

TEST(Slots, GivenNamesComeFirstInTheFileOrderThenByUsbPosition) {
    TempDir dir;
    const std::string settings = dir.File("settings.ini");
    dir.WriteFile("settings.ini",
                  "COM7=/dev/ttyUSB0\r\n"
                  "SLOT:pci-0000:00:14.0-usb-0:1.10:1.0-port0=Bay 1\r\n"
                  "slot:pci-0000:00:14.0-usb-0:1.2:1.0-port0=Bay 2\r\n"
                  "SLOT:pci-0000:00:14.0-usb-0:1.2:1.0-port0=a second name is ignored\r\n"
                  "SLOT:pci-0000:00:14.0-usb-0:1.5:1.0-port0=   \r\n");
    const SlotNames names = SlotNames::FromFile(settings, {});
    const std::string folder = "/dev/serial/by-path/";
    std::vector<std::string> links = {
        folder + "pci-0000:00:14.0-usb-0:1.9:1.0-port0",
        folder + "pci-0000:00:14.0-usb-0:1.2:1.0-port0",
        folder + "pci-0000:00:14.0-usb-0:1.5:1.0-port0",
        folder + "some-other-link",
        folder + "pci-0000:00:14.0-usb-0:1.10:1.0-port0",
        folder + "pci-0000:00:14.0-usb-0:1.3.1:1.0-port0",
    };
    std::sort(links.begin(), links.end(),
              [&](const std::string& a, const std::string& b) { return names.Before(a, b); });
    std::vector<std::string> shown;
    for (const std::string& link : links)
        shown.push_back(names.NameOf(link));
    EXPECT_EQ(shown, (std::vector<std::string>{"Bay 1", "Bay 2", "1.3.1", "1.5", "1.9",
                                               "some-other-link"}));
}

TEST(Slots, ANameGivenIsKeptInTheSettingsFileAsOneLine) {
    TempDir dir;
    const std::string settings = dir.File("settings.ini");
    dir.WriteFile("settings.ini", "COM7=/dev/ttyUSB0\r\n");
    const std::string link = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0";
    SlotNames::Save(settings, link, "  Bay\r\n3\x01  ");
    EXPECT_EQ(SlotNames::FromFile(settings, {}).NameOf(link), "Bay3");
    EXPECT_EQ(dir.ReadFile("settings.ini"),
              "COM7=/dev/ttyUSB0\r\nSLOT:pci-0000:00:14.0-usb-0:1.3:1.0-port0=Bay3\r\n");
    SlotNames::Save(settings, link, std::string(60, 'x'));
    EXPECT_EQ(SlotNames::FromFile(settings, {}).NameOf(link),
              std::string(SlotNames::kMaxNameLength, 'x'));
    SlotNames::Save(settings, link, "");
    EXPECT_EQ(SlotNames::FromFile(settings, {}).NameOf(link), "1.3");
    EXPECT_TRUE(SlotNames::FromFile(dir.File("missing.ini")).Given().empty());
}

} // namespace
