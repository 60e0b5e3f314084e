#pragma once
// Advice about the chosen port that the session shows before the technician confirms an
// upgrade: whether ModemManager uses the port, in which case it may send AT commands into
// the middle of the upload, and whether the adapter's latency timer slows every block
// (discovery/adapterlatency.h).
//
// Reads the modem directory (discovery/modemlink.h) and sysfs only; no device is opened.
// With ModemManager absent this costs one answer of the bus daemon (or nothing, without a
// system bus); with it running, one GetManagedObjects call that may take up to the
// directory's time-outs when ModemManager is busy probing. Call it from the thread that will
// use the answer; it keeps no state.

#include <string>
#include <vector>

#include "discovery/modemlink.h"

// Everything said about `devicePath` before an upgrade, one line each: the ModemManager
// warning, then the latency timer's advice (read from `sysfsRoot`). "" when neither has a
// word; a remote port (rfc2217://, socket://) has neither.
std::string PortAdvice(const std::string& devicePath, const std::string& settingsFile);
// The same, asking `directory` (initialised here).
std::string PortAdvice(const std::string& devicePath, TModemLink& directory,
                       const std::string& sysfsRoot = "/sys");

// "" when ModemManager does not use `devicePath` (symbolic links resolved), else one line
// saying that it may send commands during the upgrade and how to keep it away. Asks the
// ModemManager of the system bus; `settingsFile` maps its ports to COM names.
std::string ModemManagerWarning(const std::string& devicePath, const std::string& settingsFile);
// The same, asking `directory` (initialised here).
std::string ModemManagerWarning(const std::string& devicePath, TModemLink& directory);
// The same over a directory's lines; the adapter's USB ids for the remedy come from sysfs.
std::string ModemManagerWarning(const std::string& devicePath, const std::vector<ModemLine>& lines,
                                const std::string& sysfsRoot = "/sys");
