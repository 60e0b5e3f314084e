#include "pacer.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::size_t kBurst = 8;           // credit an idle line earns, in bytes
constexpr std::size_t kUnpacedChunk = 4096; // one read or write when unpaced

} // namespace

Pacer::Pacer(unsigned bitsPerSecond) {
    if (bitsPerSecond > 0)
        m_byteTime = std::chrono::nanoseconds(10'000'000'000LL / bitsPerSecond);
}

TimePoint Pacer::Base(TimePoint now) const {
    return std::max(m_free, now - m_byteTime * static_cast<long>(kBurst - 1));
}

std::size_t Pacer::Allowance(TimePoint now) const {
    if (!Paced())
        return kUnpacedChunk;
    if (now < m_free)
        return 0;
    return 1 + static_cast<std::size_t>((now - Base(now)) / m_byteTime);
}

void Pacer::Consume(std::size_t count, TimePoint now) {
    if (!Paced())
        return;
    m_free = Base(now) + m_byteTime * static_cast<long>(count);
}

} // namespace sim
