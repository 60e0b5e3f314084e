// Port discovery on a fake sysfs tree and /dev: naming, filtering, order, tool-tip details
// and the settings file's mapped ports. No device is ever opened.

#include "discovery/portdiscovery.h"
#include "support/pty.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const std::vector<PortListEntry>& list) {
    std::vector<std::string> names;
    for (const PortListEntry& entry : list)
        names.push_back(entry.Name);
    return names;
}

std::string DetailsOf(const std::vector<PortListEntry>& list, const std::string& name) {
    for (const PortListEntry& entry : list)
        if (entry.Name == name)
            return entry.Details;
    return "<not listed>";
}

// A sysfs tree laid out as the kernel does: /sys/class/tty/<name> leads to the tty's
// directory below its device, whose "device" link points back at that device; a device
// bound to a driver has a "driver" link.
class FakeSystem {
public:
    FakeSystem() {
        fs::create_directories(Sys() / "class" / "tty");
        fs::create_directories(Sys() / "bus" / "drivers" / "somedriver");
        fs::create_directories(Dev());
    }

    fs::path Sys() const { return fs::path(m_dir.Path()) / "sys"; }
    fs::path Dev() const { return fs::path(m_dir.Path()) / "dev"; }

    struct Tty {
        std::string Name;
        std::string DeviceDir;        // below sys/devices; empty: a virtual terminal
        bool Driver = true;
        std::optional<int> Type = {}; // serial-core ports have one
        bool Node = true;             // /dev/<name> exists
    };

    void Add(const Tty& tty) {
        fs::path ttyDir = Sys() / "devices" / "virtual" / "tty" / tty.Name;
        if (!tty.DeviceDir.empty()) {
            const fs::path device = Sys() / "devices" / tty.DeviceDir;
            fs::create_directories(device);
            if (tty.Driver && !fs::exists(device / "driver"))
                fs::create_directory_symlink(Sys() / "bus" / "drivers" / "somedriver", device / "driver");
            ttyDir = device / "tty" / tty.Name;
            fs::create_directories(ttyDir);
            fs::create_directory_symlink(device, ttyDir / "device");
        }
        fs::create_directories(ttyDir);
        if (tty.Type)
            Write(ttyDir / "type", std::to_string(*tty.Type) + "\n");
        fs::create_directory_symlink(ttyDir, Sys() / "class" / "tty" / tty.Name);
        if (tty.Node)
            Write(Dev() / tty.Name, "");
    }

    // A USB device directory (below sys/devices) with the attributes given; empty ones are
    // left out as sysfs does.
    void AddUsbDevice(const std::string& dir, const std::string& product, const std::string& maker,
                      const std::string& serial) {
        const fs::path device = Sys() / "devices" / dir;
        fs::create_directories(device);
        Write(device / "idVendor", "0403\n");
        const std::pair<const char*, const std::string*> attributes[] = {
            {"product", &product}, {"manufacturer", &maker}, {"serial", &serial}};
        for (const auto& [file, value] : attributes)
            if (!value->empty())
                Write(device / file, *value + "\n");
    }

    // `text` with each %T replaced by the test's directory.
    std::string Expand(std::string text) const {
        for (std::size_t at; (at = text.find("%T")) != std::string::npos;)
            text.replace(at, 2, m_dir.Path());
        return text;
    }

    void WriteSettings(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines)
            text += Expand(line) + "\r\n";
        m_dir.WriteFile("nvx.ini", text);
    }

    std::vector<PortListEntry> List() const {
        DiscoverySources sources;
        sources.SysfsRoot = Sys().string();
        sources.DevRoot = Dev().string();
        sources.SettingsFile = m_dir.File("nvx.ini");
        std::vector<PortListEntry> list{{"stale", "left from before"}};
        ListSerialPortsFrom(sources, list);
        return list;
    }

    std::string MissingAdvice(const std::string& portName, const std::string& device) const {
        DiscoverySources sources;
        sources.SysfsRoot = Sys().string();
        sources.DevRoot = Dev().string();
        sources.SettingsFile = m_dir.File("nvx.ini");
        return MissingPortAdvice(portName, device, sources);
    }

    // ttyS1 (COM2) and a USB adapter ttyUSB0 (COM33): the base of the settings-file cases.
    void AddTwoPorts() {
        Add({"ttyS1", "platform/serial8250", true, 4});
        AddUsbDevice("pci0000:00/usb1/1-1", "FT232R USB UART", "FTDI", "A12345");
        Add({"ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0"});
        Write(Dev() / "pty7", "");
        Write(Dev() / "pty9", "");
    }

private:
    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path) << text;
    }

    TempDir m_dir;
};

TEST(PortDiscovery, ListsPresentNamedDevicesInKernelOrderWithDetails) {
    FakeSystem sys;
    sys.Add({"ttyS0", "platform/serial8250", true, 0});            // no UART behind it
    sys.Add({"ttyS1", "platform/serial8250", true, 4});
    sys.Add({"ttyS10", "platform/serial8250", true, 4});
    sys.Add({"ttyS9", "platform/serial8250", true, 4});
    sys.Add({"ttyS3", "pnp0/00:03", false, 4});                     // no driver bound
    sys.Add({"ttyS4", "pnp0/00:04", true, 4, false});               // no device node
    sys.Add({"ttyX9", "platform/odd", true});                       // no COM name
    sys.Add({"ttyUSB40", "pci0000:00/usb1/1-3/1-3:1.0/ttyUSB40"});  // past the rule's range
    sys.Add({"tty0", ""});                                          // virtual terminal
    sys.AddUsbDevice("pci0000:00/usb1/1-1", "FT232R USB UART", "FTDI", "A12345");
    sys.Add({"ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0"});
    sys.AddUsbDevice("pci0000:00/usb1/1-2", "NVX Cellular Modem", "", "");
    sys.Add({"ttyACM0", "pci0000:00/usb1/1-2/1-2:1.0"});

    const std::vector<PortListEntry> list = sys.List();

    EXPECT_EQ(Names(list), (std::vector<std::string>{"COM65", "COM2", "COM10", "COM11", "COM33"}));
    EXPECT_EQ(DetailsOf(list, "COM33"), "/dev/ttyUSB0\nDescription: FT232R USB UART\n"
                                        "Manufacturer: FTDI\nSerial number: A12345");
    EXPECT_EQ(DetailsOf(list, "COM65"), "/dev/ttyACM0\nDescription: NVX Cellular Modem");
    EXPECT_EQ(DetailsOf(list, "COM2"), "/dev/ttyS1");
}

struct MappedCase {
    const char* Title;
    std::vector<std::string> Settings; // %T: the test's directory
    std::vector<std::string> Expected;
    std::string NameToCheck;
    std::string DetailsExpected; // %T replaced too
};

void PrintTo(const MappedCase& c, std::ostream* out) { *out << c.Title; }

class MappedPorts : public ::testing::TestWithParam<MappedCase> {};

TEST_P(MappedPorts, AddsExistingMappedDevicesOnce) {
    const MappedCase& c = GetParam();
    FakeSystem sys;
    sys.AddTwoPorts();
    sys.WriteSettings(c.Settings);

    const std::vector<PortListEntry> list = sys.List();

    EXPECT_EQ(Names(list), c.Expected);
    EXPECT_EQ(DetailsOf(list, c.NameToCheck), sys.Expand(c.DetailsExpected));
}

const char kUsbDetails[] = "\nDescription: FT232R USB UART\nManufacturer: FTDI\nSerial number: A12345";

INSTANTIATE_TEST_SUITE_P(
    Settings, MappedPorts,
    ::testing::Values(
        MappedCase{"NoSettingsLines", {"COMPORT=2"}, {"COM2", "COM33"}, "COM2", "/dev/ttyS1"},
        MappedCase{"ExistingDeviceAdded",
                   {"COMPORT=2", "COM7=%T/dev/pty7"},
                   {"COM2", "COM33", "COM7"},
                   "COM7",
                   "%T/dev/pty7\nMapped in the settings file"},
        MappedCase{"LowerCaseNameListedUpperCase",
                   {"com9=%T/dev/pty9"},
                   {"COM2", "COM33", "COM9"},
                   "COM9",
                   "%T/dev/pty9\nMapped in the settings file"},
        MappedCase{"MissingDeviceLeftOut",
                   {"COM8=%T/dev/missing"},
                   {"COM2", "COM33"},
                   "COM8",
                   "<not listed>"},
        MappedCase{"SameNameAndDeviceNotRepeated",
                   {"COM2=/dev/ttyS1", "COM33=%T/dev/ttyUSB0"},
                   {"COM2", "COM33"},
                   "COM33",
                   std::string("/dev/ttyUSB0") + kUsbDetails},
        // COM33 now opens pty7, so ttyUSB0 must not be offered under it.
        MappedCase{"RuleNumberTakenByAnotherDevice",
                   {"COM33=%T/dev/pty7"},
                   {"COM2", "COM33"},
                   "COM33",
                   "%T/dev/pty7\nMapped in the settings file"},
        MappedCase{"DeviceReachedThroughItsMappedNameOnly",
                   {"COM33=%T/dev/pty7", "COM6=%T/dev/ttyUSB0"},
                   {"COM2", "COM6", "COM33"},
                   "COM6",
                   std::string("/dev/ttyUSB0") + kUsbDetails},
        // The mapping wins: one adapter is listed once, under the number the technician gave it.
        MappedCase{"PresentDeviceListedUnderItsMappedNumber",
                   {"COM99=%T/dev/ttyUSB0"},
                   {"COM2", "COM99"},
                   "COM99",
                   std::string("/dev/ttyUSB0") + kUsbDetails},
        MappedCase{"TwoLinesForOnePresentDevice",
                   {"COM5=%T/dev/ttyUSB0", "COM99=%T/dev/ttyUSB0"},
                   {"COM2", "COM5"},
                   "COM99",
                   "<not listed>"},
        MappedCase{"TwoLinesForOneMappedDevice",
                   {"COM7=%T/dev/pty7", "COM8=%T/dev/pty7"},
                   {"COM2", "COM33", "COM7"},
                   "COM8",
                   "<not listed>"},
        // Only COM1..COM999: COM12345 would be stored as 1234 by the dialog.
        MappedCase{"LinesOutsideTheRangeIgnored",
                   {"COM12345=%T/dev/pty7", "COM1000=%T/dev/pty9"},
                   {"COM2", "COM33"},
                   "COM12345",
                   "<not listed>"},
        // A remote port is listed without asking the network; no file is looked for.
        MappedCase{"RemotePortListed",
                   {"COM20=rfc2217://bench3:7001"},
                   {"COM2", "COM33", "COM20"},
                   "COM20",
                   "rfc2217://bench3:7001\nRemote port (ser2net), mapped in the settings file"},
        MappedCase{"HighestNumberListed",
                   {"COM999=%T/dev/pty7"},
                   {"COM2", "COM33", "COM999"},
                   "COM999",
                   "%T/dev/pty7\nMapped in the settings file"}),
    [](const ::testing::TestParamInfo<MappedCase>& row) { return row.param.Title; });

struct MissingCase {
    const char* Title;
    bool Ports; // ttyS1 and ttyUSB0 present
    std::string PortName, Device, Expected;
};

void PrintTo(const MissingCase& c, std::ostream* out) {
    *out << c.Title;
}

class MissingPort : public ::testing::TestWithParam<MissingCase> {};

// The advice after "ie_BadId": the path, then the ports a technician can pick instead.
TEST_P(MissingPort, NamesThePathAndThePortsThatExist) {
    const MissingCase& c = GetParam();
    FakeSystem sys;
    if (c.Ports)
        sys.AddTwoPorts();
    EXPECT_EQ(sys.MissingAdvice(c.PortName, c.Device), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingPort,
    ::testing::Values(
        MissingCase{"PortsPresent", true, "/dev/ttyUSB9", "/dev/ttyUSB9",
                    "; /dev/ttyUSB9 does not exist; the serial ports here are COM2 (/dev/ttyS1), "
                    "COM33 (/dev/ttyUSB0)"},
        MissingCase{"NoPorts", false, "COM34", "/dev/ttyUSB1",
                    "; /dev/ttyUSB1 does not exist; no serial port was found on this machine: plug "
                    "the adapter in (USB serial adapters show in /dev/serial/by-id)"},
        MissingCase{"NumberWithoutDevice", true, "COM150", "",
                    "; COM150 is mapped to no device; the serial ports here are COM2 (/dev/ttyS1), "
                    "COM33 (/dev/ttyUSB0)"}),
    [](const auto& row) { return std::string(row.param.Title); });

TEST(PortDiscovery, WithoutSysfsStillListsMappedPorts) {
    FakeSystem sys;
    sys.AddTwoPorts();
    sys.WriteSettings({"COM7=%T/dev/pty7"});
    fs::remove_all(sys.Sys());

    EXPECT_EQ(Names(sys.List()), (std::vector<std::string>{"COM7"}));
}

TEST(PortDiscovery, MachineScanGivesOnlyComNamesWithDevicePaths) {
    std::vector<PortListEntry> list{{"stale", ""}};
    ListSerialPorts(list);
    for (const PortListEntry& entry : list) {
        EXPECT_EQ(entry.Name.rfind("COM", 0), 0u) << entry.Name;
        EXPECT_EQ(entry.Details.rfind('/', 0), 0u) << entry.Details;
    }
}

} // namespace
