#pragma once
// COM names on Linux. The program speaks of ports as COMn; a settings-file line
// "COMn=/dev/..." (name compared without regard to case, n >= 1) maps that number to a
// device, and otherwise a fixed rule applies: /dev/ttyS0-31 are COM1-32, /dev/ttyUSB0-31
// COM33-64, /dev/ttyACM0-31 COM65-96. The rule never changes with plugging, so a stored
// port number never silently points at another device. Pure functions over the settings
// file; no device is opened here.

#include <optional>
#include <string>
#include <vector>

struct ComNameMapping {
    int Number = 0;        // n of COMn
    std::string Device;    // /dev/...
};

// The COMn= lines of the settings file at `settingsFile`, in file order (first line of a
// number wins; lines with n < 1 or a value that is not an absolute path are ignored).
std::vector<ComNameMapping> MappedComPorts(const std::string& settingsFile);
// Device path of COMn: the settings-file mapping, else the fixed rule; nullopt when n < 1
// or outside both.
std::optional<std::string> ResolveComName(int number, const std::string& settingsFile);
// COM number of a device path by the fixed rule (0 when the rule gives none).
int DefaultComNumber(const std::string& device);
