#pragma once
// A scripted XMODEM receiver: sends the handshake byte, answers each block as the script
// says, answers EOTs from a list, and records what came over the line.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transferrig.h"

struct ReceiverScript {
    std::uint8_t Handshake = 'C';
    bool Crc = true;
    // The answer to a block (index counts every block frame seen); nullopt: stay silent.
    // Unset: ACK everything (or nothing at all in streaming mode).
    std::function<std::optional<std::uint8_t>(const Frame& frame, int index)> BlockReply;
    bool Streaming = false;
    // The answer to the first, second, ... EOT; the last one repeats.
    std::vector<std::uint8_t> EotReplies = {0x06};
    std::chrono::milliseconds FrameTimeout = 10s;
};

struct ReceiverLog {
    std::vector<Frame> Frames;
    std::string Accepted; // data of the blocks the receiver took
    int Eots = 0;
    bool Corrupt = false; // a block with a bad number or check
    bool TimedOut = false;
    std::string Cancel;   // the bytes after a CAN, when one came
    std::string Tail;     // what still came after the end

    int Count(std::uint8_t start) const;
};

// Plays the script until the transfer ends on the line (an EOT answered with ACK or CAN, a
// cancel sequence, or nothing more within the frame time-out).
ReceiverLog PlayReceiver(PtyPair& pty, const ReceiverScript& script);
