#pragma once
// A port on a pseudo-terminal, named COM5 through a settings file, and a recorder of the
// events its dispatcher delivers. The recorder sits in data slot 1, where the handler (a
// plain function, like the transfer engine's state functions) finds it from the context.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

#include "serial/comport.h"
#include "support/pty.h"

struct RecordedEvent {
    std::uint32_t Event;
    std::uint32_t Trigger;
    std::uint32_t Context;
};

class EventRecorder {
public:
    static std::uint32_t Handler(std::uint32_t event, std::uint32_t trigger, std::uint32_t context);

    void Add(const RecordedEvent& e);
    std::vector<RecordedEvent> Events() const;
    int Count(std::uint32_t event, std::uint32_t trigger) const;
    // Waits (real time) until pred holds over the events; returns whether it did.
    bool WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;
    bool WaitForCount(std::uint32_t event, std::uint32_t trigger, int count,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

class PortFixture : public ::testing::Test {
protected:
    static constexpr int ComNumber = 5;

    PortFixture();
    // Configures the session's line: 19200, 8, none, 1, RTS/CTS.
    void Configure(TScComPort& port) const;
    // Opens m_port and registers the recorder as a trigger handler.
    void OpenWithRecorder();

    PtyPair m_pty;
    TempDir m_dir;
    std::string m_settings;
    ManualClock m_clock;
    EventRecorder m_recorder; // outlives the port, whose worker reports to it
    TScComPort m_port{m_clock};
};
