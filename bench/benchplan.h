#pragma once
// BenchPlan: the rules of bench mode - when a device on the bench gets an upgrade session.
//
// A device is a path (a link in the watched folder); a second link to a device already on
// the bench (by-path and by-id, or one target linked twice) is left alone, so every device
// is upgraded once. One that appears while the bench runs is started; those already present when
// the bench begins are only listed, unless the technician included them. A device whose session
// ended is left alone while it stays plugged in; unplugged and plugged in again it is a new device
// and starts again. An unplug under a running session is told to that session, which ends it. After
// Stop nothing new starts; running sessions finish.
//
// The line may be held (a run of failures, bench/lineguard.h): a device that would start
// then waits, held, and so does one whose slot alone is held; Release starts the held devices
// in the order they came. A session that took up a cut-off one and could not open its device
// is started again later (StartAgainLater), at growing intervals, while the device stays.
//
// udev creates a link a moment before it gives the device its group, so a device that
// cannot be opened yet is tried again every kOpenRetryEvery for up to kOpenRetryFor; after
// that its session starts all the same and reports why the device cannot be opened.
//
// Pure logic on one thread: the owner feeds it events, calls Poll() at NextCheck() (from its
// timer) and plugs the session machinery into the hooks. Time comes from the Clock given, so
// a test drives the retries without waiting. A hook may call back into the plan.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Clock;

class BenchPlan {
public:
    static constexpr std::chrono::milliseconds kOpenRetryFor{3000};
    static constexpr std::chrono::milliseconds kOpenRetryEvery{250};

    struct Hooks {
        // Whether the device behind `path` can be opened now; without it every device can.
        std::function<bool(const std::string& path)> canOpen;
        // Start an upgrade session on `path`; its end comes back as SessionEnded(path).
        std::function<void(const std::string& path)> start;
        // The device of a running session went away; the session should end.
        std::function<void(const std::string& path)> unplugged;
        // The device a link leads to; without it every link is a device of its own. A link
        // to a device that another link already brought to the bench starts nothing.
        std::function<std::string(const std::string& path)> identity;
        // Whether a device present at the start still needs its upgrade though the bench
        // leaves present devices alone (the program stopped during its session: its modem
        // may be without firmware). Without it none does.
        std::function<bool(const std::string& path)> resumeAtStart;
        // A device that would start waits: the line, or its slot, is held.
        std::function<void(const std::string& path)> held;
    };

    enum class DeviceState {
        Idle,      // present, not to be started (there at the start, or the bench stopped)
        Waiting,   // to be started as soon as it can be opened
        Running,   // its session runs
        Ended,     // its session ended; waits to be unplugged
        Unplugged, // its session still runs, the device is gone
        Held,      // to be started once the line (or its slot) is released
    };

    // The first wait before a session is started again (StartAgainLater); it doubles with
    // each try, up to kStartAgainAtMost.
    static constexpr std::chrono::milliseconds kStartAgainAfter{5000};
    static constexpr std::chrono::milliseconds kStartAgainAtMost{300000};

    BenchPlan(Clock& clock, Hooks hooks);

    // The bench starts with `present` devices plugged in; they start now only when
    // `includePresent`, or when resumeAtStart says so. Events before Begin are ignored.
    void Begin(const std::vector<std::string>& present, bool includePresent);
    void Appeared(const std::string& path);
    void Removed(const std::string& path);
    void SessionEnded(const std::string& path);
    // The session on `path` ended, but the device is to be started again later (its session
    // could not reach it): from kStartAgainAfter on, doubling with each try, while the device
    // stays plugged in.
    void StartAgainLater(const std::string& path);
    // No new session from now on; running ones finish.
    void Stop();
    // The line is held: a device that would start is held instead, until Release.
    void Hold();
    // The device at `path` (its slot) is held alone, until Release.
    void HoldDevice(const std::string& path);
    // The line and every device go again; the held devices start, in the order they came.
    void Release();
    bool Holding() const { return m_holding; }

    // Retries the devices waiting to be opened. Call it at NextCheck().
    void Poll();
    // When Poll() has work next; nothing while no device waits.
    std::optional<std::chrono::milliseconds> NextCheck() const;

    bool Begun() const { return m_begun; }
    bool Stopped() const { return m_stopped; }
    // Nothing for a path the plan does not know (never seen, or unplugged and forgotten).
    std::optional<DeviceState> StateOf(const std::string& path) const;
    // Sessions still running (plugged in or not).
    int Running() const;

private:
    struct Device {
        DeviceState state = DeviceState::Idle;
        std::chrono::milliseconds giveUpAt{0}; // Waiting: start regardless from then on
        std::chrono::milliseconds nextTry{0};  // Waiting: the next attempt
        bool replugged = false;                // Unplugged: plugged in again meanwhile
        std::string identity;                  // the device the link leads to
        std::uint64_t heldSince = 0;           // Held: its place in the queue
        int startedAgain = 0;                  // times StartAgainLater was asked
    };

    std::string IdentityOf(const std::string& path) const;
    // A device to start: now when it can be opened, else later.
    void Want(const std::string& path);
    void TryStart(const std::string& path);
    void Launch(const std::string& path);

    Clock& m_clock;
    Hooks m_hooks;
    bool m_begun = false;
    bool m_stopped = false;
    bool m_holding = false;
    std::set<std::string> m_heldDevices;
    std::uint64_t m_heldCount = 0;
    std::map<std::string, Device> m_devices;
};

const char* BenchDeviceStateName(BenchPlan::DeviceState state);
