#pragma once
// UsbSerialNumberOf: which USB adapter a serial device hangs on, as the adapter names itself.

#include <optional>
#include <string>

// The serial number of the USB adapter behind a serial device (symbolic links such as
// /dev/serial/by-id/... resolved): the `serial` attribute of the first USB device above
// /sys/class/tty/<name>/device. nullopt for pseudo-terminals, built-in ports and adapters
// without one, and for a remote port (rfc2217://, socket://).
std::optional<std::string> UsbSerialNumberOf(const std::string& devicePath,
                                             const std::string& sysfsRoot = "/sys");
