#include <gtest/gtest.h>

#include "transfer/ratemeter.h"

using namespace std::chrono_literals;

namespace {

// A paced line: one 1024-byte block acknowledged every `period`, after `handshake`.
void FeedBlocks(RateMeter& meter, std::chrono::milliseconds handshake,
                std::chrono::milliseconds period, int blocks, std::chrono::milliseconds report) {
    // Reports come at their own rhythm; the count moves only when a block is acknowledged.
    const auto end = handshake + period * blocks;
    for (auto t = 0ms; t <= end; t += report) {
        std::int64_t done = 0;
        if (t >= handshake) {
            done = std::min<std::int64_t>(blocks, (t - handshake) / period) * 1024;
        }
        meter.Add(t, done);
    }
}

} // namespace

TEST(RateMeter, MeasuresAPacedLineAndIgnoresTheHandshake) {
    // 1024 bytes every 536 ms is 1910 B/s; the receiver took 3 s to start.
    RateMeter meter;
    FeedBlocks(meter, 3000ms, 536ms, 20, 550ms);
    EXPECT_NEAR(meter.BytesPerSecond(), 1024.0 * 1000 / 536, 1024.0 * 1000 / 536 * 0.02);
}

TEST(RateMeter, TimeLeftAfterATenthIsWithinTenPercent) {
    // 64 KiB at 1908.8 B/s, read at 10 %, 20 % and 50 %, with reports every 550 ms.
    const std::int64_t total = 64 * 1024;
    const auto period = std::chrono::milliseconds(536);
    for (const int percent : {10, 20, 50}) {
        RateMeter meter;
        const int blocks = static_cast<int>(total / 1024 * percent / 100);
        FeedBlocks(meter, 1500ms, period, blocks, 550ms);
        const auto now = 1500ms + period * blocks;
        const auto left = meter.TimeLeft(now, total);
        ASSERT_TRUE(left.has_value()) << percent;
        const double real = static_cast<double>((period * (total / 1024 - blocks)).count());
        EXPECT_NEAR(static_cast<double>(left->count()), real, real * 0.10) << percent << " %";
    }
}

TEST(RateMeter, UnknownUntilASecondWasSeenAndStartsOverOnANewFile) {
    RateMeter meter;
    meter.Add(0ms, 0);
    meter.Add(100ms, 1024);
    meter.Add(600ms, 2048);
    EXPECT_EQ(meter.BytesPerSecond(), 0);
    EXPECT_FALSE(meter.TimeLeft(600ms, 65536).has_value());
    meter.Add(1200ms, 3072);
    EXPECT_GT(meter.BytesPerSecond(), 0);
    meter.Add(1300ms, 1024); // the count went back: the next file
    EXPECT_EQ(meter.BytesPerSecond(), 0);
}

TEST(RateMeter, FollowsAChangeOfSpeedWithinTheWindow) {
    // Fast for 20 s, then half the speed: after a window the old speed is forgotten.
    RateMeter meter(4000ms);
    std::int64_t bytes = 0;
    auto t = 0ms;
    for (; t < 20000ms; t += 500ms) {
        meter.Add(t, bytes += 1024);
    }
    for (auto until = t + 8000ms; t < until; t += 1000ms) {
        meter.Add(t, bytes += 1024);
    }
    EXPECT_NEAR(meter.BytesPerSecond(), 1024.0, 1.0);
}

TEST(RateMeter, UpgradeTimeLeftAddsTheFilesAfterAndThePauses) {
    EXPECT_EQ(UpgradeTimeLeft(2000ms, 19088, 1908.8, 7000ms), 19000ms);
    EXPECT_EQ(UpgradeTimeLeft(0ms, 1000, 0, 1000ms), 1000ms); // no rate yet: pauses only
}
