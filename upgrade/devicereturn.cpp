#include "upgrade/devicereturn.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "serial/clock.h"
#include "serial/comport.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kReturnToDeviceMode = 0x1A;
constexpr char kCan = 0x18;
// The longest rest of a block a receiver can be waiting for: STX, number, complement,
// 1024 data bytes and a CRC-16, less the start it already has, and two more that make a
// cancel at the next block start.
constexpr std::size_t kBlockFill = 1028 + 2;
// The sender's cancel sequence, as a receiver waiting for a block start knows it.
constexpr std::string_view kCancel{"\x18\x18\x18\x08\x08\x08", 6};
constexpr auto kPollSlice = 10ms;

// How long `bytes` take on the line at the port's rate (10 bits a byte).
std::chrono::milliseconds LineTime(const TScComPort& port, std::size_t bytes) {
    const int baud = std::max(port.Baud(), 300);
    return std::chrono::milliseconds(static_cast<long long>(bytes) * 10 * 1000 / baud + 1);
}

void Send(TScComPort& port, Clock& clock, std::string_view bytes) {
    // In pieces the output buffer takes, whatever else it still holds.
    while (!bytes.empty()) {
        const std::size_t room = port.OutBuffFree();
        if (room == 0) {
            DrainOutput(port, clock);
            if (port.OutBuffFree() == 0)
                return; // a line that does not move: the 0x1A is tried all the same
            continue;
        }
        const std::size_t piece = std::min(room, bytes.size());
        port.PutBlock(bytes.data(), piece);
        bytes.remove_prefix(piece);
    }
    DrainOutput(port, clock);
}

} // namespace

void DrainOutput(TScComPort& port, Clock& clock) {
    const auto deadline = clock.now() + kDrainLimit;
    while (port.IsOpen() && port.OutBuffUsed() > 0 && clock.now() < deadline)
        clock.sleepFor(kPollSlice);
}

void WaitForQuietLine(TScComPort& port, Clock& clock, std::chrono::milliseconds quiet) {
    const auto start = clock.now();
    auto quietSince = start;
    for (;;) {
        const auto now = clock.now();
        if (port.InBuffUsed() > 0) {
            port.FlushInBuffer();
            quietSince = now;
        }
        if (now - quietSince >= quiet || now - start >= kQuietLimit)
            return;
        clock.sleepFor(kPollSlice);
    }
}

void ReturnDeviceToOwnMode(TScComPort& port, Clock& clock, bool receiverMayListen) {
    if (!port.IsOpen())
        return;
    DrainOutput(port, clock);
    if (receiverMayListen) {
        const std::string fill(kBlockFill, kCan);
        Send(port, clock, fill);
        // The bytes are on their way; the receiver hears the last of them only then.
        clock.sleepFor(LineTime(port, fill.size()));
        WaitForQuietLine(port, clock, kReceiverQuiet);
        Send(port, clock, kCancel);
        clock.sleepFor(LineTime(port, kCancel.size()));
        WaitForQuietLine(port, clock, kReceiverQuiet);
    } else {
        WaitForQuietLine(port, clock, kHandBackQuiet);
    }
    port.PutChar(kReturnToDeviceMode);
    DrainOutput(port, clock);
}
