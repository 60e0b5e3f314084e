#pragma once
// The XMODEM transmitter (1024- or 128-byte blocks, CRC-16 or checksum, G streaming).
//
// An event-driven state machine over TProtocolData: xpTransmit is registered with the
// port's dispatcher and called for every port event on the worker thread, and on the
// user-interface thread for the first step (peStart) and for a cancel (peCancel). It holds
// the record's Lock for the whole call, never blocks or sleeps: it queues output, arms a
// timer or an output-buffer trigger for what it waits for, and returns. The worker reads the
// line only between two calls, so a streaming sender sends one block per call and takes the
// next from the output-buffer trigger: a receiver's CAN is heard a few blocks after it came
// (the worker looks at the line between rounds of triggers), not after the whole file.
//
// A receiver that says nothing about a block or the EOT for TransmitTimeout ticks in all
// (the copies sent meanwhile are no answer) is given up: cancel sequence and -6006.
//
// A port that fails under a running transfer (the dispatcher's LineFailed(), or a port
// call raising -6014) ends the transfer at once with the line's failure code: -6014, or
// -6019 when the connection to a remote port was lost.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transfer/protocoldata.h"

inline constexpr std::uint8_t cSoh = 0x01;
inline constexpr std::uint8_t cStx = 0x02;
inline constexpr std::uint8_t cEot = 0x04;
inline constexpr std::uint8_t cAck = 0x06;
inline constexpr std::uint8_t cBs = 0x08;
inline constexpr std::uint8_t cNak = 0x15;
inline constexpr std::uint8_t cCan = 0x18;
inline constexpr std::uint8_t cCrcRequest = 'C';
inline constexpr std::uint8_t cStreamRequest = 'G';

// The wait for a block's reply when the sender is not streaming: fixed, not
// TransmitTimeout.
inline constexpr std::int32_t BlockDrainTicks = 1092;

// --- configuration ---
int xpReinit(TProtocolData& data, bool useCrc, bool use1K, bool useG);
// Each returns -6015 (changing nothing) unless ProtocolType is ptXmodem..ptYmodemG.
int xpSetCRCMode(TProtocolData& data, bool on);
int xpSet1KMode(TProtocolData& data, bool on);
int xpSetGMode(TProtocolData& data, bool on);

// --- running a transfer ---
void xpPrepareTransmit(TProtocolData& data);
std::uint32_t xpTransmit(std::uint32_t event, std::uint32_t trigger, std::uint32_t context);
std::uint32_t xpTransmitPrim(std::uint32_t event, std::uint32_t trigger, std::uint32_t context);
// The state function on a known dispatcher (what xpTransmitPrim does once it found it).
std::uint32_t xpTransmitOn(TProtocolData& data, TScBaseDispatcher& dispatcher,
                           std::uint32_t event, std::uint32_t trigger);
// Discards pending output and queues CAN CAN CAN BS BS BS when the port is open; sets
// ForceStatus.
void xpCancel(TProtocolData& data);
// Whether the receiver is already waiting for this file: the transfer was told what was
// checked (ExpectedSize, ExpectedSha256), which the sessions do once the modem asked for
// it. A file that then cannot be found, opened or read at the start is answered with the
// cancel sequence, never left to the receiver's time-out.
bool xpReceiverAwaitsFile(const TProtocolData& data);
// Ends a running transfer whose port is gone (no state-function call can reach it any
// more): the finish step without port calls, with `code` as the result.
void xpAbandon(TProtocolData& data, int code);
// Tells the block log the line that waits for it, if any.
void xpTellBlockLog(TProtocolData& data);

// --- pure pieces ---
// The six-byte cancel sequence.
std::string_view xpCancelSequence();
// Frames one block into `out`: start byte, number, complement, the data, and the CRC
// (high byte first) or the checksum's low byte. Returns the check value.
std::uint32_t xpFrameBlock(std::uint8_t startChar, std::uint32_t blockNumber,
                           std::span<const std::uint8_t> block, bool crcMode,
                           std::vector<std::uint8_t>& out);
// The dispatch log text of a state.
std::string_view xpStateName(std::uint8_t state);
// ProtocolType from the mode flags; `ymodem` when the type counts as a YMODEM one.
std::uint8_t xpTypeFromModes(bool crc, bool oneK, bool g, bool ymodem);
// The G-mode wait for the output buffer to empty before EOT, in ticks.
std::uint32_t xpDrainTicks(const TProtocolData& data, std::uint32_t inBufferCapacity);

enum class ReplyKind { Ack, Nak, Can, Other };
ReplyKind xpClassifyReply(std::uint8_t byte);
