// The engine's 55 ms ticks: conversions and the wrap rules of its timers.

#include <gtest/gtest.h>

#include "serial/ticks.h"

using namespace std::chrono_literals;

namespace {

// Each row feeds one input to all three conversions and pins the exact integer results, so any
// change in rounding shows up: one second is 18 ticks, while one tick gives 0 seconds and 10 ms
// gives 0 ticks.
TEST(Ticks, ConversionsUseTheEnginesIntegerFormulas) {
    struct Case {
        std::int32_t In, Secs2Ticks, Ticks2Secs, MSec2Ticks;
    };
    const Case cases[] = {
        {0, 0, 0, 0},         {1, 18, 0, 0},           {10, 182, 1, 0},       {60, 1092, 3, 1},
        {55, 1001, 3, 1},     {1000, 18206, 55, 18},   {8000, 145652, 439, 145}, {182, 3313, 10, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Secs2Ticks(c.In), c.Secs2Ticks) << c.In;
        EXPECT_EQ(Ticks2Secs(c.In), c.Ticks2Secs) << c.In;
        EXPECT_EQ(MSec2Ticks(c.In), c.MSec2Ticks) << c.In;
    }
    // A value near the top of the 32-bit range must still give the exact tick count, not a wrapped
    // or negative one.
    EXPECT_EQ(MSec2Ticks(2'000'000'000), 36'413'043) << "no overflow on large values";
}

TEST(Ticks, CurrentTicksDividesTheClockBy55AndWrapsWithIt) {
    ManualClock clock;
    EXPECT_EQ(CurrentTicks(clock), 0);
    // 54 ms is still tick 0 and 55 ms is tick 1, so the division by 55 truncates.
    clock.advance(54ms);
    EXPECT_EQ(CurrentTicks(clock), 0);
    clock.advance(1ms);
    EXPECT_EQ(CurrentTicks(clock), 1);
    // 2^31 - 1 ms is the last reading of the 31-bit millisecond counter, so it maps to MaxTicks,
    // (2^31 - 1) / 55 truncated, which is 39,045,157.
    ManualClock late{std::chrono::milliseconds((std::int64_t{1} << 31) - 1)};
    EXPECT_EQ(CurrentTicks(late), MaxTicks);
    late.advance(1ms);
    EXPECT_EQ(CurrentTicks(late), 0) << "the 31-bit millisecond counter wrapped";
}

// Start and Now are tick readings and Duration is the armed length; the last three fields are the
// expected answers at Now.
struct TimerCase {
    const char* Name;
    std::int32_t Start, Duration, Now;
    std::int32_t Elapsed, Remaining;
    bool Expired;
};

class TimerRules : public ::testing::TestWithParam<TimerCase> {};

TEST_P(TimerRules, ElapsedRemainingExpired) {
    const TimerCase& c = GetParam();
    EventTimer t;
    NewTimer(t, c.Duration, c.Start);
    EXPECT_EQ(ElapsedTime(t, c.Now), c.Elapsed);
    EXPECT_EQ(RemainingTime(t, c.Now), c.Remaining);
    EXPECT_EQ(TimerExpired(t, c.Now), c.Expired);
}

// AtExpiry shows that a timer expires only once elapsed exceeds its duration. The wrapped rows
// count MaxTicks and 0 as one reading, so elapsed is 3 + MaxTicks - (MaxTicks - 2) = 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerRules,
    ::testing::Values(TimerCase{"JustStarted", 100, 10, 100, 0, 10, false},
                      TimerCase{"Halfway", 100, 10, 105, 5, 5, false},
                      TimerCase{"AtExpiry", 100, 10, 110, 10, 0, false},
                      TimerCase{"PastExpiry", 100, 10, 111, 11, 0, true},
                      TimerCase{"ZeroDuration", 100, 0, 101, 1, 0, true},
                      TimerCase{"CappedDuration", 0, MaxTicks + 5, 1, 1, MaxTicks - 1, false},
                      // The counter wrapped after the timer started near its end.
                      TimerCase{"WrappedNotDue", MaxTicks - 2, 10, 3, 5, 5, false},
                      TimerCase{"WrappedDue", MaxTicks - 2, 1, 3, 5, 0, true}),
    [](const ::testing::TestParamInfo<TimerCase>& param) { return std::string(param.param.Name); });

} // namespace
