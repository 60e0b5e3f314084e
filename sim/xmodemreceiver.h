#pragma once
// The simulated modem's XMODEM receiver, started by AT+WDWL. It asks for CRC-16 blocks with
// 'C' (or for checksum blocks with NAK), repeating the request every second until the first
// block comes and falling back from CRC to checksum after ten unanswered requests. It takes
// 128-byte (SOH) and 1024-byte (STX) blocks, checks block number, complement and block check,
// re-acknowledges a repeated block, NAKs a bad one, and acknowledges EOT once the file has
// been handed to the completion callback. Planned faults (faults.h) replace the answer to a
// chosen block.
//
// Like a careful receiver it resynchronises after damage: a block that fails its checks, or
// a byte where a block should start, makes it drop everything until the line has been
// quiet for a second, and only then answer NAK (or repeat the handshake before the first
// block). So the rest of a block it lost track of is never taken for an EOT or a block
// start; only CAN CAN (and BS) at the very end of it is taken for the sender's cancel, as
// is the same at the end of a block cut short: a sender cancels in the middle of a block.
//
// Driven from the event loop: Feed() for each received byte, Poll() when NextDeadline()
// has passed. Never blocks.

#include "faults.h"
#include "wire.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ReceivedFile {
    int transfer = 0;
    std::string data; // every accepted block, padding included
    int blocks = 0;
    bool crc = true;
};

class XmodemReceiver {
public:
    enum class Outcome { Receiving, Finished, Cancelled };
    using Completion = std::function<void(const ReceivedFile&)>;

    // byteWait: how long a block may pause between two bytes before it counts as cut short.
    XmodemReceiver(Wire& wire, int transfer, bool crc, std::vector<TransferFault> faults,
                   Completion onFile, TimePoint now,
                   std::chrono::milliseconds byteWait = std::chrono::seconds(1));

    void Feed(unsigned char byte, TimePoint now);
    void Poll(TimePoint now);
    std::optional<TimePoint> NextDeadline() const;
    Outcome Result() const { return m_outcome; }

private:
    enum class Phase { Handshake, AwaitBlock, InBlock, Resync, Silent, Over };

    void SendHandshake(TimePoint now);
    void StartBlock(unsigned char start, TimePoint now);
    void CompleteBlock(TimePoint now);
    void AcceptBlock(TimePoint now);
    bool ApplyFault(TimePoint now); // true when a fault took the place of the ACK
    // Counts the error and answers NAK, at once when the line is known to be quiet,
    // otherwise after the resynchronisation.
    void Reject(const std::string& reason, TimePoint now, bool lineQuiet = false);
    void StartResync(TimePoint now);
    void EndResync(TimePoint now);
    void SenderCancelled();
    void GiveUp(const std::string& reason);
    void Finish();
    void Send(char byte);

    Wire& m_wire;
    const int m_transfer;
    bool m_crc;
    std::vector<TransferFault> m_faults;
    Completion m_onFile;
    std::chrono::milliseconds m_byteWait;

    Phase m_phase = Phase::Handshake;
    Outcome m_outcome = Outcome::Receiving;
    int m_handshakes = 0;
    int m_errors = 0; // consecutive errors on the block now expected
    int m_timeouts = 0;
    bool m_lastWasCan = false;
    Phase m_resyncFrom = Phase::AwaitBlock; // where a resynchronisation returns to
    int m_tailCans = 0;                     // CANs at the end of what passed while resynchronising
    std::string m_frame; // the block being collected, start byte included
    std::size_t m_frameSize = 0;
    ReceivedFile m_file;
    TimePoint m_deadline;
};

} // namespace sim
