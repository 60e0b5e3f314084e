/*
 * Turns the COMn=device entries of a settings profile into a list of number-to-device pairs and
 * looks a device up by its number. The constructor walks the profile's entries in order and uses
 * ComNumberOfName to check each name. FromFile and SettingsFileResolver build a new map from the
 * file at each call, so calls share no state.
 */
#include "profile/comportmap.h"

#include <algorithm>

#include "profile/connectionprofile.h"

// "COM" matches in any case, and a bare "COM" fails the size check: "com007" gives 7, "COM7a"
// gives 0.
int ComNumberOfName(std::string_view name) {
    if (name.size() < 4 || !SameTextAscii(name.substr(0, 3), "COM"))
        return 0;
    int number = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + (c - '0');
        // The check runs after each digit, so a long run of digits stops before it can overflow:
        // "COM1000" returns 0 at its fourth digit.
        if (number > MaxComNumber)
            return 0;
    }
    // "COM0" and "COM000" give 0, which callers treat as not a COM name.
    return number >= MinComNumber ? number : 0;
}

ComPortMap::ComPortMap(const ConnectionProfile& profile) {
    for (const std::string& entry : profile.Entries()) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        const int number = ComNumberOfName(std::string_view(entry).substr(0, eq));
        const std::string device = entry.substr(eq + 1);
        if (number == 0 || device.empty() || (device.front() != '/' && !IsRemotePortUrl(device)))
            continue;
        // A later line for a number already kept is dropped, so the first line of a number wins.
        const bool seen = std::any_of(m_mappings.begin(), m_mappings.end(),
                                      [&](const ComNameMapping& m) { return m.Number == number; });
        if (!seen)
            m_mappings.push_back({number, device});
    }
}

ComPortMap ComPortMap::FromFile(const std::string& path) {
    // No settings file: only the fixed rule applies.
    return ComPortMap(LoadSettingsOrEmpty(path));
}

std::string ComPortMap::DeviceOf(int number) const {
    for (const ComNameMapping& m : m_mappings)
        if (m.Number == number)
            return m.Device;
    return {};
}

std::function<std::string(int)> SettingsFileResolver(std::string path) {
    // The lambda owns its copy of the path and rereads the file each time it is called.
    return [path = std::move(path)](int number) { return ComPortMap::FromFile(path).DeviceOf(number); };
}
