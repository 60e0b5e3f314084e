#include "discovery/brlttycheck.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// Converter chips that brltty's udev rules match because braille displays are built on them:
// FTDI, Silicon Labs CP210x, WCH CH340/CH341, Prolific PL2303.
constexpr const char* kConverters[] = {
    "0403:6001", "0403:6010", "0403:6011", "0403:6014", "0403:6015", "10c4:ea60", "10c4:ea70",
    "10c4:ea71", "1a86:7523", "1a86:5523", "1a86:55d4", "067b:2303", "067b:23a3",
};

std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (in)
        std::getline(in, line);
    std::string text;
    for (char c : line)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            text += c;
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.substr(0, 64);
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool BrlttyRuns(const std::string& procRoot) {
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            FirstLine(it->path() / "comm") == "brltty")
            return true;
    }
    return false;
}

// usb-serial puts ttyUSB<n> below the interface, cdc-acm a "tty" directory.
bool HasTty(const fs::path& interface) {
    std::error_code ec;
    for (fs::directory_iterator it(interface, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("tty", 0) == 0)
            return true;
    return false;
}

// No driver, or usbfs: a program (brltty) holds the interface from user space.
bool HeldFromUserSpace(const fs::path& interface) {
    std::error_code ec;
    const fs::path driver = fs::read_symlink(interface / "driver", ec);
    return ec || driver.filename() == "usbfs";
}

} // namespace

std::optional<ClaimedAdapter> FindAdapterClaimedByBrltty(const std::string& sysfsRoot,
                                                         const std::string& procRoot) {
    std::optional<ClaimedAdapter> found;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(sysfsRoot) / "bus" / "usb" / "devices", ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find(':') == std::string::npos)
            continue; // a device, not one of its interfaces
        std::error_code pathError;
        const fs::path interface = fs::canonical(it->path(), pathError);
        if (pathError)
            continue;
        const fs::path device = interface.parent_path();
        ClaimedAdapter adapter{Lower(FirstLine(device / "idVendor")),
                               Lower(FirstLine(device / "idProduct")),
                               FirstLine(device / "product")};
        const std::string id = adapter.VendorId + ":" + adapter.ProductId;
        if (std::find(std::begin(kConverters), std::end(kConverters), id) == std::end(kConverters))
            continue;
        if (HasTty(interface) || !HeldFromUserSpace(interface))
            continue;
        found = adapter;
        break;
    }
    if (found && !BrlttyRuns(procRoot))
        return std::nullopt;
    return found;
}

std::string BrlttyEntryName() {
    return "USB adapter taken by brltty: remove brltty";
}

std::string BrlttyEntryDetails(const ClaimedAdapter& adapter) {
    const std::string id = adapter.VendorId + ":" + adapter.ProductId;
    return "A USB serial adapter (" + id + (adapter.Product.empty() ? "" : " " + adapter.Product) +
           ") is plugged in, but brltty, the braille display service, has taken it, so it has no "
           "serial port.\nFix: remove the brltty package (sudo apt remove brltty), or disable its "
           "udev rule for " +
           id +
           " (copy 85-brltty.rules from /usr/lib/udev/rules.d to "
           "/etc/udev/rules.d and comment out that line); then plug the adapter in again.";
}
