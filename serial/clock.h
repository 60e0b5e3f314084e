#pragma once
// Time source of the serial layer, the transfer engine and the upgrade sequencer.
//
// Everything that waits or times out asks a Clock instead of the system, so a test can
// run a 60 s protocol time-out or the sequencer's 6 s pause without waiting for it.
// The program itself always uses systemClock(); there is no switch for it.
//
// Thread safety: now() may be called from any thread. sleepFor() blocks the caller
// (the system clock) or advances the time at once (the manual clock).

#include <atomic>
#include <chrono>

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary origin.
    virtual std::chrono::milliseconds now() const = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// The monotonic system clock (std::chrono::steady_clock).
Clock& systemClock();

// A clock that only moves when told to: advance() or sleepFor(). For tests.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::milliseconds start = std::chrono::milliseconds{0})
        : m_now(start.count()) {}
    std::chrono::milliseconds now() const override {
        return std::chrono::milliseconds{m_now.load()};
    }
    void sleepFor(std::chrono::milliseconds duration) override { advance(duration); }
    void advance(std::chrono::milliseconds duration) { m_now += duration.count(); }

private:
    std::atomic<long long> m_now;
};

// A clock that runs `factor` times faster than the system clock: sleeping d really sleeps
// d / factor. For tests that talk to a real peer but must not wait out long pauses.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(int factor);
    std::chrono::milliseconds now() const override;
    void sleepFor(std::chrono::milliseconds duration) override;

private:
    int m_factor;
    std::chrono::steady_clock::time_point m_origin;
};
