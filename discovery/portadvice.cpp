#include "discovery/portadvice.h"

#include "discovery/adapterlatency.h"
#include "serial/portholder.h"

#include <algorithm>
#include <exception>
#include <filesystem>

namespace {

std::string RealPath(const std::string& device) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    return ec ? device : real.string();
}

} // namespace

std::string PortAdvice(const std::string& devicePath, const std::string& settingsFile) {
    TModemLink directory(QDBusConnection::systemBus(), settingsFile);
    return PortAdvice(devicePath, directory);
}

std::string PortAdvice(const std::string& devicePath, TModemLink& directory,
                       const std::string& sysfsRoot) {
    if (devicePath.empty() || IsRemotePortUrl(devicePath))
        return {};
    // ModemManager's remedy names the adapter's ids from the same sysfs as the timer.
    std::string advice = directory.Initialize()
                             ? ModemManagerWarning(devicePath, directory.Lines(), sysfsRoot)
                             : std::string();
    const std::string latency = LatencyTimerAdvice(devicePath, sysfsRoot);
    if (!advice.empty() && !latency.empty())
        advice += '\n';
    return advice + latency;
}

std::string ModemManagerWarning(const std::string& devicePath, const std::string& settingsFile) {
    TModemLink directory(QDBusConnection::systemBus(), settingsFile);
    return ModemManagerWarning(devicePath, directory);
}

std::string ModemManagerWarning(const std::string& devicePath, TModemLink& directory) {
    // ModemManager only sees this machine's devices.
    if (devicePath.empty() || IsRemotePortUrl(devicePath) || !directory.Initialize())
        return {};
    return ModemManagerWarning(devicePath, directory.Lines());
}

std::string ModemManagerWarning(const std::string& devicePath, const std::vector<ModemLine>& lines,
                                const std::string& sysfsRoot) {
    if (devicePath.empty())
        return {};
    const std::string real = RealPath(devicePath);
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const ModemLine& l) {
        return l.Device == devicePath || RealPath(l.Device) == real;
    });
    if (line == lines.end())
        return {};
    return "Warning: ModemManager uses " + line->Device + " (modem " + line->LineName +
           ") and may send commands to the device during the upgrade; " +
           ModemManagerRemedy(devicePath, sysfsRoot);
}
