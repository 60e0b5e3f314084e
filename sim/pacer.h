#pragma once
// Paces one direction of the line at a bit rate: 10 bits per byte (start, 8 data, stop), so
// 19200 bit/s lets 1920 bytes through per second. Idle time earns only a few bytes of
// credit, as a real line does not store up its idle time. A rate of 0 means unpaced.

#include "wire.h"

#include <cstddef>

namespace sim {

class Pacer {
public:
    explicit Pacer(unsigned bitsPerSecond);

    bool Paced() const { return m_byteTime.count() > 0; }
    // How many bytes may pass now.
    std::size_t Allowance(TimePoint now) const;
    // Counts `count` bytes as passed at `now`.
    void Consume(std::size_t count, TimePoint now);
    // When the next byte may pass.
    TimePoint NextAllowed() const { return m_free; }

private:
    TimePoint Base(TimePoint now) const;

    std::chrono::nanoseconds m_byteTime{0};
    TimePoint m_free{};
};

} // namespace sim
