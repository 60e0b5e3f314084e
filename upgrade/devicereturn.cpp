#include "upgrade/devicereturn.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "errors/commerrors.h"
#include "serial/clock.h"
#include "serial/comport.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReturnToDeviceMode{"\x1A", 1};
constexpr char kCan = 0x18;
// The sender's cancel sequence, as a receiver waiting for a block start knows it.
constexpr std::string_view kCancel{"\x18\x18\x18\x08\x08\x08", kReturnCancelLength};
constexpr auto kPollSlice = 10ms;
constexpr int kOutputFull = -3006; // the port's output buffer has no room for a block

// One poll's sleep, never past `deadline`, so every bound above holds to the millisecond.
void SleepToward(Clock& clock, std::chrono::milliseconds deadline) {
    clock.sleepFor(std::clamp<std::chrono::milliseconds>(deadline - clock.now(), 1ms, kPollSlice));
}

// Queues `bytes`; false when they no longer fit (the driver's own queue grew since the room
// was asked). Any other failure of the port is thrown.
bool TryPut(TScComPort& port, std::string_view bytes) {
    try {
        port.PutBlock(bytes.data(), bytes.size());
        return true;
    } catch (const ECommException& e) {
        if (e.ErrorCode() != kOutputFull)
            throw;
        return false;
    }
}

std::chrono::milliseconds LineTimeOf(const TScComPort& port, std::size_t bytes) {
    return LineTime(port.Baud(), bytes);
}

// Sends `bytes` in the pieces the output buffer takes, whatever else it still holds, and
// lets them leave: all within their time on the line plus kDrainLimit.
void Send(TScComPort& port, Clock& clock, std::string_view bytes) {
    const std::size_t total = bytes.size();
    const auto deadline = clock.now() + LineTimeOf(port, total) + kDrainLimit;
    while (!bytes.empty()) {
        const std::size_t room = port.OutBuffFree();
        if (room == 0) {
            if (!port.IsOpen() || clock.now() >= deadline)
                return; // a line that does not move: the 0x1A is tried all the same
            SleepToward(clock, deadline);
            continue;
        }
        const std::size_t piece = std::min(room, bytes.size());
        if (!TryPut(port, bytes.substr(0, piece))) {
            SleepToward(clock, deadline);
            continue;
        }
        bytes.remove_prefix(piece);
    }
    while (port.IsOpen() && port.OutBuffUsed() > 0 && clock.now() < deadline)
        SleepToward(clock, deadline);
}

} // namespace

void DrainOutput(TScComPort& port, Clock& clock, std::size_t bytes) {
    const auto deadline = clock.now() + LineTimeOf(port, bytes) + kDrainLimit;
    while (port.IsOpen() && port.OutBuffUsed() > 0 && clock.now() < deadline)
        SleepToward(clock, deadline);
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
        SleepToward(clock, std::min(quietSince + quiet, start + kQuietLimit));
    }
}

void ReturnDeviceToOwnMode(TScComPort& port, Clock& clock, bool receiverMayListen) {
    if (!port.IsOpen())
        return;
    DrainOutput(port, clock);
    if (receiverMayListen) {
        const std::string fill(kReturnBlockFill, kCan);
        Send(port, clock, fill);
        // The bytes have left the port; the receiver hears the last of them only then.
        clock.sleepFor(LineTimeOf(port, fill.size()));
        WaitForQuietLine(port, clock, kReceiverQuiet);
        Send(port, clock, kCancel);
        clock.sleepFor(LineTimeOf(port, kCancel.size()));
        WaitForQuietLine(port, clock, kReceiverQuiet);
    } else {
        WaitForQuietLine(port, clock, kHandBackQuiet);
    }
    // On a line that does not move, whatever is still queued goes nowhere: the 0x1A takes its
    // place, to be the first byte out when the line moves again.
    if (!TryPut(port, kReturnToDeviceMode)) {
        port.FlushOutBuffer();
        TryPut(port, kReturnToDeviceMode);
    }
    DrainOutput(port, clock, 1);
}
