#pragma once
// The transfer engine's time base: ticks of 55 ms (about 18.2 a second), read from a
// Clock so tests can move time by hand. Timer triggers of the dispatcher and the
// engine's TransferTimer both count in ticks. Pure functions.

#include <cstdint>

#include "serial/clock.h"

// Longest timer duration; also the wrap span used by the elapsed/remaining rules.
inline constexpr std::int32_t MaxTicks = 39045157;

// clock.now() in milliseconds / 55.
std::int32_t CurrentTicks(const Clock& clock);

inline constexpr std::int32_t Secs2Ticks(std::int32_t secs) { return secs * 1675 / 92; }
inline constexpr std::int32_t Ticks2Secs(std::int32_t ticks) { return (ticks + 9) * 92 / 1675; }
inline constexpr std::int32_t MSec2Ticks(std::int32_t ms) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(ms) * 1675 / 92000);
}

struct EventTimer {
    std::int32_t StartTicks = 0;
    std::int32_t ExpireTicks = 0;
};

// Starts a timer at `now` lasting `ticks` (capped at MaxTicks).
void NewTimer(EventTimer& timer, std::int32_t ticks, std::int32_t now);
// now - start, plus MaxTicks when now < start.
std::int32_t ElapsedTime(const EventTimer& timer, std::int32_t now);
// expire - now, minus MaxTicks when now < start, never below 0.
std::int32_t RemainingTime(const EventTimer& timer, std::int32_t now);
// expire < now, or (now < start and expire < now + MaxTicks).
bool TimerExpired(const EventTimer& timer, std::int32_t now);
