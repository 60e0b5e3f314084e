/*
 * Keeps up to MaxTriggers triggers in a vector and looks them up by handle. Handles are given out
 * lowest-free-first, so freed numbers are used again. SetTimer and SetStatus arm a trigger.
 * Collect checks every armed trigger against the tick count and line state and disarms those that
 * fire. NextTimerDue turns the nearest timer into a delay in milliseconds.
 */
#include "serial/triggerlist.h"

#include <algorithm>

#include "serial/dispatcher.h"

// Returns 0 when the list is full. For example, with handles 1, 2 and 4 taken, the next handle is
// 3.
int TriggerList::add(Type type, int statusKind) {
    if (static_cast<int>(m_triggers.size()) >= MaxTriggers)
        return 0;
    // The lowest free handle, so a long session never runs out of numbers.
    int handle = 1;
    while (find(handle))
        ++handle;
    Trigger t;
    t.Handle = handle;
    t.Kind = type;
    t.StatusKind = statusKind;
    m_triggers.push_back(t);
    return handle;
}

int TriggerList::AddTimer() { return add(Type::Timer, 0); }
int TriggerList::AddStatus(int kind) { return add(Type::Status, kind); }

bool TriggerList::Remove(int handle) {
    auto it = std::find_if(m_triggers.begin(), m_triggers.end(),
                           [handle](const Trigger& t) { return t.Handle == handle; });
    if (it == m_triggers.end())
        return false;
    m_triggers.erase(it);
    return true;
}

TriggerList::Trigger* TriggerList::find(int handle) {
    for (Trigger& t : m_triggers)
        if (t.Handle == handle)
            return &t;
    return nullptr;
}

const TriggerList::Trigger* TriggerList::find(int handle) const {
    for (const Trigger& t : m_triggers)
        if (t.Handle == handle)
            return &t;
    return nullptr;
}

// A ticks value of 0 or less keeps the earlier duration, so re-arming restarts the timer with the
// same length. A new timer's duration is 0, so it fires as soon as the tick count passes `now`.
bool TriggerList::SetTimer(int handle, std::int32_t ticks, bool activate, std::int32_t now) {
    Trigger* t = find(handle);
    if (!t || t->Kind != Type::Timer)
        return false;
    if (ticks > 0)
        t->Duration = ticks;
    NewTimer(t->Timer, t->Duration, now);
    // With activate false, the timer is still restarted but left disarmed.
    t->Active = activate;
    return true;
}

bool TriggerList::SetStatus(int handle, unsigned value, bool activate, const LineState& line) {
    Trigger* t = find(handle);
    if (!t || t->Kind != Type::Status)
        return false;
    t->Value = value;
    // The baseline is taken once, here; a stModem trigger fires on a change relative to this
    // snapshot and not to the previous reading. Unknown modem lines count as 0.
    t->ModemBaseline = line.ModemLines.value_or(0);
    t->Active = activate;
    return true;
}

int TriggerList::StatusKindOf(int handle) const {
    const Trigger* t = find(handle);
    return t && t->Kind == Type::Status ? t->StatusKind : 0;
}

std::optional<std::int32_t> TriggerList::Remaining(int handle, std::int32_t now) const {
    const Trigger* t = find(handle);
    if (!t || t->Kind != Type::Timer)
        return std::nullopt;
    // A trigger that has fired is disarmed by Collect, so it also reports 0.
    if (!t->Active)
        return 0;
    return RemainingTime(t->Timer, now);
}

void TriggerList::Collect(std::int32_t now, const LineState& line, std::vector<FiredTrigger>& fired) {
    for (Trigger& t : m_triggers) {
        if (!t.Active)
            continue;
        if (t.Kind == Type::Timer) {
            if (TimerExpired(t.Timer, now)) {
                t.Active = false;
                fired.push_back({peTimerExpired, t.Handle, 0});
            }
            continue;
        }
        bool fire = false;
        std::uint32_t low = 0;
        switch (t.StatusKind) {
        case stOutBuffFree:
            // Low16 gets only the low 16 bits; for example, 70000 free bytes report as 4464.
            fire = line.OutFree >= t.Value;
            low = line.OutFree & 0xFFFFu;
            break;
        case stOutBuffUsed:
            fire = line.OutUsed <= t.Value;
            low = line.OutUsed & 0xFFFFu;
            break;
        case stModem:
            fire = line.ModemLines && ((*line.ModemLines ^ t.ModemBaseline) & t.Value) != 0;
            break;
        default:
            break;
        }
        if (fire) {
            t.Active = false;
            fired.push_back({peStatusTrigger, t.Handle, low});
        }
    }
}

std::optional<std::chrono::milliseconds> TriggerList::NextTimerDue(std::int32_t now,
                                                                    std::chrono::milliseconds nowMs) const {
    using std::chrono::milliseconds;
    // The same 31-bit millisecond count the ticks come from.
    constexpr std::int64_t wrap = std::int64_t{1} << 31;
    // The double modulo keeps the count inside 0..wrap-1 even for negative readings.
    const std::int64_t ms = ((nowMs.count() % wrap) + wrap) % wrap;
    std::optional<milliseconds> nearest;
    for (const Trigger& t : m_triggers) {
        if (!t.Active || t.Kind != Type::Timer)
            continue;
        // A timer fires once the tick count has passed its expiry tick.
        const std::int64_t intoTick = ms % 55;
        // A timer fires only when now > expire, which is the start of tick now+remaining+1, that
        // many ticks ahead less the time already spent in the current tick. For example, 2 ticks
        // left at 20 ms into the tick gives 3*55-20 = 145 ms.
        const std::int64_t due = TimerExpired(t.Timer, now)
                                     ? 0
                                     : (std::int64_t{RemainingTime(t.Timer, now)} + 1) * 55 - intoTick;
        // Clamped so the caller is never given a negative delay.
        const milliseconds d{std::max<std::int64_t>(due, 0)};
        if (!nearest || d < *nearest)
            nearest = d;
    }
    return nearest;
}

bool TriggerList::OutputTriggerArmed() const {
    return std::any_of(m_triggers.begin(), m_triggers.end(), [](const Trigger& t) {
        return t.Active && t.Kind == Type::Status &&
               (t.StatusKind == stOutBuffFree || t.StatusKind == stOutBuffUsed);
    });
}

bool TriggerList::ModemTriggerArmed() const {
    return std::any_of(m_triggers.begin(), m_triggers.end(), [](const Trigger& t) {
        return t.Active && t.Kind == Type::Status && t.StatusKind == stModem;
    });
}
