#pragma once
// brltty, the braille display service, claims USB serial converters whose chips some braille
// displays use: it takes the adapter's interface from the kernel's serial driver, and the
// adapter's /dev/ttyUSB node vanishes. To the technician the adapter is simply not there.
//
// Port discovery asks this only when it found no USB serial port, so a machine without the
// problem pays nothing. Reads sysfs and /proc only; plain functions, safe from any thread.

#include <optional>
#include <string>

struct ClaimedAdapter {
    std::string VendorId;  // "1a86"
    std::string ProductId; // "7523"
    std::string Product;   // the adapter's own name, when it gives one
};

// A USB serial converter interface bound to no tty while a brltty process runs; the first
// such adapter, or nothing.
std::optional<ClaimedAdapter> FindAdapterClaimedByBrltty(const std::string& sysfsRoot = "/sys",
                                                         const std::string& procRoot = "/proc");

// The list's text for it (cause and fix in a few words, never a port name) and its tool tip.
std::string BrlttyEntryName();
std::string BrlttyEntryDetails(const ClaimedAdapter& adapter);
