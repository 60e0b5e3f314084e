#pragma once
// The COMn= lines of the settings file: which device a technician gave a COM number.
// Only the mapping lives here; the fixed ttyS/ttyUSB/ttyACM rule belongs to the serial
// layer, and whoever knows both (the session window, discovery) combines them, the mapped
// device winning. Plain values; used on the user-interface thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/remoteschemes.h"

class ConnectionProfile;

// The one range of COM numbers the program offers, stores and maps: COM1 to COM999. A
// number the dialog cannot keep must never be listed, or it would open another device.
constexpr int MinComNumber = 1;
constexpr int MaxComNumber = 999;

struct ComNameMapping {
    int Number = 0;     // n of COMn
    std::string Device; // /dev/..., or the URL of a port served over the network
};

// n of a "COMn" name (any case, digits only), 0 when it is anything else or out of range.
int ComNumberOfName(std::string_view name);

class ComPortMap {
public:
    ComPortMap() = default;
    // The COMn= entries of the profile in order: the first line of a number wins; lines
    // out of range or whose value is neither an absolute path nor a remote port's URL
    // (IsRemotePortUrl, as COM20=rfc2217://bench3:7001) are ignored.
    explicit ComPortMap(const ConnectionProfile& profile);
    // The map of the settings file at `path`; empty when it cannot be read.
    static ComPortMap FromFile(const std::string& path);

    const std::vector<ComNameMapping>& Mappings() const { return m_mappings; }
    // The mapped device of COMn, "" when no line maps it.
    std::string DeviceOf(int number) const;

private:
    std::vector<ComNameMapping> m_mappings;
};

// A resolver for the serial port: the device the settings file at `path` maps a number to,
// "" when unmapped (the port then applies its fixed rule). The file is read at each call,
// so a line the technician adds counts from the next open on.
std::function<std::string(int)> SettingsFileResolver(std::string path);
