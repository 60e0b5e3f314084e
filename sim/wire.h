#pragma once
// What the simulated device can do to the world outside it: send bytes on the line, write a
// line to the record, hang up. The simulator's event loop implements it; the device, modem
// and receiver only call it, always from that one loop thread.

#include <chrono>
#include <string>
#include <string_view>

namespace sim {

using SimClock = std::chrono::steady_clock;
using TimePoint = SimClock::time_point;

class Wire {
public:
    virtual ~Wire() = default;
    // Queues bytes for the line; they leave at the line's pace.
    virtual void Send(std::string_view bytes) = 0;
    // Appends one event line to the record (written through at once).
    virtual void Record(const std::string& line) = 0;
    // Closes the line at once (pending output is dropped) and ends the program.
    virtual void HangUp() = 0;
};

// Bytes as "01 50 04" for the record.
std::string HexBytes(std::string_view bytes);
// Text with control and non-ASCII bytes written as \xHH, so a record line stays one line.
std::string Printable(std::string_view bytes);

} // namespace sim
