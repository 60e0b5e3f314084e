/*
 * Converts a Clock reading into 55 ms ticks taken from a wrapping 31-bit millisecond count. The
 * timer functions handle the wrap, after which the tick count starts again from 0.
 */
#include "serial/ticks.h"

#include <algorithm>

namespace {
constexpr std::int64_t MsPerTick = 55;
// The engine's millisecond counter is 31 bits wide; MaxTicks is where its tick count wraps.
constexpr std::int64_t MsWrap = std::int64_t{1} << 31;
} // namespace

std::int32_t CurrentTicks(const Clock& clock) {
    // A negative count leaves a negative remainder, which is moved back into 0..MsWrap-1.
    std::int64_t ms = clock.now().count() % MsWrap;
    if (ms < 0)
        ms += MsWrap;
    return static_cast<std::int32_t>(ms / MsPerTick);
}

void NewTimer(EventTimer& timer, std::int32_t ticks, std::int32_t now) {
    ticks = std::clamp(ticks, std::int32_t{0}, MaxTicks);
    timer.StartTicks = now;
    timer.ExpireTicks = now + ticks;
}

std::int32_t ElapsedTime(const EventTimer& timer, std::int32_t now) {
    std::int32_t elapsed = now - timer.StartTicks;
    // For example, with start MaxTicks-10 and now 5 (after the wrap), the elapsed time is
    // 5-(MaxTicks-10)+MaxTicks = 15.
    if (now < timer.StartTicks)
        elapsed += MaxTicks;
    return elapsed;
}

std::int32_t RemainingTime(const EventTimer& timer, std::int32_t now) {
    std::int32_t remaining = timer.ExpireTicks - now;
    if (now < timer.StartTicks)
        remaining -= MaxTicks;
    return std::max(remaining, std::int32_t{0});
}

bool TimerExpired(const EventTimer& timer, std::int32_t now) {
    if (timer.ExpireTicks < now)
        return true;
    // ExpireTicks may go past MaxTicks. For example, start MaxTicks-10 with 20 ticks gives an
    // expiry of MaxTicks+10; at now 15 after the wrap, MaxTicks+10 < 15+MaxTicks, so the timer has
    // expired.
    return now < timer.StartTicks && timer.ExpireTicks < now + MaxTicks;
}
