/*
 * Implements the recorder the port's dispatcher reports to, and the fixture that sets up a port on
 * a pseudo-terminal. Handler is a plain function: it finds the dispatcher from the upper 16 bits
 * of the context and the recorder from data slot 1. Add appends under m_mutex and wakes any
 * WaitFor, whose predicate runs under the same lock. The fixture writes the settings file before
 * Configure installs a resolver that reads it.
 */
#include "portfixture.h"

#include "profile/comportmap.h"

#include <algorithm>

// Returns 0 whether or not anything was recorded.
std::uint32_t EventRecorder::Handler(std::uint32_t event, std::uint32_t trigger, std::uint32_t context) {
    TScBaseDispatcher* dispatcher = DispatcherByHandle(static_cast<std::uint16_t>(context >> 16));
    if (!dispatcher)
        return 0;
    // With slot 1 empty, as in tests that use only slot 2, the event is dropped.
    if (auto* recorder = static_cast<EventRecorder*>(dispatcher->GetDataPointer(1)))
        recorder->Add({event, trigger, context});
    return 0;
}

void EventRecorder::Add(const RecordedEvent& e) {
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(e);
    }
    // Notifies after releasing the lock, so a woken waiter can take the mutex at once.
    m_changed.notify_all();
}

// Returns a copy, so callers read it without holding the lock.
std::vector<RecordedEvent> EventRecorder::Events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

int EventRecorder::Count(std::uint32_t event, std::uint32_t trigger) const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_events.begin(), m_events.end(), [&](const RecordedEvent& e) {
        return e.Event == event && e.Trigger == trigger;
    }));
}

bool EventRecorder::WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate is checked before the first wait and after every wake-up, so a condition
    // already met returns true at once.
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_events); });
}

bool EventRecorder::WaitForCount(std::uint32_t event, std::uint32_t trigger, int count,
                                 std::chrono::milliseconds timeout) const {
    return WaitFor(
        [&](const std::vector<RecordedEvent>& events) {
            return std::count_if(events.begin(), events.end(), [&](const RecordedEvent& e) {
                       return e.Event == event && e.Trigger == trigger;
                   }) >= count;
        },
        timeout);
}

PortFixture::PortFixture() {
    m_settings = m_dir.File("nvx310-upgrader.ini");
    // Maps COM5 to the pty's slave path, for example COMPORT=5 and COM5=/dev/pts/3, each line
    // ending in CR LF.
    m_dir.WriteFile("nvx310-upgrader.ini", "COMPORT=5\r\nCOM5=" + m_pty.SlavePath() + "\r\n");
    Configure(m_port);
}

void PortFixture::Configure(TScComPort& port) const {
    // As the session window does: the technician's settings file wins over the fixed rule.
    port.SetDeviceResolver(SettingsFileResolver(m_settings));
    port.SetLockDirectory(m_dir.Path());
    port.SetComNumber(ComNumber);
    port.SetBaud(19200);
    port.SetDataBits(8);
    port.SetStopBits(1);
    port.SetParity(pNone);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
}

void PortFixture::OpenWithRecorder() {
    m_port.Open();
    TScBaseDispatcher& d = m_port.ValidDispatcher();
    // The slot is filled before the handler is registered, so the first event already finds the
    // recorder.
    d.SetDataPointer(&m_recorder, 1);
    d.RegisterProcTriggerHandler(&EventRecorder::Handler);
}
