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
// leave. Bounds: kLongestDeviceReturn with a receiver (about 8 s at 19200 bit/s, most of it
// only reached by a device that keeps talking); without one kQuietLimit plus a drain, 3 s.
//
// Threads: runs on the caller's thread, which it blocks for that long; every wait goes
// through `clock` (the sequencer's stoppable clock, or the system clock of a hand-back).
// Throws what the port throws (a port that went away).

#include <chrono>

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

// The longest ReturnDeviceToOwnMode takes at 19200 bit/s.
inline constexpr std::chrono::milliseconds kLongestDeviceReturn =
    2 * (kDrainLimit + std::chrono::milliseconds(600) + kQuietLimit) + kDrainLimit;

void ReturnDeviceToOwnMode(TScComPort& port, Clock& clock, bool receiverMayListen);

// Waits until the port's queued output has been written, at most kDrainLimit.
void DrainOutput(TScComPort& port, Clock& clock);
// Waits until nothing has come in for `quiet` (what comes in is dropped), at most
// kQuietLimit; a device that keeps talking ends the wait at the limit.
void WaitForQuietLine(TScComPort& port, Clock& clock, std::chrono::milliseconds quiet);
