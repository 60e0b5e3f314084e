#pragma once
// The fixed COM name rule on Linux: /dev/ttyS0-31 are COM1-32, /dev/ttyUSB0-31 COM33-64,
// /dev/ttyACM0-31 COM65-96. The rule never changes with plugging, so a stored port number
// never silently points at another device. A technician's own mapping (a settings-file
// line) is not known here: the caller hands the port a resolver that wins over this rule.
// Pure functions; no device is opened here.

#include <string>

// Device path of COMn by the fixed rule, "" when the rule has none.
std::string DefaultComDevice(int number);
// COM number of a device path by the fixed rule (0 when the rule gives none).
int DefaultComNumber(const std::string& device);
