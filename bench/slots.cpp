#include "bench/slots.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>

#include "profile/connectionprofile.h"

namespace {

constexpr std::string_view kKeyPrefix = "SLOT:";

std::string LinkName(const std::string& linkPath) {
    const auto slash = linkPath.find_last_of('/');
    return slash == std::string::npos ? linkPath : linkPath.substr(slash + 1);
}

struct UsbPosition {
    std::string controller; // what comes before "-usb", e.g. pci-0000:00:14.0
    std::vector<int> chain; // the hub port chain, e.g. 1.3 -> {1, 3}
    int interface = 0;      // the interface of the adapter (a multi-port adapter has several)
    int port = 0;           // the port of the interface (-portN)
};

// No hub has more ports, no device more interfaces, no adapter more ports than this, and a
// hub chain is at most this deep (USB allows seven tiers): a link beyond them is no USB
// socket, whatever its name looks like, and is named by itself.
constexpr int kMaxUsbNumber = 255;
constexpr std::size_t kMaxChainDepth = 7;
constexpr std::size_t kMaxLinkName = 255; // a file name on Linux

// A number of a link name, within 0..kMaxUsbNumber; nothing for anything else (the
// link's name comes from outside, "9999999999" as easily as "3").
std::optional<int> UsbNumber(std::string_view text) {
    int value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 0 || value > kMaxUsbNumber)
        return std::nullopt;
    return value;
}

bool ParsePosition(const std::string& name, UsbPosition& position, std::string& chainText) {
    // <controller>-usb[v2|v3]-<bus>:<chain>:<configuration>.<interface>[-port<n>]
    static const std::regex pattern(
        R"(^(.*)-usb(?:v\d)?-\d+:(\d+(?:\.\d+)*):\d+\.(\d+)(?:-port(\d+))?$)");
    std::smatch match;
    if (name.size() > kMaxLinkName || !std::regex_match(name, match, pattern))
        return false;
    position.controller = match[1];
    chainText = match[2];
    position.chain.clear();
    std::size_t start = 0;
    while (start <= chainText.size()) {
        const auto dot = chainText.find('.', start);
        const std::optional<int> hubPort = UsbNumber(std::string_view(chainText).substr(
            start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!hubPort || position.chain.size() == kMaxChainDepth)
            return false;
        position.chain.push_back(*hubPort);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    const std::optional<int> interface = UsbNumber(match.str(3));
    const std::optional<int> port = match[4].matched ? UsbNumber(match.str(4)) : 0;
    if (!interface || !port)
        return false;
    position.interface = *interface;
    position.port = *port;
    return true;
}

std::string CleanName(const std::string& name) {
    std::string clean;
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            clean += c;
    const auto first = clean.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
    if (clean.size() > SlotNames::kMaxNameLength) {
        clean.resize(SlotNames::kMaxNameLength);
        // Never half a UTF-8 character.
        while (!clean.empty() && (static_cast<unsigned char>(clean.back()) & 0xC0) == 0x80)
            clean.pop_back();
        if (!clean.empty() && (static_cast<unsigned char>(clean.back()) & 0x80))
            clean.pop_back();
    }
    return clean;
}

} // namespace

std::string SlotKey(const std::string& linkPath) {
    return std::string(kKeyPrefix) + LinkName(linkPath);
}

std::vector<std::string> UsbControllers(const std::string& sysRoot) {
    namespace fs = std::filesystem;
    std::vector<std::string> controllers;
    std::error_code ec;
    const fs::path devices = fs::path(sysRoot) / "bus/usb/devices";
    for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
        // A root hub (usb1, usb2, ...) hangs on its controller; a USB 3 controller has two.
        const std::string hub = it->path().filename().string();
        if (hub.rfind("usb", 0) != 0)
            continue;
        std::error_code failed;
        const fs::path controller = fs::canonical(it->path(), failed).parent_path();
        const fs::path subsystem = fs::canonical(controller / "subsystem", failed).filename();
        if (failed)
            continue;
        if (subsystem == "pci" || subsystem == "platform")
            controllers.push_back(subsystem.string() + "-" + controller.filename().string());
    }
    std::sort(controllers.begin(), controllers.end());
    controllers.erase(std::unique(controllers.begin(), controllers.end()), controllers.end());
    return controllers;
}

std::string DefaultSlotName(const std::string& linkPath,
                            const std::vector<std::string>& controllers) {
    const std::string name = LinkName(linkPath);
    UsbPosition position;
    std::string chain;
    if (!ParsePosition(name, position, chain))
        return name;
    if (position.interface != 0)
        chain += " if" + std::to_string(position.interface);
    if (position.port != 0)
        chain += " port" + std::to_string(position.port);
    if (controllers.size() > 1 && position.controller != controllers.front() &&
        std::find(controllers.begin(), controllers.end(), position.controller) !=
            controllers.end()) {
        // "pci-0000:00:1d.0" -> "00:1d.0", "platform-3f980000.usb" -> "3f980000.usb"
        std::string where = position.controller.substr(position.controller.find('-') + 1);
        if (where.rfind("0000:", 0) == 0)
            where.erase(0, 5);
        chain += " @" + where;
    }
    return chain;
}

SlotNames SlotNames::FromFile(const std::string& path, std::vector<std::string> controllers) {
    SlotNames names;
    names.m_controllers = std::move(controllers);
    const ConnectionProfile profile = LoadSettingsOrEmpty(path);
    for (const std::string& entry : profile.Entries()) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq <= kKeyPrefix.size() ||
            !SameTextAscii(std::string_view(entry).substr(0, kKeyPrefix.size()), kKeyPrefix))
            continue;
        const std::string link = entry.substr(kKeyPrefix.size(), eq - kKeyPrefix.size());
        const std::string name = CleanName(entry.substr(eq + 1));
        const bool seen = std::any_of(names.m_given.begin(), names.m_given.end(),
                                      [&](const auto& given) { return given.first == link; });
        if (!name.empty() && !seen)
            names.m_given.emplace_back(link, name);
    }
    return names;
}

std::string SlotNames::NameOf(const std::string& linkPath) const {
    const std::string link = LinkName(linkPath);
    for (const auto& [given, name] : m_given)
        if (given == link)
            return name;
    return DefaultNameOf(linkPath);
}

std::string SlotNames::SortKey(const std::string& linkPath) const {
    const auto padded = [](std::size_t number) {
        std::string text = std::to_string(number);
        return std::string(text.size() < 6 ? 6 - text.size() : 0, '0') + text;
    };
    const std::string link = LinkName(linkPath);
    for (std::size_t i = 0; i < m_given.size(); ++i)
        if (m_given[i].first == link)
            return "0" + padded(i);
    UsbPosition position;
    std::string chain;
    if (!ParsePosition(link, position, chain))
        return "2" + link;
    std::string key = "1" + position.controller + '\x01';
    for (const int hubPort : position.chain)
        key += padded(static_cast<std::size_t>(hubPort)) + '.';
    return key + '\x01' + padded(static_cast<std::size_t>(position.interface)) + '.' +
           padded(static_cast<std::size_t>(position.port));
}

void SlotNames::Save(const std::string& path, const std::string& linkPath,
                     const std::string& name) {
    // No settings file yet: a new one. One that cannot be read is not replaced by one line.
    std::string unreadable;
    ConnectionProfile profile = LoadSettingsOrEmpty(path, &unreadable);
    if (!unreadable.empty())
        throw std::runtime_error(unreadable);
    profile.WriteText(SlotKey(linkPath), CleanName(name));
    profile.SaveFile(path);
}
