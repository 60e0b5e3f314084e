#include "serial/comnames.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "profile/connectionprofile.h"

namespace {

struct DeviceFamily {
    std::string_view Prefix; // device path without its number
    int FirstCom;            // COM number of device 0
};

constexpr int FamilySize = 32;
constexpr std::array<DeviceFamily, 3> DefaultRule{{
    {"/dev/ttyS", 1},
    {"/dev/ttyUSB", 33},
    {"/dev/ttyACM", 65},
}};

// n of a "COMn" name (any case), or 0 when the name is something else.
int comNumberOfName(std::string_view name) {
    if (name.size() < 4 || !SameTextAscii(name.substr(0, 3), "COM"))
        return 0;
    int number = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + (c - '0');
        if (number > 65535)
            return 0;
    }
    return number;
}

} // namespace

std::vector<ComNameMapping> MappedComPorts(const std::string& settingsFile) {
    std::vector<ComNameMapping> mappings;
    ConnectionProfile profile;
    try {
        profile.LoadFile(settingsFile);
    } catch (const std::runtime_error&) {
        return mappings; // no settings file: only the default rule applies
    }
    for (const std::string& entry : profile.Entries()) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        const int number = comNumberOfName(std::string_view(entry).substr(0, eq));
        const std::string device = entry.substr(eq + 1);
        if (number < 1 || device.empty() || device.front() != '/')
            continue;
        bool seen = false;
        for (const ComNameMapping& m : mappings)
            seen = seen || m.Number == number;
        if (!seen)
            mappings.push_back({number, device});
    }
    return mappings;
}

std::optional<std::string> ResolveComName(int number, const std::string& settingsFile) {
    if (number < 1)
        return std::nullopt;
    for (const ComNameMapping& m : MappedComPorts(settingsFile))
        if (m.Number == number)
            return m.Device;
    for (const DeviceFamily& family : DefaultRule)
        if (number >= family.FirstCom && number < family.FirstCom + FamilySize)
            return std::string(family.Prefix) + std::to_string(number - family.FirstCom);
    return std::nullopt;
}

int DefaultComNumber(const std::string& device) {
    const std::string_view path(device);
    for (const DeviceFamily& family : DefaultRule) {
        if (path.size() <= family.Prefix.size() || path.substr(0, family.Prefix.size()) != family.Prefix)
            continue;
        const std::string_view digits = path.substr(family.Prefix.size());
        if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0'))
            continue;
        int index = 0;
        bool ok = true;
        for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            index = index * 10 + (c - '0');
        }
        if (ok && index < FamilySize)
            return family.FirstCom + index;
    }
    return 0;
}
