/*
 * Keeps one process-wide list of (device, name) pairs under one mutex. Each OpenPortMark adds its
 * pair when built and removes it when destroyed. OpenPortNameOf scans the list in insertion order,
 * so the earliest live mark for a device wins.
 */
#include "serial/openports.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct OpenPorts {
    std::mutex Mutex;
    std::vector<std::pair<std::string, std::string>> Entries; // device, name; in opening order
};

OpenPorts& Registry() {
    static OpenPorts registry; // one for the process: see the header
    return registry;
}

} // namespace

OpenPortMark::OpenPortMark(std::string device, std::string name)
    : m_device(std::move(device)), m_name(std::move(name)) {
    OpenPorts& ports = Registry();
    std::lock_guard lock(ports.Mutex);
    ports.Entries.emplace_back(m_device, m_name);
}

OpenPortMark::~OpenPortMark() {
    OpenPorts& ports = Registry();
    std::lock_guard lock(ports.Mutex);
    // find matches only the first equal pair, so two marks with the same device and name each take
    // away exactly one entry.
    const auto found =
        std::find(ports.Entries.begin(), ports.Entries.end(), std::make_pair(m_device, m_name));
    if (found != ports.Entries.end())
        ports.Entries.erase(found);
}

std::optional<std::string> OpenPortNameOf(const std::string& device) {
    OpenPorts& ports = Registry();
    std::lock_guard lock(ports.Mutex);
    for (const auto& [path, name] : ports.Entries)
        if (path == device)
            return name;
    return std::nullopt;
}
