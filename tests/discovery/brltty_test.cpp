// A USB serial adapter that brltty took: found in a fake sysfs tree and /proc, and offered
// as one advice entry only when discovery lists no USB serial port.

#include "discovery/brlttycheck.h"
#include "discovery/portdiscovery.h"
#include "support/pty.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

enum class Binding { None, Usbfs, SerialDriverWithTty };

struct BrlttyCase {
    const char* Name;
    const char* VendorProduct; // "1a86:7523"
    Binding Bound;
    bool BrlttyRuns;
    bool Claimed; // expected
};

const BrlttyCase BrlttyCases[] = {
    {"Ch340UnboundWhileBrlttyRuns", "1a86:7523", Binding::None, true, true},
    {"FtdiHeldThroughUsbfs", "0403:6001", Binding::Usbfs, true, true},
    {"Cp210xWithoutBrltty", "10c4:ea60", Binding::None, false, false},
    {"ConverterWithItsTty", "1a86:7523", Binding::SerialDriverWithTty, true, false},
    {"NoConverterChip", "046d:c52b", Binding::None, true, false},
};

// sys/bus/usb/devices/1-1:1.0 leads to the interface below the USB device 1-1, as in sysfs;
// proc holds one process besides, brltty or not.
class ClaimedSystem {
public:
    explicit ClaimedSystem(const BrlttyCase& c) {
        const std::string id = c.VendorProduct;
        const fs::path device = Sys() / "devices/pci0000:00/usb1/1-1";
        const fs::path interface = device / "1-1:1.0";
        fs::create_directories(interface);
        fs::create_directories(Sys() / "bus/usb/devices");
        fs::create_directories(Sys() / "bus/usb/drivers/usbfs");
        fs::create_directories(Sys() / "bus/usb-serial/drivers/ch341-uart");
        fs::create_directories(Sys() / "class/tty");
        Write(device / "idVendor", id.substr(0, 4));
        Write(device / "idProduct", id.substr(5));
        Write(device / "product", "USB Serial");
        fs::create_directory_symlink(device, Sys() / "bus/usb/devices/1-1");
        fs::create_directory_symlink(interface, Sys() / "bus/usb/devices/1-1:1.0");
        if (c.Bound == Binding::Usbfs)
            fs::create_directory_symlink(Sys() / "bus/usb/drivers/usbfs", interface / "driver");
        if (c.Bound == Binding::SerialDriverWithTty) {
            fs::create_directory_symlink(Sys() / "bus/usb-serial/drivers/ch341-uart", interface / "driver");
            fs::create_directories(interface / "ttyUSB0");
        }
        fs::create_directories(Proc() / "1");
        Write(Proc() / "1" / "comm", "systemd");
        fs::create_directories(Proc() / "self");
        fs::create_directories(Proc() / "812");
        Write(Proc() / "812" / "comm", c.BrlttyRuns ? "brltty" : "brltty-udev");
    }

    fs::path Sys() const { return fs::path(m_dir.Path()) / "sys"; }
    fs::path Proc() const { return fs::path(m_dir.Path()) / "proc"; }
    fs::path Dev() const { return fs::path(m_dir.Path()) / "dev"; }

    // A serial port that discovery lists: ttyUSB1 of another adapter, with its node.
    void AddListedUsbPort() {
        const fs::path tty = Sys() / "devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB1";
        fs::create_directories(tty);
        fs::create_directory_symlink(Sys() / "bus/usb-serial/drivers/ch341-uart", tty / "driver");
        fs::create_directory_symlink(tty, tty / "device");
        fs::create_directory_symlink(tty, Sys() / "class/tty/ttyUSB1");
        fs::create_directories(Dev());
        Write(Dev() / "ttyUSB1", "");
    }

    std::vector<PortListEntry> List() const {
        DiscoverySources sources;
        sources.SysfsRoot = Sys().string();
        sources.DevRoot = Dev().string();
        sources.ProcRoot = Proc().string();
        std::vector<PortListEntry> list;
        ListSerialPortsFrom(sources, list);
        return list;
    }

private:
    static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text << "\n"; }

    TempDir m_dir;
};

class BrlttyTest : public ::testing::TestWithParam<BrlttyCase> {};

TEST_P(BrlttyTest, FindsOnlyAConverterThatBrlttyTook) {
    const BrlttyCase& c = GetParam();
    ClaimedSystem sys(c);
    const auto adapter = FindAdapterClaimedByBrltty(sys.Sys().string(), sys.Proc().string());
    ASSERT_EQ(adapter.has_value(), c.Claimed);

    const std::vector<PortListEntry> list = sys.List();
    if (!c.Claimed) {
        EXPECT_TRUE(list.empty());
        return;
    }
    EXPECT_EQ(adapter->VendorId + ":" + adapter->ProductId, c.VendorProduct);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].Advice);
    EXPECT_EQ(list[0].Name, "USB adapter taken by brltty: remove brltty");
    EXPECT_EQ(list[0].Name.rfind("COM", 0), std::string::npos) << "must never read as a port";
    EXPECT_NE(list[0].Details.find(std::string("(") + c.VendorProduct + " USB Serial)"), std::string::npos);
    EXPECT_NE(list[0].Details.find("sudo apt remove brltty"), std::string::npos);
    EXPECT_NE(list[0].Details.find("85-brltty.rules"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrlttyTest, ::testing::ValuesIn(BrlttyCases),
                         [](const auto& param) { return std::string(param.param.Name); });

TEST(Brltty, NoAdviceWhenAUsbSerialPortIsListed) {
    ClaimedSystem sys(BrlttyCases[0]);
    sys.AddListedUsbPort();
    const std::vector<PortListEntry> list = sys.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, "COM34");
    EXPECT_FALSE(list[0].Advice);
}

} // namespace
