#pragma once
// The devices this process has open through its ports, each under the name the port was
// opened by ("COM7"), so that a port that finds its device busy can say that this very
// program holds it, and in which session, rather than naming another process that merely
// keeps the device open too (the simulator keeps its pseudo-terminal's far end open).
//
// Whether this process holds a device is a fact about the whole process, so the list is
// one for the process, guarded by its own lock; safe from any thread. A SerialDevice marks
// its device for as long as its descriptor is open.

#include <optional>
#include <string>

// Marks one open device while it lives. Not copyable.
class OpenPortMark {
public:
    // `device`: the device's real path (symbolic links resolved); `name`: the port's name.
    OpenPortMark(std::string device, std::string name);
    ~OpenPortMark();
    OpenPortMark(const OpenPortMark&) = delete;
    OpenPortMark& operator=(const OpenPortMark&) = delete;

private:
    std::string m_device;
    std::string m_name;
};

// The name of a port of this process that has `device` (a real path) open; the first one
// opened when there are several.
std::optional<std::string> OpenPortNameOf(const std::string& device);
