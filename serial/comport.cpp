/*
 * Implements TScComPort on top of PosixDispatcher. Open resolves the COM number to a path, opens
 * either a RemoteDevice or a local SerialDevice, wraps it in a dispatcher that it starts,
 * publishes that dispatcher under Impl's mutex and then runs the ctOpen callbacks. Byte and
 * trigger calls go through Impl::dispatcher(), which raises -2007 while nothing is published.
 * Close runs ctClosing while the worker still runs, then stops and drops the dispatcher and runs
 * ctClosed. Data listeners live in a shared object captured by the dispatcher's notify function,
 * so they outlive any one open.
 */
#include "serial/comport.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "errors/commerrors.h"
#include "serial/comnames.h"
#include "serial/portholder.h"
#include "serial/posixdispatcher.h"
#include "serial/remotedevice.h"

namespace {

// The data listeners of one port. Shared with the dispatcher's worker, which may outlive
// the port by a moment when a handler closed it.
class DataListeners {
public:
    // Ids count up from 1. Each listener sits behind a shared_ptr, so a snapshot taken by Notify
    // keeps it alive after Remove erases the entry.
    int Add(std::function<void()> listener) {
        std::lock_guard lock(m_mutex);
        const int id = ++m_lastId;
        m_entries.push_back({id, std::make_shared<std::function<void()>>(std::move(listener))});
        return id;
    }

    // Once this returns, the listener is not running and never runs again (unless it is the
    // caller: a listener may remove itself).
    void Remove(int id) {
        std::unique_lock lock(m_mutex);
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                       [id](const Entry& e) { return e.Id == id; }),
                        m_entries.end());
        // Waits only for a call running on another thread. Waiting when the caller is the running
        // listener would deadlock, since that call cannot end before Remove returns.
        if (m_running == id && m_runner != std::this_thread::get_id())
            m_idle.wait(lock, [&] { return m_running != id; });
    }

    void Notify() {
        std::vector<Entry> entries;
        {
            std::lock_guard lock(m_mutex);
            // Listeners run on this copy with no lock held, so a listener may add or remove
            // listeners.
            entries = m_entries;
        }
        for (const Entry& entry : entries) {
            {
                std::lock_guard lock(m_mutex);
                // Entries removed by an earlier listener in this round are skipped, which keeps
                // Remove's promise that a removed listener never runs again.
                const bool present = std::any_of(m_entries.begin(), m_entries.end(),
                                                 [&](const Entry& e) { return e.Id == entry.Id; });
                if (!present)
                    continue;
                // Set under the same lock as the presence check, so Remove either erases the entry
                // first or sees it running and waits.
                m_running = entry.Id;
                m_runner = std::this_thread::get_id();
            }
            try {
                (*entry.Listener)();
            } catch (...) {
                // A reader's failure is its own; the port keeps running.
            }
            {
                std::lock_guard lock(m_mutex);
                m_running = 0;
            }
            // Wakes any Remove waiting for this id, after m_running was cleared.
            m_idle.notify_all();
        }
    }

private:
    struct Entry {
        int Id;
        std::shared_ptr<std::function<void()>> Listener;
    };
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<Entry> m_entries;
    int m_lastId = 0;
    // 0 means no call in progress; ids start at 1, so 0 never matches a real listener.
    int m_running = 0;
    // Thread of the call in progress; Remove compares it so a listener removing itself does not
    // wait.
    std::thread::id m_runner;
};

} // namespace

class TScComPort::Impl {
public:
    // Hands back a shared_ptr copy, so the dispatcher stays alive for the whole forwarded call
    // even if Close drops its own reference meanwhile.
    std::shared_ptr<PosixDispatcher> dispatcher() const {
        std::lock_guard lock(m_mutex);
        if (!m_dispatcher)
            CheckException(-2007);
        return m_dispatcher;
    }

    void runCallbacks(TScCallbackType kind) {
        std::vector<std::pair<TUserCallbackEx, void*>> callbacks;
        {
            std::lock_guard lock(m_mutex);
            // Callbacks run on this copy with no lock held, so they may register, deregister or
            // close the port.
            callbacks = m_callbacks;
        }
        for (const auto& entry : callbacks) {
            {
                // A callback may deregister another one (whose object may then be gone).
                std::lock_guard lock(m_mutex);
                if (std::find(m_callbacks.begin(), m_callbacks.end(), entry) == m_callbacks.end())
                    continue;
            }
            entry.first(entry.second, kind);
        }
    }

    mutable std::mutex m_mutex;
    std::shared_ptr<PosixDispatcher> m_dispatcher;
    std::vector<std::pair<TUserCallbackEx, void*>> m_callbacks;
    std::shared_ptr<DataListeners> m_listeners = std::make_shared<DataListeners>();
    // True from Close's first check until ClosingFlag's destructor; a Close called from a
    // ctClosing callback then returns at once.
    bool m_closing = false;
};

// The clock is kept by reference and must outlive the port.
TScComPort::TScComPort(Clock& clock) : m_clock(clock), m_impl(std::make_unique<Impl>()) {}

// Close runs user callbacks, which may throw.
TScComPort::~TScComPort() {
    try {
        Close();
    } catch (...) {
        // A callback's failure cannot be reported from a destructor.
    }
}

// The resolver wins; an empty answer falls back to the fixed rule, e.g. COM33 with no mapping
// gives /dev/ttyUSB0. Numbers below 1 give "".
std::string TScComPort::DevicePath() const {
    if (m_comNumber < 1)
        return {};
    if (m_resolver) {
        std::string mapped = m_resolver(m_comNumber);
        if (!mapped.empty())
            return mapped;
    }
    return DefaultComDevice(m_comNumber);
}

std::string TScComPort::PortName() const {
    return m_portName.empty() ? "COM" + std::to_string(m_comNumber) : m_portName;
}

void TScComPort::Open() {
    // An open port is left as it is, so settings changed since the open apply only after Close and
    // Open.
    if (IsOpen())
        return;
    if (m_comNumber == 0)
        CheckException(-2011);
    const std::string path = DevicePath();
    // A negative number passes the check above and ends here, since DevicePath gives "" for it.
    if (path.empty())
        CheckException(-2001);
    if (m_canceller && m_canceller->Cancelled())
        ThrowOpenCancelled(path);

    SerialLineConfig line;
    line.Line.Baud = m_baud;
    line.Line.DataBits = m_dataBits;
    line.Line.StopBits = m_stopBits;
    line.Line.Parity = static_cast<int>(m_parity);
    // Either RTS or CTS turns on RTS/CTS flow: hwfUseRTS (2) gives true, hwfUseDTR (1) alone gives
    // false. DTR and DSR options do not reach the line settings.
    line.RtsCts = (m_hwFlow & (hwfUseRTS | hwfRequireCTS)) != 0;
    std::unique_ptr<PortDevice> device;
    try {
        // Cleared first, so a remote or failed open leaves it empty.
        m_lineNote.clear();
        if (IsRemotePortName(path)) {
            device = std::make_unique<RemoteDevice>(path, line, m_canceller.get());
        } else {
            auto serial = std::make_unique<SerialDevice>(path, line, m_lockDir, PortName());
            m_lineNote = serial->LatencyNote();
            device = std::move(serial);
        }
    } catch (const EAlreadyOpen& e) {
        if (IsRemotePortName(path))
            throw; // the text already names the server
        // The catalogue's words stay first; who holds the port and how to free it follow.
        HolderSources sources;
        sources.LockDir = m_lockDir;
        throw EAlreadyOpen(e.ErrorCode(), e.what() + BusyPortAdvice(path, sources));
    } catch (const EOpenComm& e) {
        // Only a local EACCES gains the advice text; every other open error passes through
        // unchanged.
        if (e.ErrorCode() != SystemErrorCode(EACCES) || IsRemotePortName(path))
            throw;
        throw EOpenComm(e.ErrorCode(), e.what() + PermissionAdvice(path));
    }

    PosixDispatcher::Config config;
    config.InSize = m_inSize;
    config.OutSize = m_outSize;
    config.Line = line.Line;
    // The callback captures its own reference to the listeners, so a worker finishing after the
    // port is gone still reaches a live object.
    auto listeners = m_impl->m_listeners;
    auto dispatcher = std::make_shared<PosixDispatcher>(std::move(device), m_clock, config,
                                                        [listeners] { listeners->Notify(); });
    // Started before it is published; if Start throws, nothing is published and the port stays
    // closed.
    dispatcher->Start();
    {
        std::lock_guard lock(m_impl->m_mutex);
        m_impl->m_dispatcher = dispatcher;
    }
    // Runs after publishing, so ctOpen callbacks find the port open and usable.
    m_impl->runCallbacks(ctOpen);
}

void TScComPort::Close() {
    std::shared_ptr<PosixDispatcher> dispatcher;
    {
        std::lock_guard lock(m_impl->m_mutex);
        if (!m_impl->m_dispatcher || m_impl->m_closing)
            return; // closed, or a ctClosing callback closing again
        m_impl->m_closing = true;
        dispatcher = m_impl->m_dispatcher;
    }
    // Even when a ctClosing callback or Stop throws, this destructor drops the dispatcher and
    // clears the flag, so the port ends closed and can be opened again.
    struct ClosingFlag {
        Impl& impl;
        ~ClosingFlag() {
            std::lock_guard lock(impl.m_mutex);
            impl.m_dispatcher.reset();
            impl.m_closing = false;
        }
    };
    {
        ClosingFlag flag{*m_impl};
        // The transfer engine cancels here, while the worker still runs and the line is up.
        dispatcher->BeginShutdown();
        m_impl->runCallbacks(ctClosing);
        // Stopped only after the ctClosing callbacks, which rely on the running worker.
        dispatcher->Stop();
    }
    // Drops this function's reference; a forwarded call still in progress may hold the dispatcher
    // a while longer.
    dispatcher.reset();
    // IsOpen already reports false when ctClosed callbacks run.
    m_impl->runCallbacks(ctClosed);
}

bool TScComPort::IsOpen() const {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_dispatcher != nullptr;
}

TScBaseDispatcher& TScComPort::ValidDispatcher() const { return *m_impl->dispatcher(); }

void TScComPort::RegisterUserCallbackEx(TUserCallbackEx callback, void* object) {
    if (!callback)
        return;
    std::lock_guard lock(m_impl->m_mutex);
    // Duplicates are kept: a pair registered twice is called twice per event.
    m_impl->m_callbacks.emplace_back(callback, object);
}

void TScComPort::DeregisterUserCallbackEx(TUserCallbackEx callback, void* object) {
    std::lock_guard lock(m_impl->m_mutex);
    auto& list = m_impl->m_callbacks;
    list.erase(std::remove(list.begin(), list.end(), std::make_pair(callback, object)), list.end());
}

// Each forwarding call raises -2007 on a closed port and holds its own reference to the dispatcher
// for the length of the call.
void TScComPort::PutChar(std::uint8_t byte) { m_impl->dispatcher()->PutChar(byte); }
void TScComPort::PutBlock(const void* data, std::size_t count) {
    m_impl->dispatcher()->PutBlock(data, count);
}
void TScComPort::PutString(std::string_view text) {
    m_impl->dispatcher()->PutBlock(text.data(), text.size());
}
std::uint8_t TScComPort::GetChar() { return m_impl->dispatcher()->GetChar(); }
bool TScComPort::CharReady() { return m_impl->dispatcher()->CharReady(); }
unsigned TScComPort::InBuffUsed() const { return m_impl->dispatcher()->InBuffUsed(); }
unsigned TScComPort::InBuffFree() const { return m_impl->dispatcher()->InBuffFree(); }
unsigned TScComPort::OutBuffUsed() const { return m_impl->dispatcher()->OutBuffUsed(); }
unsigned TScComPort::OutBuffFree() const { return m_impl->dispatcher()->OutBuffFree(); }
void TScComPort::FlushInBuffer() { m_impl->dispatcher()->FlushInBuffer(); }
void TScComPort::FlushOutBuffer() { m_impl->dispatcher()->FlushOutBuffer(); }
bool TScComPort::CheckDCD() const { return m_impl->dispatcher()->CheckDCD(); }

int TScComPort::AddTimerTrigger() { return m_impl->dispatcher()->AddTimerTrigger(); }
int TScComPort::AddStatusTrigger(int kind) { return m_impl->dispatcher()->AddStatusTrigger(kind); }
void TScComPort::RemoveTrigger(int handle) { m_impl->dispatcher()->RemoveTrigger(handle); }
void TScComPort::SetTimerTrigger(int handle, std::int32_t ticks, bool activate) {
    m_impl->dispatcher()->SetTimerTrigger(handle, ticks, activate);
}
void TScComPort::SetStatusTrigger(int handle, unsigned value, bool activate) {
    m_impl->dispatcher()->SetStatusTrigger(handle, value, activate);
}

int TScComPort::AddDataListener(std::function<void()> listener) {
    return m_impl->m_listeners->Add(std::move(listener));
}

// May block until a call of this listener on the worker ends.
void TScComPort::RemoveDataListener(int id) { m_impl->m_listeners->Remove(id); }
