/*
 * Runs one port's I/O on a worker thread and passes its events to registered trigger handlers and
 * a data listener. The worker polls an eventfd, which other threads write to through wake(),
 * beside the device's descriptor. After each wake-up it moves bytes between the device and the
 * m_in/m_out buffers, collects events, and delivers them without holding m_mutex, so handlers may
 * call back in. All shared state sits under m_mutex, and the *Locked methods expect it to be held.
 * Start registers the handle and launches the worker, which keeps a shared_ptr to the dispatcher.
 * Stop sets m_stop, wakes and joins the worker, then writes pending output and closes the device.
 */
#include "serial/posixdispatcher.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <pthread.h>

#include "serial/portlist.h"
#include "errors/commerrors.h"

namespace {

using namespace std::chrono_literals;

// Caps poll()'s sleep while a timer or modem trigger is armed. A due timer or a modem line change
// is therefore noticed within 50 ms even though poll() does not report it.
constexpr std::chrono::milliseconds MaxTimerWait = 50ms;
// Handler rounds the worker runs back to back before it looks at the device again.
constexpr int MaxRoundsWithoutPoll = 16;
// How often the output triggers look at a kernel queue that drains without telling poll().
constexpr std::chrono::milliseconds KernelQueueRecheck = 10ms;
// Bounds the dispatch log; once full, each new entry drops the oldest.
constexpr std::size_t MaxLogEntries = 65536;
constexpr int InputBufferEmptyCode = -3002;

const char* eventName(std::uint32_t event) {
    switch (event) {
    case peDataAvailable: return "peDataAvailable";
    case peTimerExpired: return "peTimerExpired";
    case peStatusTrigger: return "peStatusTrigger";
    default: return "event";
    }
}

} // namespace

PosixDispatcher::PosixDispatcher(std::unique_ptr<PortDevice> device, Clock& clock,
                                 const Config& config, std::function<void()> onData)
    : m_device(std::move(device)), m_clock(clock), m_config(config), m_onData(std::move(onData)),
      m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_in(config.InSize), m_out(config.OutSize) {
    // Without the eventfd no other thread could wake the worker, so construction fails.
    if (!m_wake.valid())
        ThrowCommException(-2006, MessageNumberToString(-2006));
}

PosixDispatcher::~PosixDispatcher() {
    // Reached only while the thread was never joined or detached. m_stop is set under the lock so
    // the worker's next check sees it, then wake() breaks its poll().
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        wake();
        m_thread.join();
    }
    if (m_listed)
        UnregisterPort(m_handle);
}

void PosixDispatcher::Start() {
    // Registered before the thread starts, so every event's context already carries the handle.
    m_handle = RegisterPort(this);
    if (m_handle == 0)
        CheckException(-2009);
    m_listed = true;
    // The captured shared_ptr keeps the dispatcher alive for as long as the worker runs.
    m_thread = std::thread([self = shared_from_this()] { self->run(); });
}

void PosixDispatcher::BeginShutdown() {
    std::lock_guard lock(m_mutex);
    m_shuttingDown = true;
}

void PosixDispatcher::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_shuttingDown = true;
        m_stop = true;
    }
    // From here a state function no longer finds this port by its handle.
    if (m_listed) {
        UnregisterPort(m_handle);
        m_listed = false;
    }
    // A thread cannot join itself, so from a handler the worker is detached instead. It then
    // closes the device on its own exit path.
    if (onWorker()) {
        // Called from a handler: the worker sees m_stop when the handler returns.
        if (m_thread.joinable())
            m_thread.detach();
        return;
    }
    wake();
    if (m_thread.joinable())
        m_thread.join();
    // After the join, only this thread touches the device: remaining output gets one last
    // non-blocking try and the device is closed.
    std::lock_guard lock(m_mutex);
    writePendingLocked();
    m_device->Close();
}

void PosixDispatcher::wake() {
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter. The result is ignored, because a counter that is already
    // non-zero is enough to make poll() return.
    [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
}

// ---------------------------------------------------------------- the worker

void PosixDispatcher::run() {
    m_workerId = std::this_thread::get_id();
    ::pthread_setname_np(::pthread_self(), "nvx-port");
    std::vector<Event> events;
    bool delivered = false;
    int rounds = 0; // deliveries in a row without a look at the device
    for (;;) {
        // The device entry keeps fd -1 unless set below, and poll() ignores negative descriptors,
        // so a failed or closed device only leaves the eventfd polled.
        pollfd fds[2] = {{m_wake.get(), POLLIN, 0}, {-1, 0, 0}};
        int timeout = 0;
        events.clear();
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                break;
            // What the handlers just did (armed a trigger whose condition holds, a timer
            // with nothing left, a write that failed) is looked at before sleeping. Bytes
            // that came meanwhile need no look: poll() reports them at once. Handlers that
            // keep re-arming still let the device in now and then.
            const bool lookFirst = delivered && rounds < MaxRoundsWithoutPoll;
            if (lookFirst)
                collectLocked(false, events);
            if (events.empty()) {
                // POLLIN is requested only while m_in has room; a full buffer leaves bytes in the
                // kernel until GetChar frees space and wakes the worker. POLLOUT is requested only
                // while output waits in m_out or in the device.
                if (!m_failed && m_device->Fd() >= 0) {
                    fds[1].fd = m_device->Fd();
                    fds[1].events = static_cast<short>(
                        (m_in.Free() > 0 ? POLLIN : 0) |
                        (m_out.Empty() && !m_device->HoldsOutput() ? 0 : POLLOUT));
                }
                // After 16 delivery rounds without a look, timeout 0 just peeks at the device.
                // Otherwise the worker sleeps until the next timer or recheck is due, or until
                // woken (-1).
                timeout = delivered && !lookFirst ? 0 : pollTimeoutLocked();
            }
        }
        if (!events.empty()) {
            // Counts deliveries made from the look before sleeping; reaching MaxRoundsWithoutPoll
            // forces a poll of the device.
            ++rounds;
            deliver(events);
            continue; // delivered stays true
        }
        rounds = 0;
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR)
            std::this_thread::sleep_for(1ms); // never spin on a poll() that keeps failing
        // Reading the 8-byte counter resets it to zero, so the next poll() sleeps again until
        // another wake().
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(m_wake.get(), &count, sizeof count);
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                break;
            bool gotBytes = false;
            // Only a device that was actually polled is read or written.
            if (fds[1].fd >= 0)
                transferLocked(fds[1].revents, gotBytes);
            collectLocked(gotBytes, events);
        }
        deliver(events);
        // Whether anything was delivered decides whether the next round looks at the triggers
        // before sleeping.
        delivered = !events.empty();
    }
    std::lock_guard lock(m_mutex);
    writePendingLocked();
    m_device->Close();
}

void PosixDispatcher::transferLocked(short revents, bool& gotBytes) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // Reads until m_in is full, the device has nothing more, or the line fails. A ring buffer
        // may need two BackRun slices per wake-up.
        while (m_in.Free() > 0) {
            std::size_t room = 0;
            std::uint8_t* at = m_in.BackRun(room);
            const ssize_t n = m_device->Read(at, room);
            if (n > 0) {
                m_in.Commit(static_cast<std::size_t>(n));
                m_newBytes += static_cast<unsigned>(n);
                gotBytes = true;
                // A short read took all the device had; more wakes poll() again. A line
                // that hung up is read to its end first, so nothing it sent gets lost.
                if (static_cast<std::size_t>(n) < room && !(revents & (POLLHUP | POLLERR)))
                    break;
                continue;
            }
            // An interrupted read is retried; EAGAIN means the device is drained for now.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            failLocked(); // end of file or EIO: the device is gone
            return;
        }
    }
    // Reached only after reading, so a hangup fails the line only once the bytes that fit in m_in
    // are kept. POLLNVAL fails it at once.
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        failLocked();
        return;
    }
    if (revents & POLLOUT)
        writePendingLocked();
}

void PosixDispatcher::writePendingLocked() {
    // Bytes the device already holds go out before m_out, which keeps the order of bytes on the
    // line.
    if (!m_failed && m_device->Fd() >= 0 && m_device->HoldsOutput() && !m_device->SendHeld()) {
        failLocked();
        return;
    }
    while (!m_failed && !m_out.Empty() && m_device->Fd() >= 0) {
        std::size_t length = 0;
        // FrontRun gives one contiguous slice, so wrapped output takes two passes of the loop.
        const std::uint8_t* from = m_out.FrontRun(length);
        const ssize_t n = m_device->Write(from, length);
        if (n > 0) {
            m_out.Drop(static_cast<std::size_t>(n));
            // Tells kernelQueuedLocked to ask the device again, since the kernel queue may have
            // grown.
            m_kernelMayHold = true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            failLocked();
            return;
        }
    }
}

void PosixDispatcher::failLocked() {
    // Idempotent: the failure is logged and announced once however many paths detect it.
    if (m_failed)
        return;
    m_failed = true;
    // Makes the next collectLocked post one peDataAvailable, so readers learn of the failure.
    m_failNoticeDue = true;
    m_out.Clear(); // it can never leave now
    logLocked("line failed");
}

unsigned PosixDispatcher::kernelQueuedLocked() const {
    // The kernel's queue only grows by what we write and otherwise drains, so once it was
    // seen empty and nothing was written since, it still is: no need to ask again.
    if (!m_kernelMayHold)
        return 0;
    const unsigned queued = m_failed || m_device->Fd() < 0 ? 0 : m_device->OutputQueued();
    // Once the queue is seen empty, later calls return 0 without asking until the next write.
    m_kernelMayHold = queued > 0;
    return queued;
}

unsigned PosixDispatcher::outUsedLocked() const {
    return static_cast<unsigned>(m_out.Used()) + kernelQueuedLocked();
}

std::optional<unsigned> PosixDispatcher::modemLinesLocked() const {
    if (m_failed || m_device->Fd() < 0)
        return std::nullopt;
    return m_device->ModemLines();
}

LineState PosixDispatcher::lineStateLocked() const {
    LineState line;
    if (m_triggers.OutputTriggerArmed()) {
        line.OutUsed = outUsedLocked();
        // Clamped at 0 when m_out plus the kernel queue exceed OutSize; for example, OutSize 4096
        // with 5000 used gives 0.
        line.OutFree = line.OutUsed >= m_config.OutSize ? 0 : m_config.OutSize - line.OutUsed;
    }
    if (m_triggers.ModemTriggerArmed())
        line.ModemLines = modemLinesLocked();
    return line;
}

void PosixDispatcher::collectLocked(bool gotBytes, std::vector<Event>& events) {
    // The handle fills the high 16 bits of every context, and a trigger's Low16 is ORed in. For
    // example, handle 3 gives 0x00030000 | Low16.
    const std::uint32_t context = static_cast<std::uint32_t>(m_handle) << 16;
    const auto used = static_cast<std::uint32_t>(m_in.Used());
    bool dataNotice = false;
    // m_newBytes counts bytes since the last notice. With a length trigger of 10, reads of 4 and
    // then 7 bytes give one notice after the second read, carrying m_in's count at that time.
    if (m_newBytes >= m_lengthTrigger && m_in.Used() > 0) {
        m_newBytes = 0;
        dataNotice = true;
    }
    if (m_failNoticeDue) {
        m_failNoticeDue = false;
        dataNotice = true;
        gotBytes = true; // readers hear about the failure too
    }
    if (dataNotice)
        events.push_back({peDataAvailable, used, context});
    // Code 0 marks the data listener's turn; deliver calls m_onData for it instead of the
    // handlers. It is only queued when m_onData is set.
    if (gotBytes && m_onData)
        events.push_back({0, 0, 0}); // the data listeners' turn
    // m_fired is a reused member, so collecting allocates nothing after warm-up.
    m_fired.clear();
    m_triggers.Collect(CurrentTicks(m_clock), lineStateLocked(), m_fired);
    for (const FiredTrigger& f : m_fired)
        events.push_back({f.Event, static_cast<std::uint32_t>(f.Handle), context | f.Low16});
}

// The wait is the smallest of: a timer's due time capped at 50 ms, a 10 ms recheck while only the
// kernel holds output under an armed output trigger, and 50 ms for a modem trigger with readable
// lines. For example, a timer due in 120 ms gives 50. With none of these it is -1.
int PosixDispatcher::pollTimeoutLocked() const {
    std::optional<std::chrono::milliseconds> wait;
    const std::chrono::milliseconds nowMs = m_clock.now();
    if (auto due = m_triggers.NextTimerDue(CurrentTicks(m_clock), nowMs))
        wait = std::min(*due, MaxTimerWait);
    if (!m_failed && m_triggers.OutputTriggerArmed() && m_out.Empty() && kernelQueuedLocked() > 0)
        wait = std::min(wait.value_or(KernelQueueRecheck), KernelQueueRecheck);
    if (m_triggers.ModemTriggerArmed() && modemLinesLocked())
        wait = std::min(wait.value_or(MaxTimerWait), MaxTimerWait);
    return wait ? static_cast<int>(wait->count()) : -1;
}

void PosixDispatcher::deliver(const std::vector<Event>& events) {
    std::vector<TProcTriggerHandler>& handlers = m_delivering; // reused: no allocation per event
    for (const Event& event : events) {
        {
            std::lock_guard lock(m_mutex);
            // m_stop is checked before each event and each handler, so Stop stops deliveries
            // between calls, never in the middle of one.
            if (m_stop)
                return;
            if (event.Code == 0) {
                handlers.clear();
            } else {
                // Copied at the event's start. A handler registered during the event waits for the
                // next one, and the lookup below skips one that was removed.
                handlers = m_handlers;
                if (m_logging)
                    logLocked(std::string(eventName(event.Code)) + " " + std::to_string(event.Trigger));
            }
        }
        if (event.Code == 0) {
            try {
                m_onData();
            } catch (...) {
                AddDispatchEntry("data listener threw");
            }
            continue;
        }
        for (TProcTriggerHandler handler : handlers) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stop)
                    return;
                // Deregistered since the event began: its owner may be freeing its data.
                if (std::find(m_handlers.begin(), m_handlers.end(), handler) == m_handlers.end())
                    continue;
                // m_handlerCalls counts calls in progress so that WaitForHandlerCalls can wait for
                // them outside the lock.
                ++m_handlerCalls;
            }
            try {
                handler(event.Code, event.Trigger, event.Context);
            } catch (...) {
                // A handler's failure must not take the port's thread with it.
                AddDispatchEntry("trigger handler threw");
            }
            {
                std::lock_guard lock(m_mutex);
                --m_handlerCalls;
            }
            // Notified after the count drops, so a waiter wakes once the last running call has
            // ended.
            m_handlerCallsDone.notify_all();
        }
    }
}

// ---------------------------------------------------------------- handlers, slots, log

void PosixDispatcher::ChangeLengthTrigger(unsigned bytes) {
    std::lock_guard lock(m_mutex);
    // A request of 0 becomes 1, so every read that brings bytes then posts a notice.
    m_lengthTrigger = std::max(bytes, 1u);
}

void PosixDispatcher::SetDataPointer(void* data, int slot) {
    // Only slots 1 to 3 exist; other numbers are ignored here and read back as nullptr.
    if (slot < 1 || slot > 3)
        return;
    std::lock_guard lock(m_mutex);
    m_slots[static_cast<std::size_t>(slot - 1)] = data;
}

void* PosixDispatcher::GetDataPointer(int slot) const {
    if (slot < 1 || slot > 3)
        return nullptr;
    std::lock_guard lock(m_mutex);
    return m_slots[static_cast<std::size_t>(slot - 1)];
}

void PosixDispatcher::RegisterProcTriggerHandler(TProcTriggerHandler handler) {
    if (!handler)
        return;
    std::lock_guard lock(m_mutex);
    // Duplicates are ignored, so a handler gets one call per event and one Deregister removes it
    // entirely.
    if (std::find(m_handlers.begin(), m_handlers.end(), handler) == m_handlers.end())
        m_handlers.push_back(handler);
}

void PosixDispatcher::DeregisterProcTriggerHandler(TProcTriggerHandler handler) {
    // The worker delivers each event to the handlers it saw when the event began, so a
    // handler removing itself still finishes the current event and gets no later one.
    std::lock_guard lock(m_mutex);
    m_handlers.erase(std::remove(m_handlers.begin(), m_handlers.end(), handler), m_handlers.end());
}

void PosixDispatcher::WaitForHandlerCalls() {
    // On the worker, the running handler is itself one of the counted calls, so waiting here would
    // only run out the timeout.
    if (onWorker())
        return;
    std::unique_lock lock(m_mutex);
    // Gives up after 2 s even if calls are still running; the caller learns nothing of which
    // outcome occurred.
    m_handlerCallsDone.wait_for(lock, std::chrono::seconds(2), [this] { return m_handlerCalls == 0; });
}

void PosixDispatcher::SetLogging(bool on) {
    std::lock_guard lock(m_mutex);
    m_logging = on;
}

bool PosixDispatcher::Logging() const {
    std::lock_guard lock(m_mutex);
    return m_logging;
}

void PosixDispatcher::AddDispatchEntry(const std::string& text) {
    std::lock_guard lock(m_mutex);
    logLocked(text);
}

void PosixDispatcher::logLocked(std::string text) {
    if (!m_logging)
        return;
    if (m_log.size() >= MaxLogEntries)
        m_log.pop_front();
    m_log.push_back(std::move(text));
}

std::vector<std::string> PosixDispatcher::DispatchLog() const {
    std::lock_guard lock(m_mutex);
    return {m_log.begin(), m_log.end()};
}

// ---------------------------------------------------------------- triggers

int PosixDispatcher::AddTimerTrigger() {
    std::lock_guard lock(m_mutex);
    // During shutdown, 0 is returned instead of a handle, and nothing throws.
    if (m_shuttingDown)
        return 0;
    const int handle = m_triggers.AddTimer();
    if (handle == 0)
        CheckException(-5001);
    return handle;
}

int PosixDispatcher::AddStatusTrigger(int kind) {
    std::lock_guard lock(m_mutex);
    if (m_shuttingDown)
        return 0;
    if (kind != stModem && kind != stOutBuffFree && kind != stOutBuffUsed)
        CheckException(-1002);
    const int handle = m_triggers.AddStatus(kind);
    if (handle == 0)
        CheckException(-5001);
    return handle;
}

void PosixDispatcher::RemoveTrigger(int handle) {
    std::lock_guard lock(m_mutex);
    if (!m_triggers.Remove(handle))
        CheckException(-5003);
}

void PosixDispatcher::SetTimerTrigger(int handle, std::int32_t ticks, bool activate) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_triggers.SetTimer(handle, ticks, activate, CurrentTicks(m_clock)))
            CheckException(-5003);
    }
    // Wakes the worker so its poll() timeout is recomputed for the new timer. The worker itself
    // recomputes after every delivery.
    if (!onWorker())
        wake();
}

void PosixDispatcher::SetStatusTrigger(int handle, unsigned value, bool activate) {
    {
        std::lock_guard lock(m_mutex);
        LineState line;
        // A modem trigger records the current lines as the baseline that later changes are
        // compared against.
        if (m_triggers.StatusKindOf(handle) == stModem)
            line.ModemLines = modemLinesLocked(); // the lines a change is measured against
        if (!m_triggers.SetStatus(handle, value, activate, line))
            CheckException(-5003);
    }
    if (!onWorker())
        wake();
}

std::int32_t PosixDispatcher::TimerTicksRemaining(int handle) const {
    std::lock_guard lock(m_mutex);
    // An unknown handle gives -5003 as the return value instead of an exception.
    return m_triggers.Remaining(handle, CurrentTicks(m_clock)).value_or(-5003);
}

// ---------------------------------------------------------------- line and bytes

bool PosixDispatcher::CheckDCD() const {
    std::lock_guard lock(m_mutex);
    if (m_failed)
        return false;
    // A device without modem lines (a pseudo-terminal) has nothing that could drop.
    const auto lines = modemLinesLocked();
    // 0x80 is DCD in ModemLines' encoding; a device with no lines never reports a dropped carrier.
    return !lines || (*lines & 0x80u) != 0;
}

bool PosixDispatcher::LineFailed() const {
    std::lock_guard lock(m_mutex);
    return m_failed;
}

void PosixDispatcher::throwIfUnusableLocked() const {
    if (m_device->Fd() < 0)
        CheckException(-2007);
    if (m_failed)
        throwLineFailedLocked();
}

void PosixDispatcher::throwLineFailedLocked() const {
    ThrowCommException(m_device->LostCode(), m_device->LostText());
}

bool PosixDispatcher::CharReady() {
    std::lock_guard lock(m_mutex);
    // Buffered bytes are still reported after a failure; the failure is thrown only once m_in is
    // empty.
    if (!m_in.Empty())
        return true;
    if (m_failed)
        throwLineFailedLocked();
    return false;
}

std::uint8_t PosixDispatcher::GetChar() {
    bool wasFull = false;
    std::uint8_t byte = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_in.Empty()) {
            if (m_failed)
                throwLineFailedLocked();
            ThrowCommException(InputBufferEmptyCode, "Input buffer is empty");
        }
        // A full buffer meant the worker had dropped POLLIN, so it must be woken to read again.
        wasFull = m_in.Free() == 0;
        byte = m_in.Pop();
    }
    if (wasFull && !onWorker())
        wake(); // the worker stopped reading while the buffer was full
    return byte;
}

unsigned PosixDispatcher::InBuffUsed() const {
    std::lock_guard lock(m_mutex);
    return static_cast<unsigned>(m_in.Used());
}

unsigned PosixDispatcher::InBuffFree() const {
    std::lock_guard lock(m_mutex);
    return static_cast<unsigned>(m_in.Free());
}

unsigned PosixDispatcher::OutBuffUsed() const {
    std::lock_guard lock(m_mutex);
    return outUsedLocked();
}

unsigned PosixDispatcher::OutBuffFree() const {
    std::lock_guard lock(m_mutex);
    const unsigned used = outUsedLocked();
    return used >= m_config.OutSize ? 0 : m_config.OutSize - used;
}

void PosixDispatcher::PutChar(std::uint8_t byte) { PutBlock(&byte, 1); }

void PosixDispatcher::PutBlock(const void* data, std::size_t count) {
    if (count == 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        throwIfUnusableLocked();
        const unsigned used = outUsedLocked();
        // Room counts m_out plus the kernel queue against OutSize, and a block that does not fit
        // is refused whole. For example, OutSize 1024 with 1000 used refuses a 30-byte block.
        const unsigned room = used >= m_config.OutSize ? 0 : m_config.OutSize - used;
        if (count > room || count > m_out.Free())
            CheckException(-3006);
        m_out.Push(static_cast<const std::uint8_t*>(data), count);
        // Straight out when the line is idle: the worker only picks up what does not fit.
        writePendingLocked();
        // With everything written and no output trigger to recheck, the worker has nothing new to
        // do.
        if (m_out.Empty() && !m_triggers.OutputTriggerArmed())
            return;
    }
    if (!onWorker())
        wake();
}

void PosixDispatcher::FlushInBuffer() {
    {
        std::lock_guard lock(m_mutex);
        m_in.Clear();
        // Resetting m_newBytes makes the length trigger count afresh from the flush.
        m_newBytes = 0;
        if (!m_failed && m_device->Fd() >= 0)
            m_device->FlushInput();
    }
    if (!onWorker())
        wake();
}

void PosixDispatcher::FlushOutBuffer() {
    {
        std::lock_guard lock(m_mutex);
        m_out.Clear();
        // Drops both the bytes still in m_out and those already handed to the device, when the
        // device can still be reached.
        if (!m_failed && m_device->Fd() >= 0)
            m_device->FlushOutput();
    }
    if (!onWorker())
        wake();
}
