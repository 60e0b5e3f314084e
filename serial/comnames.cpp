/*
 * Converts between COM numbers and device paths by a fixed table of three families, each spanning
 * 32 consecutive numbers.
 */
#include "serial/comnames.h"

#include <array>
#include <string_view>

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

} // namespace

std::string DefaultComDevice(int number) {
    for (const DeviceFamily& family : DefaultRule)
        if (number >= family.FirstCom && number < family.FirstCom + FamilySize)
            return std::string(family.Prefix) + std::to_string(number - family.FirstCom);
    return {};
}

int DefaultComNumber(const std::string& device) {
    const std::string_view path(device);
    for (const DeviceFamily& family : DefaultRule) {
        if (path.size() <= family.Prefix.size() || path.substr(0, family.Prefix.size()) != family.Prefix)
            continue;
        const std::string_view digits = path.substr(family.Prefix.size());
        // Only the plain spelling maps: /dev/ttyS01 and /dev/ttyS123 are rejected, while a lone
        // "0" passes.
        if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0'))
            continue;
        int index = 0;
        bool ok = true;
        for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            index = index * 10 + (c - '0');
        }
        // A non-digit clears ok, so /dev/ttyUSB1a gives no number; /dev/ttyS40 is out of range and
        // the function returns 0.
        if (ok && index < FamilySize)
            return family.FirstCom + index;
    }
    return 0;
}
