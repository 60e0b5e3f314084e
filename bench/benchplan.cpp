#include "bench/benchplan.h"

#include <algorithm>

#include "serial/clock.h"

BenchPlan::BenchPlan(Clock& clock, Hooks hooks) : m_clock(clock), m_hooks(std::move(hooks)) {}

void BenchPlan::Begin(const std::vector<std::string>& present, bool includePresent) {
    if (m_begun)
        return;
    m_begun = true;
    // One at a time: a second link to a device already started is known as such.
    for (const std::string& path : present) {
        m_devices.emplace(path, Device{.identity = IdentityOf(path)});
        if (includePresent || (m_hooks.resumeAtStart && m_hooks.resumeAtStart(path)))
            Want(path);
    }
}

void BenchPlan::Appeared(const std::string& path) {
    if (!m_begun)
        return;
    const auto it = m_devices.find(path);
    if (it == m_devices.end()) {
        m_devices.emplace(path, Device{.identity = IdentityOf(path)});
        if (!m_stopped)
            Want(path);
        return;
    }
    // A link seen twice (a rescan) changes nothing, except under a session whose device
    // went: that device is back and starts once the old session has ended.
    if (it->second.state == DeviceState::Unplugged)
        it->second.replugged = true;
}

void BenchPlan::Removed(const std::string& path) {
    const auto it = m_devices.find(path);
    if (it == m_devices.end())
        return;
    switch (it->second.state) {
    case DeviceState::Idle:
    case DeviceState::Waiting:
    case DeviceState::Ended:
    case DeviceState::Held:
        m_devices.erase(it);
        return;
    case DeviceState::Running:
        it->second.state = DeviceState::Unplugged;
        it->second.replugged = false;
        if (m_hooks.unplugged)
            m_hooks.unplugged(path);
        return;
    case DeviceState::Unplugged:
        it->second.replugged = false;
        return;
    }
}

void BenchPlan::SessionEnded(const std::string& path) {
    const auto it = m_devices.find(path);
    if (it == m_devices.end())
        return;
    switch (it->second.state) {
    case DeviceState::Running:
        it->second.state = DeviceState::Ended;
        return;
    case DeviceState::Unplugged:
        if (!it->second.replugged) {
            m_devices.erase(it);
            return;
        }
        it->second = Device{};
        if (!m_stopped)
            Want(path);
        return;
    case DeviceState::Idle:
    case DeviceState::Waiting:
    case DeviceState::Ended:
    case DeviceState::Held:
        return; // no session of ours runs there
    }
}

void BenchPlan::StartAgainLater(const std::string& path) {
    const auto it = m_devices.find(path);
    if (it == m_devices.end())
        return;
    Device& device = it->second;
    if (device.state == DeviceState::Unplugged) {
        SessionEnded(path); // gone meanwhile: a device plugged in again is a new one
        return;
    }
    if (device.state != DeviceState::Running || m_stopped)
        return SessionEnded(path);
    auto wait = kStartAgainAfter;
    for (int i = 0; i < device.startedAgain && wait < kStartAgainAtMost; ++i)
        wait *= 2;
    wait = std::min(wait, kStartAgainAtMost);
    ++device.startedAgain;
    device.state = DeviceState::Waiting;
    device.nextTry = m_clock.now() + wait;
    device.giveUpAt = device.nextTry + kOpenRetryFor;
}

void BenchPlan::Hold() {
    m_holding = true;
}

void BenchPlan::HoldDevice(const std::string& path) {
    m_heldDevices.insert(path);
}

void BenchPlan::Release() {
    m_holding = false;
    m_heldDevices.clear();
    std::vector<std::pair<std::uint64_t, std::string>> held;
    for (const auto& [path, device] : m_devices)
        if (device.state == DeviceState::Held)
            held.emplace_back(device.heldSince, path);
    std::sort(held.begin(), held.end());
    for (const auto& [since, path] : held)
        if (!m_stopped)
            Want(path);
}

void BenchPlan::Stop() {
    m_stopped = true;
    for (auto& [path, device] : m_devices)
        if (device.state == DeviceState::Waiting || device.state == DeviceState::Held)
            device.state = DeviceState::Idle;
}

void BenchPlan::Poll() {
    std::vector<std::string> due;
    const auto now = m_clock.now();
    for (const auto& [path, device] : m_devices)
        if (device.state == DeviceState::Waiting && device.nextTry <= now)
            due.push_back(path);
    for (const std::string& path : due)
        TryStart(path);
}

std::optional<std::chrono::milliseconds> BenchPlan::NextCheck() const {
    std::optional<std::chrono::milliseconds> next;
    for (const auto& [path, device] : m_devices)
        if (device.state == DeviceState::Waiting && (!next || device.nextTry < *next))
            next = device.nextTry;
    return next;
}

std::optional<BenchPlan::DeviceState> BenchPlan::StateOf(const std::string& path) const {
    const auto it = m_devices.find(path);
    if (it == m_devices.end())
        return std::nullopt;
    return it->second.state;
}

int BenchPlan::Running() const {
    int running = 0;
    for (const auto& [path, device] : m_devices)
        running += device.state == DeviceState::Running || device.state == DeviceState::Unplugged;
    return running;
}

std::string BenchPlan::IdentityOf(const std::string& path) const {
    return m_hooks.identity ? m_hooks.identity(path) : path;
}

void BenchPlan::Want(const std::string& path) {
    Device& device = m_devices[path];
    for (const auto& [other, known] : m_devices) {
        if (other != path && known.identity == device.identity) {
            device.state = DeviceState::Ended; // another link of the same device
            return;
        }
    }
    if (m_holding || m_heldDevices.count(path)) {
        device.state = DeviceState::Held;
        device.heldSince = ++m_heldCount;
        if (m_hooks.held)
            m_hooks.held(path);
        return;
    }
    device.state = DeviceState::Waiting;
    device.giveUpAt = m_clock.now() + kOpenRetryFor;
    TryStart(path);
}

void BenchPlan::TryStart(const std::string& path) {
    const auto it = m_devices.find(path);
    if (it == m_devices.end() || it->second.state != DeviceState::Waiting)
        return;
    if (m_holding || m_heldDevices.count(path)) {
        Want(path); // held meanwhile (one started again later)
        return;
    }
    const auto now = m_clock.now();
    if ((m_hooks.canOpen && !m_hooks.canOpen(path)) && now < it->second.giveUpAt) {
        it->second.nextTry = std::min(now + kOpenRetryEvery, it->second.giveUpAt);
        return;
    }
    // Openable, or the time is up: the session says why it cannot open the device.
    Launch(path);
}

void BenchPlan::Launch(const std::string& path) {
    m_devices[path].state = DeviceState::Running;
    if (m_hooks.start)
        m_hooks.start(path); // may end the session at once (SessionEnded from inside)
}

const char* BenchDeviceStateName(BenchPlan::DeviceState state) {
    switch (state) {
    case BenchPlan::DeviceState::Idle:
        return "idle";
    case BenchPlan::DeviceState::Waiting:
        return "waiting";
    case BenchPlan::DeviceState::Running:
        return "running";
    case BenchPlan::DeviceState::Ended:
        return "ended";
    case BenchPlan::DeviceState::Unplugged:
        return "unplugged";
    case BenchPlan::DeviceState::Held:
        return "held";
    }
    return "?";
}
