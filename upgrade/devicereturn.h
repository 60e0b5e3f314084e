#pragma once
// ReturnDeviceToOwnMode: gives an NVX-310 that may be in COM-direct its lone 0x1A in a way
// that reaches the device and not the modem's XMODEM receiver.
//
// In COM-direct the device passes every byte to the modem, except a 0x1A while no file is
// coming in. A receiver that was left waiting (a session that ended after AT+WDWL, a
// transfer cut off by a crash, a power cut or a pulled cable) takes the 0x1A as file data,
// and a receiver cut off in the middle of a 1029-byte block says nothing until its own
// character time-out has passed. So, when a receiver may be listening:
//   1. a run of CAN bytes one block long goes out: it completes any block held open, so
//      the receiver rejects it now instead of after its character time-out, and a receiver
//      waiting for a block start takes the first two as the sender's cancel;
//   2. the line is given kReceiverQuiet without a byte coming in (a receiver that rejected
//      the block answers NAK after it has let the line settle);
//   3. the cancel sequence goes out again, which a receiver waiting for a block start obeys;
//   4. kReceiverQuiet again.
// Without a receiver, the line only gets kHandBackQuiet. Then the 0x1A goes out and is let
// leave. Bounds: LongestDeviceReturn(baud, receiver), counted from what the code does: each
// run of bytes leaves within its time on the line plus kDrainLimit (the first drain, of
// output queued before, counts as one such run), every quiet wait is cut at kQuietLimit, and
// with a receiver each run's time on the line is also waited out once it has left. At 19200
// bit/s that is 4 s without a receiver and about 9.1 s with one, most of it only reached by
// a device that keeps talking or a line that does not move.
//
// Threads: runs on the caller's thread, which it blocks for that long; every wait goes
// through `clock` (the sequencer's stoppable clock, or the system clock of a hand-back).
// Throws what the port throws (a port that went away).

#include <chrono>
#include <cstddef>

class Clock;
class TScComPort;

// How long the line must be quiet before the 0x1A when no receiver can be listening.
inline constexpr std::chrono::milliseconds kHandBackQuiet{1000};
// The same when a receiver may be listening: longer than a receiver's own wait for a quiet
// line after a damaged block (1 s), so its answer is heard before the next step.
inline constexpr std::chrono::milliseconds kReceiverQuiet{1500};
// The longest wait for a quiet line: a device that keeps talking gets the next step after
// this all the same.
inline constexpr std::chrono::milliseconds kQuietLimit{2000};
// How long queued output may take to leave the port.
inline constexpr std::chrono::milliseconds kDrainLimit{1000};

// Runs of bytes the return sends when a receiver may be listening: the rest of a block and
// two more CANs, then the sender's cancel sequence.
inline constexpr std::size_t kReturnBlockFill = 1028 + 2;
inline constexpr std::size_t kReturnCancelLength = 6;
// Lines slower than this are counted at this rate (no device of ours runs slower).
inline constexpr int kSlowestCountedBaud = 300;

// How long `bytes` take on a line of `baud` bit/s (10 bits a byte), rounded up.
constexpr std::chrono::milliseconds LineTime(int baud, std::size_t bytes) {
    const long long rate = baud < kSlowestCountedBaud ? kSlowestCountedBaud : baud;
    return std::chrono::milliseconds(static_cast<long long>(bytes) * 10 * 1000 / rate + 1);
}

// The longest ReturnDeviceToOwnMode takes on a line of `baud` bit/s.
constexpr std::chrono::milliseconds LongestDeviceReturn(int baud, bool receiverMayListen) {
    // A run of n bytes: its time on the line plus kDrainLimit to leave.
    const auto run = [baud](std::size_t n) { return LineTime(baud, n) + kDrainLimit; };
    if (!receiverMayListen)
        return run(0) + kQuietLimit + run(1);
    return run(0) + run(kReturnBlockFill) + LineTime(baud, kReturnBlockFill) + kQuietLimit +
           run(kReturnCancelLength) + LineTime(baud, kReturnCancelLength) + kQuietLimit + run(1);
}

// The longest ReturnDeviceToOwnMode takes on the line the upgrade uses (19200 bit/s).
inline constexpr std::chrono::milliseconds kLongestDeviceReturn = LongestDeviceReturn(19200, true);

void ReturnDeviceToOwnMode(TScComPort& port, Clock& clock, bool receiverMayListen);

// Waits until the port's queued output has been written, at most kDrainLimit past the time
// `bytes` of it take on the line.
void DrainOutput(TScComPort& port, Clock& clock, std::size_t bytes = 0);
// Waits until nothing has come in for `quiet` (what comes in is dropped), at most
// kQuietLimit; a device that keeps talking ends the wait at the limit.
void WaitForQuietLine(TScComPort& port, Clock& clock, std::chrono::milliseconds quiet);
