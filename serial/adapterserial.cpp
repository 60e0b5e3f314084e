#include "serial/adapterserial.h"

#include <algorithm>
#include <filesystem>

#include "serial/remotedevice.h"
#include "serial/sysfs.h"

namespace fs = std::filesystem;

namespace {

// A USB device sits a few levels above its tty; stop well before wandering off.
constexpr int kMaxParentSteps = 12;
// The text comes from the adapter's own descriptor: keep a record's field short.
constexpr std::size_t kMaxSerialLength = 128;

} // namespace

std::optional<std::string> UsbSerialNumberOf(const std::string& devicePath,
                                             const std::string& sysfsRoot) {
    if (IsRemotePortName(devicePath))
        return std::nullopt; // the adapter is on the server's machine
    std::error_code ec;
    const fs::path node = fs::canonical(devicePath, ec);
    if (ec || node.filename().empty())
        return std::nullopt;
    const fs::path top = fs::canonical(sysfsRoot, ec);
    if (ec)
        return std::nullopt;
    fs::path dir = fs::canonical(top / "class" / "tty" / node.filename() / "device", ec);
    if (ec)
        return std::nullopt;
    for (int step = 0; step < kMaxParentSteps; ++step) {
        const auto [end, rest] = std::mismatch(top.begin(), top.end(), dir.begin(), dir.end());
        if (end != top.end() || rest == dir.end())
            return std::nullopt; // left the sysfs tree
        if (fs::exists(dir / "idVendor", ec)) {
            std::string serial = ReadSysfsAttribute(dir / "serial", kMaxSerialLength);
            if (serial.empty())
                return std::nullopt;
            return serial;
        }
        dir = dir.parent_path();
    }
    return std::nullopt;
}
