// The adapter's latency timer, read from fake sysfs trees laid out as the kernel lays out an
// FTDI adapter (the attribute in the usb-serial port's folder, which the tty's "device" link
// points at): the value, and the advice for a timer that slows every block.

#include "discovery/adapterlatency.h"
#include "support/pty.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// A sysfs with ttyUSB0 behind an adapter whose port folder holds `attribute` as the file
// latency_timer (nothing: no such file; "<dir>": a folder in its place, which no read gets
// through), and a /dev with the node and a by-path link to it.
class FakeAdapter {
public:
    explicit FakeAdapter(const std::optional<std::string>& attribute) {
        const fs::path port =
            fs::path(m_dir.Path()) / "sys/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0";
        fs::create_directories(port);
        fs::create_directories(fs::path(m_dir.Path()) / "sys/class/tty/ttyUSB0");
        fs::create_directory_symlink(port, fs::path(m_dir.Path()) / "sys/class/tty/ttyUSB0/device");
        if (attribute == "<dir>")
            fs::create_directory(port / "latency_timer");
        else if (attribute)
            m_dir.WriteFile("sys/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/latency_timer",
                            *attribute);
        fs::create_directories(fs::path(m_dir.Path()) / "dev/serial/by-path");
        m_dir.WriteFile("dev/ttyUSB0", "");
        fs::create_symlink("../../ttyUSB0", ByPath());
    }
    std::string Sysfs() const { return m_dir.File("sys"); }
    std::string ByPath() const {
        return m_dir.File("dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
    }

private:
    TempDir m_dir;
};

struct LatencyCase {
    const char* name;
    std::optional<std::string> attribute;
    bool throughLink;      // the device named by its by-path link, not as /dev/ttyUSB0
    std::optional<int> ms; // what is read
    bool advised;          // whether there is advice
};

class AdapterLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(AdapterLatency, ReadsTheTimerAndAdvisesAboveTwoMs) {
    const LatencyCase& c = GetParam();
    const FakeAdapter adapter(c.attribute);
    const std::string device = c.throughLink ? adapter.ByPath() : "/dev/ttyUSB0";

    EXPECT_EQ(AdapterLatencyTimerMs(device, adapter.Sysfs()), c.ms);
    const std::string advice = LatencyTimerAdvice(device, adapter.Sysfs());
    if (!c.advised) {
        EXPECT_EQ(advice, "");
        return;
    }
    EXPECT_EQ(advice.find('\n'), std::string::npos) << "advice is one line";
    EXPECT_NE(advice.find("latency timer is " + std::to_string(*c.ms) + " ms"), std::string::npos)
        << advice;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdapterLatency,
    ::testing::Values(LatencyCase{"Default16", "16\n", false, 16, true},
                      LatencyCase{"DefaultThroughByPathLink", "16\n", true, 16, true},
                      LatencyCase{"SetToOne", "1\n", false, 1, false},
                      LatencyCase{"OneThroughByPathLink", "1\n", true, 1, false},
                      LatencyCase{"TwoIsLowEnough", "2\n", false, 2, false},
                      LatencyCase{"ThreeIsNot", "3\n", false, 3, true},
                      LatencyCase{"Zero", "0\n", false, 0, false},
                      LatencyCase{"Largest", "255\n", false, 255, true},
                      LatencyCase{"WithoutLineEnd", "16", false, 16, true},
                      LatencyCase{"NotAnFtdiAdapter", std::nullopt, false, std::nullopt, false},
                      LatencyCase{"NotReadable", "<dir>", false, std::nullopt, false},
                      LatencyCase{"Empty", "", false, std::nullopt, false},
                      LatencyCase{"Garbage", "sixteen\n", false, std::nullopt, false},
                      LatencyCase{"Negative", "-1\n", false, std::nullopt, false},
                      LatencyCase{"OutOfRange", "256\n", false, std::nullopt, false},
                      LatencyCase{"TrailingWords", "16 ms\n", false, std::nullopt, false}),
    [](const ::testing::TestParamInfo<LatencyCase>& row) { return std::string(row.param.name); });

// The advice names the value, what it costs an upload at 19200 bit/s (a 1 KiB block takes
// about 536 ms, so 16 ms is about 3 %), and where the rule that lowers it is described.
TEST(LatencyTimerAdvice, NamesTheValueTheCostAndTheRule) {
    const FakeAdapter adapter(std::string("16\n"));
    EXPECT_EQ(LatencyTimerAdvice(adapter.ByPath(), adapter.Sysfs()),
              "Slow adapter: its latency timer is 16 ms, and every block of the upload waits for "
              "it (about 3 % slower at 19200 bit/s); a udev rule sets it to 1 ms, see the "
              "README's Station section");
    const FakeAdapter slowest(std::string("255\n"));
    EXPECT_NE(LatencyTimerAdvice("/dev/ttyUSB0", slowest.Sysfs()).find("about 48 % slower"),
              std::string::npos);
}

// Ports that are no adapter of this machine have nothing to read.
TEST(LatencyTimerAdvice, SaysNothingForOtherPorts) {
    const FakeAdapter adapter(std::string("16\n"));
    EXPECT_EQ(AdapterLatencyTimerMs("/dev/ttyUSB1", adapter.Sysfs()), std::nullopt);
    EXPECT_EQ(AdapterLatencyTimerMs("", adapter.Sysfs()), std::nullopt);
    EXPECT_EQ(AdapterLatencyTimerMs("/dev/pts/3", adapter.Sysfs()), std::nullopt);
    EXPECT_EQ(LatencyTimerAdvice("/dev/ttyUSB0", adapter.Sysfs() + "/none"), "");
}

} // namespace
