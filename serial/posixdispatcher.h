#pragma once
// The dispatcher of an open port on Linux: one worker thread per port, poll() on the device
// (a local serial device or a remote port's socket, serial/portdevice.h) and an eventfd.
//
// Principles of operation. The worker loops: wait in poll() (device readable, device
// writable while output is queued or the device holds bytes of its own, such as a remote
// port's telnet-encoded output, the eventfd; time-out = nearest armed timer, at most
// 50 ms, or none), move bytes between the device and the rings, collect the events (data
// notice, failure notice, fired triggers) under m_mutex, then let go of the lock and call
// the handlers one event at a time. After delivering anything it looks at the triggers
// once more before it sleeps, so a trigger a handler armed on a condition that already
// holds fires at once.
// Other threads wake the worker through the eventfd when they queue output, arm a trigger,
// free input space or stop it; the worker itself never needs to.
//
// Lifetime. The port (TScComPort) holds the dispatcher by shared_ptr and so does the worker
// while it runs. Stop() from any other thread joins the worker and closes the device before
// it returns. Stop() from the worker itself (a handler closing the port) cannot join: the
// worker leaves its loop when the handler returns and the device closes when it lets go.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "serial/bytering.h"
#include "serial/clock.h"
#include "serial/dispatcher.h"
#include "serial/portdevice.h"
#include "serial/triggerlist.h"
#include "serial/uniquefd.h"

class PosixDispatcher final : public TScBaseDispatcher,
                              public std::enable_shared_from_this<PosixDispatcher> {
public:
    struct Config {
        unsigned InSize = 8192;
        unsigned OutSize = 8192;
        TLineSettings Line;
    };
    // onData runs on the worker whenever bytes arrive, and once when the line fails.
    PosixDispatcher(std::unique_ptr<PortDevice> device, Clock& clock, const Config& config,
                    std::function<void()> onData);
    ~PosixDispatcher() override;

    // Takes a handle in the port list and starts the worker. Throws ENoHandles (-2009).
    void Start();
    // From now on adding a trigger returns 0 and does nothing.
    void BeginShutdown();
    // Ends the worker and closes the device (see Lifetime above).
    void Stop();

    std::uint16_t Handle() const override { return m_handle; }
    void ChangeLengthTrigger(unsigned bytes) override;
    void SetDataPointer(void* data, int slot) override;
    void* GetDataPointer(int slot) const override;
    void RegisterProcTriggerHandler(TProcTriggerHandler handler) override;
    void DeregisterProcTriggerHandler(TProcTriggerHandler handler) override;
    void WaitForHandlerCalls() override;

    int AddTimerTrigger() override;
    int AddStatusTrigger(int kind) override;
    void RemoveTrigger(int handle) override;
    void SetTimerTrigger(int handle, std::int32_t ticks, bool activate) override;
    void SetStatusTrigger(int handle, unsigned value, bool activate) override;
    std::int32_t TimerTicksRemaining(int handle) const override;

    TLineSettings GetLine() const override { return m_config.Line; }
    bool CheckDCD() const override;
    bool LineFailed() const override;
    int LineFailureCode() const override { return m_device->LostCode(); }

    bool CharReady() override;
    std::uint8_t GetChar() override;
    unsigned InBuffUsed() const override;
    unsigned InBuffFree() const override;
    unsigned OutBuffUsed() const override;
    unsigned OutBuffFree() const override;
    void PutChar(std::uint8_t byte) override;
    void PutBlock(const void* data, std::size_t count) override;
    void FlushInBuffer() override;
    void FlushOutBuffer() override;

    void SetLogging(bool on) override;
    bool Logging() const override;
    void AddDispatchEntry(const std::string& text) override;
    std::vector<std::string> DispatchLog() const override;

private:
    struct Event {
        std::uint32_t Code = 0;
        std::uint32_t Trigger = 0;
        std::uint32_t Context = 0;
    };

    void run();
    bool onWorker() const { return std::this_thread::get_id() == m_workerId.load(); }
    void wake();
    // Everything below expects m_mutex held.
    void transferLocked(short revents, bool& gotBytes);
    void writePendingLocked();
    void failLocked();
    unsigned kernelQueuedLocked() const;
    unsigned outUsedLocked() const;
    LineState lineStateLocked() const;
    std::optional<unsigned> modemLinesLocked() const;
    void collectLocked(bool gotBytes, std::vector<Event>& events);
    int pollTimeoutLocked() const;
    void logLocked(std::string text);
    void throwIfUnusableLocked() const;
    [[noreturn]] void throwLineFailedLocked() const;
    void deliver(const std::vector<Event>& events);

    std::unique_ptr<PortDevice> m_device;
    Clock& m_clock;
    const Config m_config;
    std::function<void()> m_onData;
    UniqueFd m_wake;
    std::thread m_thread;
    std::atomic<std::thread::id> m_workerId{};
    std::uint16_t m_handle = 0;
    bool m_listed = false; // m_handle is in the port list (owner's thread only)

    mutable std::mutex m_mutex;
    ByteRing m_in;
    ByteRing m_out;
    TriggerList m_triggers;
    std::vector<TProcTriggerHandler> m_handlers;
    std::array<void*, 3> m_slots{};
    unsigned m_lengthTrigger = 1;
    unsigned m_newBytes = 0;
    // Whether the kernel's output queue may hold bytes: set by every write, cleared when
    // TIOCOUTQ finds it empty. Unknown (true) until first asked.
    mutable bool m_kernelMayHold = true;
    bool m_failed = false;
    bool m_failNoticeDue = false;
    bool m_shuttingDown = false;
    bool m_stop = false;
    bool m_logging = false;
    std::deque<std::string> m_log;
    std::vector<FiredTrigger> m_fired; // collectLocked's scratch space (under m_mutex)

    std::vector<TProcTriggerHandler> m_delivering; // the worker's own: handlers of the event in hand
    int m_handlerCalls = 0;                        // under m_mutex: handler calls running
    std::condition_variable m_handlerCallsDone;
};
