/*
 * Supplies the process-wide steady clock and a test clock that runs a fixed factor faster.
 */
#include "serial/clock.h"

#include <thread>

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::milliseconds now() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    void sleepFor(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

} // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

// A factor below 1 becomes 1, so sleepFor never divides by zero.
ScaledClock::ScaledClock(int factor)
    : m_factor(factor < 1 ? 1 : factor), m_origin(std::chrono::steady_clock::now()) {}

std::chrono::milliseconds ScaledClock::now() const {
    auto real = std::chrono::steady_clock::now() - m_origin;
    // Cut to whole milliseconds before scaling: factor 10 after 150.7 ms reads 1500 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(real) * m_factor;
}

void ScaledClock::sleepFor(std::chrono::milliseconds duration) {
    // Divided in microseconds, so at factor 10 a 5 ms sleep lasts 500 µs, not 0.
    std::this_thread::sleep_for(std::chrono::microseconds(duration.count() * 1000 / m_factor));
}
