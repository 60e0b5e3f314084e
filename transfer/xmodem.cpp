// XMODEM transmitter: configuration, the prepare step, cancel, and the pure pieces. The
// state machine itself is in xmodemstates.cpp.
#include "transfer/xmodem.h"

#include <algorithm>
#include <cstring>

#include "serial/dispatcher.h"
#include "errors/commerrors.h"
#include "transfer/crc.h"
#include "transfer/frame.h"

namespace {

// xpCancel sends this sequence after discarding queued output, so the receiver gets it ahead of
// any block still waiting to go out.
constexpr char cancelSequence[] = {cCan, cCan, cCan, cBs, cBs, cBs};

// The dispatch log's names of the states, in the order of TXmodemState.
constexpr std::string_view stateNames[] = {
    "txInitial",      "txHandshake",      "txGetBlock",          "txWtFreeSpc",
    "txSendBlock",    "txDraining",       "txRplyPnding",        "txEndDrain",
    "txFirstEOT",     "txRestEOT",        "txEotReply",          "txFinished",
    "txDone",         "rxInitial",        "rxWaitForHSReply",    "rxWaitForBlockStart",
    "rxCollectBlock", "rxProcessBlock",   "rxFinishedSkip",      "rxFinished",
    "rxDone",
};

// This relies on ptXmodem through ptYmodemG being one contiguous range of type codes.
bool IsXYmodemType(std::uint8_t type) { return type >= ptXmodem && type <= ptYmodemG; }
bool IsYmodemType(std::uint8_t type) { return type == ptYmodem || type == ptYmodemG; }

// This snapshot of the configured modes is what xpPrepareTransmit restores before each file. Every
// setter ends by saving it, so changes made later by the receiver's handshake or a fall-back to
// short blocks are never saved.
void SaveConfig(TProtocolData& data) {
    data.XmodemConfig = TXmodemConfig{data.CrcMode,        data.OneKMode,  data.GMode,
                                      data.BlockLength,    data.StartChar, data.ProtocolType,
                                      data.BlockCheckMethod, data.MaxBlockErrors};
}

void RestoreConfig(TProtocolData& data) {
    const TXmodemConfig& config = data.XmodemConfig;
    data.CrcMode = config.CrcMode;
    data.OneKMode = config.OneKMode;
    data.GMode = config.GMode;
    data.BlockLength = config.BlockLength;
    data.StartChar = config.StartChar;
    data.ProtocolType = config.ProtocolType;
    data.BlockCheckMethod = config.BlockCheckMethod;
    data.MaxBlockErrors = config.MaxBlockErrors;
}

// `ymodem` must be read before any flag changes. The type is rebuilt from all three flags, so each
// setter keeps the YMODEM or XMODEM family it started in.
void RecomputeType(TProtocolData& data, bool ymodem) {
    data.ProtocolType = xpTypeFromModes(data.CrcMode, data.OneKMode, data.GMode, ymodem);
}

} // namespace

// Checks go in order and the first missing mode decides. For example, crc=false gives ptXmodem
// even with oneK and g set, and crc with g but not oneK gives ptXmodemCRC.
std::uint8_t xpTypeFromModes(bool crc, bool oneK, bool g, bool ymodem) {
    if (!crc)
        return ptXmodem;
    if (!oneK)
        return ptXmodemCRC;
    if (g)
        return ymodem ? ptYmodemG : ptXmodem1KG;
    return ymodem ? ptYmodem : ptXmodem1K;
}

int xpSetCRCMode(TProtocolData& data, bool on) {
    if (!IsXYmodemType(data.ProtocolType))
        return ecBadProtocolFunction;
    const bool ymodem = IsYmodemType(data.ProtocolType);
    // Only the two plain XMODEM types can drop to a checksum; a 1K or G type keeps CRC-16 whatever
    // `on` says.
    if (data.ProtocolType != ptXmodem && data.ProtocolType != ptXmodemCRC)
        on = true;
    data.CrcMode = on;
    data.BlockCheckMethod = on ? bcmCrc16 : bcmChecksum;
    RecomputeType(data, ymodem);
    SaveConfig(data);
    return 0;
}

int xpSet1KMode(TProtocolData& data, bool on) {
    if (!IsXYmodemType(data.ProtocolType))
        return ecBadProtocolFunction;
    const bool ymodem = IsYmodemType(data.ProtocolType);
    // 1K blocks need CRC, so turning the mode on also sets CrcMode. Turning it off leaves CrcMode
    // as it was.
    if (on) {
        data.BlockLength = 1024;
        data.StartChar = cStx;
        data.CrcMode = true;
    } else {
        data.BlockLength = 128;
        data.StartChar = cSoh;
    }
    data.OneKMode = on;
    RecomputeType(data, ymodem);
    SaveConfig(data);
    return 0;
}

int xpSetGMode(TProtocolData& data, bool on) {
    if (!IsXYmodemType(data.ProtocolType))
        return ecBadProtocolFunction;
    const bool ymodem = IsYmodemType(data.ProtocolType);
    if (on) {
        // G mode implies 1K blocks. That inner call also saves the configuration, and the final
        // save below replaces it.
        xpSet1KMode(data, true);
        data.TurnDelay = 0;
    } else {
        data.TurnDelay = 1000;
        data.MaxBlockErrors = 5;
    }
    data.GMode = on;
    RecomputeType(data, ymodem);
    SaveConfig(data);
    return 0;
}

int xpReinit(TProtocolData& data, bool useCrc, bool use1K, bool useG) {
    // The type is reset to plain XMODEM first so the setters accept the record and the result
    // stays in the XMODEM family.
    data.ProtocolType = ptXmodem;
    xpSetCRCMode(data, useCrc);
    xpSet1KMode(data, use1K);
    xpSetGMode(data, useG);
    data.MaxBlockErrors = 5;
    data.XYmodemBlockWait = 91;
    data.Overhead = 5;
    data.TurnDelay = 1000;
    data.FinishWait = 0;
    apResetReadWriteHooks(data);
    SaveConfig(data);
    return 0;
}

void xpPrepareTransmit(TProtocolData& data) {
    xpTellBlockLog(data); // anything an earlier transfer left
    apResetStatus(data);
    apShowFirstStatus(data);
    // Each file starts from the configured modes: what a receiver asked for last time
    // (checksum, streaming) or a fall-back to short blocks does not carry over.
    RestoreConfig(data);
    // A cancel left pending from an earlier transfer must not end this one.
    data.CancelPending = false;
    std::string name;
    if (!data.NextFileHook(data, name)) {
        data.FileName.clear();
        // A next-file handler may answer "no file" without saying why; the transfer still
        // has to end as a failure.
        if (data.ProtocolError == 0)
            apProtocolError(data, ecFileNotFound);
        // Only a receiver that was already told about this file gets the cancel sequence;
        // otherwise the transfer just ends.
        if (xpReceiverAwaitsFile(data))
            xpCancel(data);
        apShowLastStatus(data);
        return;
    }
    data.FileName = name;
    data.TimerStarted = false;
    data.ForceStatus = true;
    data.XmodemState = txInitial;
    data.DataBlock.clear();
    data.PendingRequest = -1;
    if (TScBaseDispatcher* dispatcher = apOpenDispatcher(data)) {
        try {
            // What came before the transfer is stale, except a receiver's request at its end:
            // a modem that asks with 'C' right behind the NAK that answered AT+WDWL would
            // otherwise be waited for until it asks again (a second, with most receivers).
            int last = -1;
            // The loop reads exactly the bytes counted when it starts. Only the last one counts:
            // NAK then 'C' leaves 'C' pending, while 'C' followed by any other byte leaves nothing
            // pending.
            for (unsigned waiting = dispatcher->InBuffUsed(); waiting > 0; --waiting)
                last = dispatcher->GetChar();
            if (last == cCrcRequest || last == cNak || last == cStreamRequest)
                data.PendingRequest = last;
        } catch (const ECommException&) {
            // a failed line is found by the first step
        }
    }
}

bool xpReceiverAwaitsFile(const TProtocolData& data) {
    // A negative ExpectedSize means no size was checked, so either a size or a non-empty hash
    // marks the file as awaited.
    return data.ExpectedSize >= 0 || !data.ExpectedSha256.empty();
}

std::string_view xpCancelSequence() { return {cancelSequence, sizeof cancelSequence}; }

void xpCancel(TProtocolData& data) {
    if (TScBaseDispatcher* dispatcher = apOpenDispatcher(data)) {
        try {
            // Queued blocks are dropped first so the cancel is not delayed behind them.
            dispatcher->FlushOutBuffer();
            const std::string_view sequence = xpCancelSequence();
            dispatcher->PutBlock(sequence.data(), sequence.size());
        } catch (const ECommException&) {
            // nothing more can reach a receiver over a failed line
        }
    }
    // This is set even when no port is open, so the status display still reports the cancel.
    data.ForceStatus = true;
}

void xpTellBlockLog(TProtocolData& data) {
    if (data.BlockLogPending.empty())
        return;
    std::string line;
    // The pending line is emptied before the callback, so it is told at most once and is discarded
    // when no BlockLog is set.
    line.swap(data.BlockLogPending);
    if (data.BlockLog)
        data.BlockLog(line);
}

void xpAbandon(TProtocolData& data, int code) {
    // A transfer that already finished is left alone, so a second call does nothing.
    if (data.XmodemState == txDone)
        return;
    xpTellBlockLog(data);
    // The reader is closed only if a file was opened. There are no port calls anywhere on this
    // path.
    if (data.FileOpen && data.FinishReading)
        data.FinishReading(data);
    data.LogHook(data, lfTransmitFail);
    data.DataBlock = {};
    data.XmodemState = txDone;
    apAbandonProtocol(data, code);
}

std::uint32_t xpFrameBlock(std::uint8_t startChar, std::uint32_t blockNumber,
                           std::span<const std::uint8_t> block, bool crcMode,
                           std::vector<std::uint8_t>& out) {
    const std::size_t n = block.size();
    // The frame is 3 header bytes, the data, then 2 CRC bytes or 1 checksum byte: 133 or 132 bytes
    // for a 128-byte block.
    out.resize(3 + n + (crcMode ? 2 : 1));
    out[0] = startChar;
    // Only the low byte of the number is sent. Block 257 goes out as 1 with complement 254.
    out[1] = static_cast<std::uint8_t>(blockNumber & 0xFF);
    out[2] = static_cast<std::uint8_t>(255 - out[1]);
    if (n > 0)
        std::memcpy(out.data() + 3, block.data(), n);
    if (crcMode) {
        const std::uint16_t crc = BlockCrc(block);
        out[3 + n] = static_cast<std::uint8_t>(crc >> 8);
        out[4 + n] = static_cast<std::uint8_t>(crc & 0xFF);
        return crc;
    }
    const std::uint32_t sum = BlockChecksum(block);
    out[3 + n] = static_cast<std::uint8_t>(sum & 0xFF);
    return sum;
}

std::string_view xpStateName(std::uint8_t state) {
    // A state beyond the table's 21 names logs as "unknown" instead of reading past it.
    return state < std::size(stateNames) ? stateNames[state] : std::string_view("unknown");
}

std::uint32_t xpDrainTicks(const TProtocolData& data, std::uint32_t inBufferCapacity) {
    // A configured FinishWait replaces the computed wait.
    if (data.FinishWait != 0)
        return data.FinishWait;
    // The rate is clamped to at least 1 so the division cannot be by zero. With capacity 4096,
    // rate 1000 and block wait 91: 4096/1000=4, 4*182/10=72, (72+91)*2=326 ticks.
    const std::uint32_t cps = std::max<std::uint32_t>(1, data.ActualCPS);
    return 2 * ((inBufferCapacity / cps) * 182 / 10 + data.XYmodemBlockWait);
}

ReplyKind xpClassifyReply(std::uint8_t byte) {
    switch (byte) {
    case cAck: return ReplyKind::Ack;
    case cNak: return ReplyKind::Nak;
    case cCan: return ReplyKind::Can;
    // Any byte other than ACK, NAK or CAN, including a stray 'C', counts as Other.
    default: return ReplyKind::Other;
    }
}
