#include "discovery/adapterlatency.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// An XMODEM-1K block (STX, two numbers, 1024 bytes, CRC-16) at 19200 bit/s, ten bits a byte.
constexpr double kBlockMsAt19200 = 1029 * 10 * 1000.0 / 19200;
constexpr int kMaxLatencyTimerMs = 255;

// The tty's name under /sys/class/tty: the device's real node's file name. USB serial nodes
// lie directly in /dev (ttyUSB0, ttyACM0), so the name is all that is needed.
std::string TtyName(const std::string& devicePath) {
    std::error_code ec;
    const fs::path real = fs::canonical(devicePath, ec);
    return (ec ? fs::path(devicePath) : real).filename().string();
}

std::optional<int> ParseMs(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    if (end == 0 || end > 3)
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (value > kMaxLatencyTimerMs)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<int> AdapterLatencyTimerMs(const std::string& devicePath,
                                         const std::string& sysfsRoot) {
    const std::string name = TtyName(devicePath);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    const fs::path attribute =
        fs::path(sysfsRoot) / "class" / "tty" / name / "device" / "latency_timer";
    std::error_code ec;
    if (!fs::is_regular_file(attribute, ec))
        return std::nullopt;
    std::ifstream in(attribute);
    std::string text;
    if (!in || !std::getline(in, text))
        return std::nullopt;
    return ParseMs(text);
}

std::string LatencyTimerAdvice(const std::string& devicePath, const std::string& sysfsRoot) {
    const std::optional<int> ms = AdapterLatencyTimerMs(devicePath, sysfsRoot);
    if (!ms || *ms <= kLatencyTimerAdvisedAboveMs)
        return {};
    const long percent = std::lround(*ms * 100.0 / kBlockMsAt19200);
    return "Slow adapter: its latency timer is " + std::to_string(*ms) +
           " ms, and every block of the upload waits for it (about " + std::to_string(percent) +
           " % slower at 19200 bit/s); a udev rule sets it to 1 ms, see the README's Station "
           "section";
}
