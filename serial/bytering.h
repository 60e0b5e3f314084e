#pragma once
// A fixed-capacity byte queue: the dispatcher's input and output buffers. Not thread-safe;
// the dispatcher guards it with its own lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class ByteRing {
public:
    explicit ByteRing(std::size_t capacity) : m_data(capacity == 0 ? 1 : capacity) {}

    std::size_t Capacity() const { return m_data.size(); }
    std::size_t Used() const { return m_used; }
    std::size_t Free() const { return m_data.size() - m_used; }
    bool Empty() const { return m_used == 0; }
    void Clear() { m_head = m_used = 0; }

    // Appends what fits; returns how many bytes were taken.
    std::size_t Push(const std::uint8_t* bytes, std::size_t count) {
        count = std::min(count, Free());
        for (std::size_t done = 0; done < count;) {
            std::size_t tail = (m_head + m_used) % m_data.size();
            std::size_t run = std::min(count - done, m_data.size() - tail);
            std::copy_n(bytes + done, run, m_data.begin() + static_cast<std::ptrdiff_t>(tail));
            done += run;
            m_used += run;
        }
        return count;
    }

    std::uint8_t Pop() {
        std::uint8_t byte = m_data[m_head];
        Drop(1);
        return byte;
    }

    // The longest run of queued bytes that lies contiguous in memory, from the front.
    const std::uint8_t* FrontRun(std::size_t& length) const {
        length = std::min(m_used, m_data.size() - m_head);
        return m_data.data() + m_head;
    }

    // Room at the back that lies contiguous in memory.
    std::uint8_t* BackRun(std::size_t& length) {
        std::size_t tail = (m_head + m_used) % m_data.size();
        length = m_used == m_data.size() ? 0 : std::min(Free(), m_data.size() - tail);
        return m_data.data() + tail;
    }
    void Commit(std::size_t count) { m_used += std::min(count, Free()); }

    void Drop(std::size_t count) {
        count = std::min(count, m_used);
        m_head = (m_head + count) % m_data.size();
        m_used -= count;
        if (m_used == 0)
            m_head = 0;
    }

private:
    std::vector<std::uint8_t> m_data;
    std::size_t m_head = 0;
    std::size_t m_used = 0;
};
