#pragma once
// How a batch session sets up its device: the profile, the port and the transfer
// component, configured exactly as a session window configures its own, so a device is
// upgraded the same way from the command line as from the desktop.

#include <string>

#include "batch/batchoptions.h"
#include "profile/connectionprofile.h"

class TScComPort;
class TScProtocol;

// The settings file's entries (the COMn= lines and whatever else it keeps) with the line
// the connection dialog writes (19200 8N1 RTS/CTS), the port, DEVICETYPE (0 for II, 1 for
// III) and FWV set from the command line. A missing settings file gives the line alone.
ConnectionProfile BatchProfile(const std::string& settingsFile, const BatchOptions& options,
                               const BatchPort& port);

// Port number, speed, data bits, stop bits, parity and RTS/CTS from the profile, as the
// session window's OpenConnection sets them. The port must be closed.
void ConfigurePort(TScComPort& port, const ConnectionProfile& profile);

// Points the port at the device `target` names: COMn through the settings file's COMn=
// lines and the fixed rule, a device path as exactly that path (through a one-line
// mapping file written into `scratchDir`, which must live until the port is opened).
// The one place that knows how the port turns a name into a device.
void AssignPortDevice(TScComPort& port, const BatchPort& target, const std::string& settingsFile,
                      const std::string& scratchDir);

// The transfer component as the session window configures it: XMODEM-1K on `port`, CRC,
// the handshake and turn-around times the device needs, status reports every 10 ticks.
// No progress display and no events are set here.
void ConfigureUpgradeProtocol(TScProtocol& protocol, TScComPort& port);
