#pragma once
// The clock of the upgrade tests. Sleeps of kPauseThreshold or more are the sequencer's
// pauses: they are reported to the listener and skipped (the clock's time moves, real time
// does not). Shorter sleeps - the exchange's 1 ms polling - run `factor` times faster than
// real time for a peer that answers in real time, or, with factor 0, only move the clock's
// time, which makes a silent peer's time-outs exact and instant.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "serial/clock.h"

class TestClock final : public Clock {
public:
    static constexpr std::chrono::milliseconds kPauseThreshold{500};

    explicit TestClock(int factor) : m_factor(factor), m_origin(std::chrono::steady_clock::now()) {}

    void SetPauseListener(std::function<void(std::chrono::milliseconds)> listener) {
        m_onPause = std::move(listener);
    }

    std::chrono::milliseconds now() const override {
        std::chrono::milliseconds scaled{0};
        if (m_factor > 0)
            scaled = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - m_origin) *
                     m_factor;
        return scaled + std::chrono::milliseconds{m_offset.load()};
    }

    void sleepFor(std::chrono::milliseconds duration) override {
        if (duration >= kPauseThreshold) {
            if (m_onPause)
                m_onPause(duration);
            m_offset += duration.count();
        } else if (m_factor > 0) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(duration.count() * 1000 / m_factor));
        } else {
            m_offset += duration.count();
        }
    }

private:
    int m_factor;
    std::chrono::steady_clock::time_point m_origin;
    std::atomic<long long> m_offset{0};
    std::function<void(std::chrono::milliseconds)> m_onPause;
};
