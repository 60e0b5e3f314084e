#pragma once
// Reading an open port until an answer came, for the benchmarks that drive the handshake
// themselves.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "serial/comport.h"

// Reads through the open port until `needle` came; returns the time it was complete. Yields
// rather than sleeps: that time is a stream's starting point, and a peer such as sx reads
// it with poll(), to the microsecond.
inline std::optional<std::chrono::steady_clock::time_point>
PortReadUntil(TScComPort& port, const std::string& needle, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    std::string seen;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        while (port.CharReady()) {
            seen.push_back(static_cast<char>(port.GetChar()));
            if (seen.size() >= needle.size() &&
                seen.compare(seen.size() - needle.size(), needle.size(), needle) == 0)
                return Clock::now();
        }
        std::this_thread::yield();
    }
    return std::nullopt;
}
