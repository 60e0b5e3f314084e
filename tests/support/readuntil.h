#pragma once
// The two ways a test reads the device's side of a line, for anything that offers
// read(count, timeout) -> the bytes that came (PtyPair, SimTerminal).

#include <chrono>
#include <string>
#include <string_view>

// Reads one byte at a time until `needle` has been seen or `timeout` passed, so nothing
// after the needle is taken from the line. Returns everything read.
template <class Read>
std::string ReadUntilSeen(Read&& read, std::string_view needle, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const std::string one = read(1, left);
        if (one.empty())
            break;
        out += one;
    }
    return out;
}

// Reads whatever arrives until `quiet` passes without a byte.
template <class Read> std::string ReadUntilQuiet(Read&& read, std::chrono::milliseconds quiet) {
    std::string out;
    for (std::string part; !(part = read(4096, quiet)).empty();)
        out += part;
    return out;
}
