#pragma once
// How a batch session sets up its device: the profile from the command line and the
// settings file, and the device its port opens. The line and the transfer component are
// configured as a session window configures its own (session/sessionsetup.h).

#include <string>

#include "batch/batchoptions.h"
#include "profile/connectionprofile.h"

class TScComPort;

// The settings file's entries (the COMn= lines and whatever else it keeps) with the line
// the connection dialog writes (19200 8N1 RTS/CTS), the port, DEVICETYPE (the settings
// value of the --type generation) and FWV set from the command line. A missing settings
// file gives the line alone.
ConnectionProfile BatchProfile(const std::string& settingsFile, const BatchOptions& options,
                               const BatchPort& port);

// The folder of the firmware files: --firmware-dir, else the settings file's FIRMWAREDIR,
// else `defaultDir`; ends in '/'.
std::string BatchFirmwareFolder(const BatchOptions& options, const std::string& settingsFile,
                                const std::string& defaultDir);

// Points the port at the device `target` names: COMn through the settings file's COMn=
// lines and the fixed rule, a device path as exactly that path. The one place that knows
// how a batch port name becomes a device.
void AssignPortDevice(TScComPort& port, const BatchPort& target, const std::string& settingsFile);
