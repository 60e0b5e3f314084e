#include "serial/portlist.h"

#include <mutex>
#include <unordered_map>

namespace {

// The one registry the program keeps outside its objects: a state function finds its port
// from the handle in its context.
struct PortList {
    std::mutex Mutex;
    std::unordered_map<std::uint16_t, TScBaseDispatcher*> Ports;
    std::uint16_t Last = 0;
};
PortList s_portList;

} // namespace

std::uint16_t RegisterPort(TScBaseDispatcher* dispatcher) {
    std::lock_guard lock(s_portList.Mutex);
    for (int tries = 0; tries < 65535; ++tries) {
        s_portList.Last = static_cast<std::uint16_t>(s_portList.Last % 65535 + 1);
        if (s_portList.Ports.emplace(s_portList.Last, dispatcher).second)
            return s_portList.Last;
    }
    return 0;
}

void UnregisterPort(std::uint16_t handle) {
    std::lock_guard lock(s_portList.Mutex);
    s_portList.Ports.erase(handle);
}

TScBaseDispatcher* DispatcherByHandle(std::uint16_t handle) {
    std::lock_guard lock(s_portList.Mutex);
    auto it = s_portList.Ports.find(handle);
    return it == s_portList.Ports.end() ? nullptr : it->second;
}
