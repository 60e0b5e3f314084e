#pragma once
// RateMeter: the speed of one running transfer, measured over its last few seconds, and the
// time it still needs at that speed.
//
// A transfer's byte count moves in steps (one block at a time), so the meter keeps only the
// moments the count changed and fits a line through them; reports that saw no change add
// nothing.
// The wait before the first block (the receiver's handshake) never counts.
//
// Not thread-safe: one owner feeds and reads it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

class RateMeter {
public:
    static constexpr std::chrono::milliseconds kDefaultWindow{8000};
    static constexpr std::chrono::milliseconds kMinimumSpan{1000};

    explicit RateMeter(std::chrono::milliseconds window = kDefaultWindow) : m_window(window) {}

    // Starts over (a new file).
    void Reset();
    // At `now`, `bytesDone` bytes of the file have been sent (and acknowledged).
    void Add(std::chrono::milliseconds now, std::int64_t bytesDone);

    // Bytes per second over the last window; 0 while less than kMinimumSpan was seen.
    double BytesPerSecond() const;
    // The time the `total` bytes still need at `now`, at the measured rate; nothing while
    // the rate is unknown.
    std::optional<std::chrono::milliseconds> TimeLeft(std::chrono::milliseconds now,
                                                      std::int64_t total) const;

private:
    struct Sample {
        std::chrono::milliseconds at;
        std::int64_t bytes;
    };
    std::chrono::milliseconds m_window;
    std::deque<Sample> m_samples;
};

// The time a whole upgrade still needs: what is left of the current file, the bytes of the
// files after it at `bytesPerSecond`, and the sequence's fixed pauses still to come.
std::chrono::milliseconds UpgradeTimeLeft(std::chrono::milliseconds currentFileLeft,
                                          std::int64_t bytesStillToSend, double bytesPerSecond,
                                          std::chrono::milliseconds fixedPauses);
