#pragma once
// The trigger slots of one dispatcher: timer triggers and status triggers, their arming and
// the decision which of them fire. Plain data; the dispatcher holds its lock around every
// call and delivers the fired triggers after letting go of it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "serial/ticks.h"

struct FiredTrigger {
    std::uint32_t Event = 0;   // peTimerExpired or peStatusTrigger
    int Handle = 0;
    std::uint32_t Low16 = 0;   // free or used output bytes for status triggers
};

// What the status triggers look at.
struct LineState {
    unsigned OutUsed = 0;
    unsigned OutFree = 0;
    std::optional<unsigned> ModemLines; // modem-status bits (0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD)
};

class TriggerList {
public:
    static constexpr int MaxTriggers = 64;

    // A new handle, or 0 when every slot is taken.
    int AddTimer();
    int AddStatus(int kind);
    bool Remove(int handle);
    void Clear() { m_triggers.clear(); }

    // false for a handle that is not a trigger of that type.
    bool SetTimer(int handle, std::int32_t ticks, bool activate, std::int32_t now);
    bool SetStatus(int handle, unsigned value, bool activate, const LineState& line);
    // Kind of a status trigger; 0 for a timer or an unknown handle.
    int StatusKindOf(int handle) const;
    // Ticks left on a timer trigger (0 once expired or never armed); nullopt when unknown.
    std::optional<std::int32_t> Remaining(int handle, std::int32_t now) const;

    // Appends every trigger that fires now and disarms it (one-shot).
    void Collect(std::int32_t now, const LineState& line, std::vector<FiredTrigger>& fired);

    // Time until the nearest armed timer can fire, at tick `now` (clock reading nowMs);
    // nullopt when no timer is armed.
    std::optional<std::chrono::milliseconds> NextTimerDue(std::int32_t now,
                                                          std::chrono::milliseconds nowMs) const;
    bool OutputTriggerArmed() const;
    bool ModemTriggerArmed() const;

private:
    enum class Type { Timer, Status };
    struct Trigger {
        int Handle = 0;
        Type Kind = Type::Timer;
        int StatusKind = 0;
        bool Active = false;
        std::int32_t Duration = 0;
        EventTimer Timer;
        unsigned Value = 0;
        unsigned ModemBaseline = 0;
    };
    int add(Type type, int statusKind);
    Trigger* find(int handle);
    const Trigger* find(int handle) const;

    std::vector<Trigger> m_triggers;
};
