// The XMODEM transmitter's state machine: one call per port event, as many passes as the
// waiting input and the non-resting states allow, never a wait inside.
#include <algorithm>
#include <span>
#include <utility>

#include "serial/dispatcher.h"
#include "errors/commerrors.h"
#include "transfer/frame.h"
#include "transfer/xmodem.h"

namespace {

// One state-function call: the record, its port, and what woke it. `trigger` is 0 for
// received bytes, and for every pass after the first.
struct Call {
    TProtocolData& P;
    TScBaseDispatcher& D;
    std::uint32_t event;
    std::uint32_t trigger;

    bool Is(int handle, std::uint32_t kind) const {
        return event == kind && trigger != 0 && static_cast<int>(trigger) == handle;
    }
    // A pass that looks at the input and finds a byte waiting.
    bool Bytes() const { return trigger == 0 && D.CharReady(); }
    bool Timeout() const { return Is(P.TimeoutTimer, peTimerExpired); }
    bool Space() const { return Is(P.OutBuffFreeTrigger, peStatusTrigger); }
    bool Drained() const { return Is(P.OutBuffUsedTrigger, peStatusTrigger); }
    void ArmTimeout(std::uint32_t ticks) const {
        D.SetTimerTrigger(P.TimeoutTimer, static_cast<std::int32_t>(ticks), true);
    }
};

struct DepthGuard {
    explicit DepthGuard(int& depth) : m_depth(depth) { ++m_depth; }
    ~DepthGuard() { --m_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    int& m_depth;
};

// A port that raises under a running transfer: the line or the port is gone.
int PortFailureCode(int code) {
    return code == 0 || code == -2007 || code == ecAbortNoCarrier ? ecAbortNoCarrier : code;
}

void CountError(TProtocolData& P, int status) {
    ++P.BlockErrors;
    ++P.TotalErrors;
    P.ProtocolStatus = status;
    P.ForceStatus = true;
}

// The block in hand was the file's last, and what was delivered covers all of its file
// bytes. After a fall-back to 128-byte blocks the last 1024-byte read can hold more than
// one short block, which must still go out before EOT.
bool LastBlockSent(const TProtocolData& P) {
    return P.NoMoreData && P.LastBlockLength <= static_cast<std::int32_t>(P.BlockLength);
}

// The next block goes out once the output has room for it. A stream always waits for the
// room's trigger, even when the room is there: the worker reads the line only between two
// state-function calls, so a stream sent from one call would not hear the receiver's CAN
// until its EOT, whose input flush then throws the CAN away.
void CheckOutputSpace(Call& c) {
    const unsigned needed = c.P.BlockLength + 5;
    if (!c.P.GMode && c.D.OutBuffFree() >= needed) {
        c.P.XmodemState = txSendBlock;
        return;
    }
    c.P.XmodemState = txWaitFreeSpace;
    c.ArmTimeout(c.P.TransmitTimeout);
    c.D.SetStatusTrigger(c.P.OutBuffFreeTrigger, needed, true);
}

// The receiver's silence about the block or the EOT in hand starts when it first goes
// out, and again whenever the receiver answers anything.
void StartSilence(TProtocolData& P) {
    NewTimer(P.ReplySilence, static_cast<std::int32_t>(P.TransmitTimeout), apNowTicks(P));
    P.SilenceRunning = true;
}

std::int32_t SilenceLeft(const TProtocolData& P) {
    return RemainingTime(P.ReplySilence, apNowTicks(P));
}

// A reply wait of `ticks`, cut to the silence still allowed (at least one tick: a zero
// would re-arm the timer's previous duration).
void ArmReplyWait(Call& c, std::uint32_t ticks) {
    const std::int32_t left = std::max<std::int32_t>(1, SilenceLeft(c.P));
    c.ArmTimeout(std::min<std::uint32_t>(ticks, static_cast<std::uint32_t>(left)));
}

// A receiver that has said nothing for TransmitTimeout is taken for gone. The cancel
// sequence tells it, should it come back, that this transfer is over.
void GiveUpOnSilence(TProtocolData& P) {
    xpCancel(P);
    apProtocolError(P, ecTimeout);
    P.XmodemState = txFinished;
}

bool PrepHandshake(Call& c) {
    TProtocolData& P = c.P;
    ++P.HandshakeAttempt;
    if (P.HandshakeAttempt > P.HandshakeRetry) {
        apProtocolError(P, ecTimeout);
        return false;
    }
    c.ArmTimeout(P.HandshakeWait);
    if (P.HandshakeAttempt > 1) {
        ++P.BlockErrors;
        ++P.TotalErrors;
        P.ForceStatus = true;
    }
    return true;
}

bool ProcessHandshake(Call& c) {
    TProtocolData& P = c.P;
    const std::uint8_t byte = P.PendingRequest >= 0
                                  ? static_cast<std::uint8_t>(std::exchange(P.PendingRequest, -1))
                                  : c.D.GetChar();
    P.ProtocolStatus = psOK;
    switch (byte) {
    case cNak:
        P.CrcMode = false;
        P.BlockCheckMethod = bcmChecksum;
        break;
    case cCrcRequest:
        P.CrcMode = true;
        P.BlockCheckMethod = bcmCrc16;
        break;
    case cStreamRequest:
        P.CrcMode = true;
        P.BlockCheckMethod = bcmCrc16;
        P.GMode = true;
        break;
    case cCan:
        P.ProtocolStatus = psCancelRequested;
        P.ForceStatus = true;
        return false;
    default:
        P.ProtocolStatus = psProtocolError;
        P.ForceStatus = true;
        return false;
    }
    const bool ymodem = P.ProtocolType < ptXmodem || P.ProtocolType > ptXmodem1KG;
    P.ProtocolType = xpTypeFromModes(P.CrcMode, P.OneKMode, P.GMode, ymodem);
    return true;
}

void BlockDelivered(TProtocolData& P) {
    P.ProtocolStatus = psOK;
    P.BytesTransferred += static_cast<std::int32_t>(P.BlockLength);
    P.BytesLeft = std::max(0, P.BytesLeft - static_cast<std::int32_t>(P.BlockLength));
    ++P.BlockNumber;
    P.ReadOffset += static_cast<std::int32_t>(P.BlockLength);
}

void TransmitBlock(Call& c) {
    TProtocolData& P = c.P;
    if (P.BlockErrors > P.MaxBlockErrors) {
        if (P.OneKMode && P.BlockLength == 1024) {
            // The rest of the transfer goes in short blocks, starting with the first 128
            // bytes of the block in hand under the same number.
            P.BlockLength = 128;
            P.StartChar = cSoh;
            P.BlockErrors = 0;
        } else {
            xpCancel(P);
            apProtocolError(P, ecTooManyErrors);
            return;
        }
    }
    P.BlockCheck = xpFrameBlock(P.StartChar, P.BlockNumber,
                                std::span<const std::uint8_t>(P.DataBlock.data(), P.BlockLength),
                                P.CrcMode, P.FrameBuffer);
    c.D.PutBlock(P.FrameBuffer.data(), P.FrameBuffer.size());
    xpTellBlockLog(P); // while the frame is on the line
}

// One line of the block log: the block, its size and what came of it. It is told once the
// next frame is on its way, or as the transfer ends.
void LogBlock(TProtocolData& P, const char* answer) {
    if (!P.BlockLog)
        return;
    xpTellBlockLog(P);
    P.BlockLogPending = "block " + std::to_string(P.BlockNumber) + ", " +
                        std::to_string(P.BlockLength) + " bytes: " + answer;
    if (P.BlockErrors > 0)
        P.BlockLogPending += ", retries " + std::to_string(P.BlockErrors);
}

bool ProcessBlockReply(Call& c, bool* stillWaiting = nullptr) {
    TProtocolData& P = c.P;
    if (!P.GMode) {
        const std::uint8_t reply = c.D.GetChar();
        // The receiver asks for the file with 'C' until the first block reaches it. On a line
        // with a long round trip such a request crosses the first block and arrives as its
        // "reply"; it says nothing of the block, whose own answer is still on its way (a
        // block that was lost goes again when the wait for it runs out).
        if (stillWaiting && reply == cCrcRequest && P.BytesTransferred == 0) {
            *stillWaiting = true;
            return true;
        }
        switch (xpClassifyReply(reply)) {
        case ReplyKind::Ack:
            LogBlock(P, "ACK");
            BlockDelivered(P);
            break;
        case ReplyKind::Can:
            LogBlock(P, "CAN");
            P.ProtocolStatus = psCancelRequested;
            P.ForceStatus = true;
            break;
        case ReplyKind::Nak:
            CountError(P, psBlockCheckError);
            LogBlock(P, "NAK");
            StartSilence(P);
            break;
        case ReplyKind::Other:
            CountError(P, psProtocolError);
            LogBlock(P, "no ACK");
            StartSilence(P);
            break;
        }
        return P.ProtocolStatus == psOK;
    }
    BlockDelivered(P);
    if (c.D.CharReady()) {
        const std::uint8_t byte = c.D.GetChar();
        if (byte == cCan || byte == cNak) {
            P.ProtocolStatus = psCancelRequested;
            P.ForceStatus = true;
        }
    }
    return P.ProtocolStatus == psOK;
}

void SendEot(Call& c, bool first) {
    TProtocolData& P = c.P;
    P.ProtocolStatus = psOK;
    if (first) {
        P.BlockErrors = 0;
        P.EotNakCount = 0;
    }
    c.D.FlushInBuffer();
    c.D.PutChar(cEot);
    xpTellBlockLog(P);
}

bool ProcessEotReply(Call& c) {
    TProtocolData& P = c.P;
    switch (xpClassifyReply(c.D.GetChar())) {
    case ReplyKind::Ack:
        P.ProtocolStatus = psEndFile;
        return true;
    case ReplyKind::Can:
        P.ProtocolStatus = psCancelRequested;
        P.ForceStatus = true;
        return true;
    case ReplyKind::Nak:
        if (++P.EotNakCount >= 3) {
            xpCancel(P);
            apProtocolError(P, ecTooManyErrors);
            return true;
        }
        StartSilence(P);
        return false;
    case ReplyKind::Other:
        CountError(P, psProtocolError);
        StartSilence(P);
        return false;
    }
    return false;
}

void StepInitial(Call& c) {
    TProtocolData& P = c.P;
    P.DataBlock.assign(1024, 0);
    // UpcaseFileNames stays an option, but the name that is opened is never changed:
    // on a case-sensitive file system the upper-cased name is another file.
    P.LogHook(P, lfTransmitStart);
    P.ProtocolStatus = psProtocolHandshake;
    P.ForceStatus = true;
    P.PrepareReading(P);
    if (P.ProtocolError != 0) {
        // The receiver is waiting for this file; when it is the wrong one, or the checked
        // one can no longer be opened, say so rather than leave it to time out.
        if (P.ProtocolError == ecFileNotAsChecked || P.ProtocolError == ecFileChanged ||
            xpReceiverAwaitsFile(P))
            xpCancel(P);
        P.XmodemState = txFinished;
        return;
    }
    P.BlockNumber = 1;
    P.HandshakeAttempt = 0;
    P.XmodemState = PrepHandshake(c) ? txHandshake : txFinished;
}

void StepHandshake(Call& c) {
    TProtocolData& P = c.P;
    if (P.PendingRequest >= 0 || c.Bytes()) {
        if (ProcessHandshake(c)) {
            NewTimer(P.TransferTimer, 0, apNowTicks(P));
            P.TimerStarted = true;
            P.ReadOffset = 0;
            P.BlockErrors = 0;
            P.TotalErrors = 0;
            if (P.GMode)
                P.MaxBlockErrors = 0;
            P.ProtocolStatus = psOK;
            P.XmodemState = txGetBlock;
        } else if (P.ProtocolStatus == psCancelRequested) {
            P.XmodemState = txFinished;
        } else {
            P.XmodemState = PrepHandshake(c) ? txHandshake : txFinished;
        }
    } else if (c.Timeout()) {
        P.XmodemState = PrepHandshake(c) ? txHandshake : txFinished;
    }
}

void StepGetBlock(Call& c) {
    TProtocolData& P = c.P;
    P.LastBlockLength = static_cast<std::int32_t>(P.BlockLength);
    P.BlockErrors = 0;
    std::uint32_t size = P.BlockLength;
    P.SilenceRunning = false;
    P.NoMoreData = P.ReadProtocolBlock(P, P.DataBlock.data(), size);
    P.LastBlockLength = static_cast<std::int32_t>(size);
    if (P.ProtocolError != 0) {
        // The file could not be read to its end: the receiver must not take the part it
        // got for the whole file, so it is cancelled instead of given an EOT.
        xpCancel(P);
        P.XmodemState = txFinished;
        return;
    }
    CheckOutputSpace(c);
}

// Whether a streaming receiver sent CAN among the bytes waiting; it has nothing else to
// say before the EOT, so the other bytes are dropped.
bool StreamCancelled(Call& c) {
    while (c.D.CharReady()) {
        if (c.D.GetChar() == cCan) {
            c.P.ProtocolStatus = psCancelRequested;
            c.P.ForceStatus = true;
            return true;
        }
    }
    return false;
}

void StepWaitFreeSpace(Call& c) {
    TProtocolData& P = c.P;
    if (c.Space()) {
        P.XmodemState = txSendBlock;
    } else if (c.Timeout()) {
        apProtocolError(P, ecTimeout);
        P.XmodemState = txFinished;
    } else if (c.trigger == 0 && P.GMode && StreamCancelled(c)) {
        P.XmodemState = txFinished;
    }
}

// The stream is out of the buffer; until it has left the line, a CAN still ends it (the
// EOT's input flush would drop it).
void StepEndDrain(Call& c) {
    TProtocolData& P = c.P;
    if (c.trigger == 0 && StreamCancelled(c))
        P.XmodemState = txFinished;
    else if (c.Drained() || c.Timeout())
        P.XmodemState = txFirstEndOfTransmit;
}

void StepSendBlock(Call& c) {
    TProtocolData& P = c.P;
    if (P.LastBlockLength == 0) {
        P.XmodemState = txFirstEndOfTransmit;
        return;
    }
    TransmitBlock(c);
    P.ForceStatus = true;
    if (P.ProtocolError != 0) {
        // Too many errors: the cancel sequence is queued and must reach the receiver.
        P.XmodemState = txFinished;
        return;
    }
    if (!P.GMode) {
        if (!P.SilenceRunning)
            StartSilence(P); // the block's first copy
        c.ArmTimeout(BlockDrainTicks);
        c.D.SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
        P.XmodemState = txDraining;
        return;
    }
    if (!ProcessBlockReply(c)) {
        c.D.FlushOutBuffer();
        P.XmodemState = txFinished;
    } else if (LastBlockSent(P)) {
        c.ArmTimeout(xpDrainTicks(P, c.D.InBuffUsed() + c.D.InBuffFree()));
        c.D.SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
        P.XmodemState = txEndDrain;
    } else {
        P.XmodemState = txGetBlock;
    }
}

void StepReplyPending(Call& c) {
    TProtocolData& P = c.P;
    if (c.Bytes()) {
        bool stillWaiting = false;
        if (ProcessBlockReply(c, &stillWaiting)) {
            if (!stillWaiting)
                P.XmodemState = LastBlockSent(P) ? txFirstEndOfTransmit : txGetBlock;
        } else if (P.ProtocolStatus == psCancelRequested) {
            c.D.FlushOutBuffer();
            P.XmodemState = txFinished;
        } else {
            CheckOutputSpace(c); // the same block again
        }
    } else if (c.Timeout()) {
        // A copy that goes unanswered is not an error by itself: send the block again,
        // for as long as the receiver's silence is allowed to last.
        LogBlock(P, "time-out");
        if (SilenceLeft(P) == 0)
            GiveUpOnSilence(P);
        else
            CheckOutputSpace(c);
    }
}

void StepFinished(Call& c) {
    TProtocolData& P = c.P;
    const bool succeeded = P.ProtocolStatus == psEndFile && P.ProtocolError == 0;
    if (!succeeded) {
        try {
            c.D.FlushInBuffer();
        } catch (const ECommException&) {
        }
    }
    xpTellBlockLog(P);
    P.FinishReading(P);
    P.LogHook(P, succeeded ? lfTransmitOk : lfTransmitFail);
    P.DataBlock = {};
    P.XmodemState = txDone;
    apShowLastStatus(P);
    apSignalFinish(P);
}

void Step(Call& c) {
    TProtocolData& P = c.P;
    switch (static_cast<TXmodemState>(P.XmodemState)) {
    case txInitial: StepInitial(c); break;
    case txHandshake: StepHandshake(c); break;
    case txGetBlock: StepGetBlock(c); break;
    case txWaitFreeSpace: StepWaitFreeSpace(c); break;
    case txSendBlock: StepSendBlock(c); break;
    case txDraining:
        if (c.Drained() || c.Bytes() || c.Timeout()) {
            ArmReplyWait(c, P.XYmodemBlockWait);
            P.XmodemState = txReplyPending;
        }
        break;
    case txReplyPending: StepReplyPending(c); break;
    case txEndDrain:
        StepEndDrain(c);
        break;
    case txFirstEndOfTransmit:
        SendEot(c, true);
        StartSilence(P);
        ArmReplyWait(c, P.TransmitTimeout);
        P.XmodemState = txEotReply;
        break;
    case txRestEndOfTransmit:
        SendEot(c, false);
        ArmReplyWait(c, P.XYmodemBlockWait);
        if (P.BlockErrors > P.MaxBlockErrors) {
            apProtocolError(P, ecTooManyErrors);
            P.XmodemState = txFinished;
        } else {
            P.XmodemState = txEotReply;
        }
        break;
    case txEotReply:
        if (c.Bytes())
            P.XmodemState = ProcessEotReply(c) ? txFinished : txRestEndOfTransmit;
        else if (c.Timeout() && SilenceLeft(P) == 0)
            GiveUpOnSilence(P);
        else if (c.Timeout())
            P.XmodemState = txRestEndOfTransmit;
        break;
    case txFinished: StepFinished(c); break;
    case txDone: break;
    // The transmitter never takes the receive states.
    case rxInitial:
    case rxWaitForHSReply:
    case rxWaitForBlockStart:
    case rxCollectBlock:
    case rxProcessBlock:
    case rxFinishedSkip:
    case rxFinished:
    case rxDone: break;
    }
}

// Whether the call goes on with another pass after the state the step left.
bool AnotherPass(Call& c) {
    TProtocolData& P = c.P;
    switch (static_cast<TXmodemState>(P.XmodemState)) {
    case txGetBlock:
    case txSendBlock:
    case txFirstEndOfTransmit:
    case txRestEndOfTransmit:
    case txFinished: return true;
    case txHandshake: return P.CancelPending || P.PendingRequest >= 0 || c.D.CharReady();
    case txDraining:
    case txReplyPending:
    case txEotReply: return P.CancelPending || c.D.CharReady();
    case txInitial:
    case txWaitFreeSpace:
    case txEndDrain: return P.CancelPending;
    case txDone: return false;
    case rxInitial:
    case rxWaitForHSReply:
    case rxWaitForBlockStart:
    case rxCollectBlock:
    case rxProcessBlock:
    case rxFinishedSkip:
    case rxFinished:
    case rxDone: return false;
    }
    return false;
}

} // namespace

std::uint32_t xpTransmitOn(TProtocolData& P, TScBaseDispatcher& D, std::uint32_t event,
                           std::uint32_t trigger) {
    std::lock_guard lock(P.Lock);
    DepthGuard depth(P.CallDepth);
    if (P.XmodemState == txDone)
        return 1;
    if (P.CallDepth > 1) {
        // Re-entered from an event handler that this very call is running: the outer call
        // carries out the cancel in its next pass.
        if (event == peCancel)
            P.CancelPending = true;
        return 0;
    }
    if (event == peDataAvailable)
        trigger = 0;
    Call c{P, D, event, trigger};
    bool finished = false;
    try {
        for (;;) {
            if (D.Logging())
                D.AddDispatchEntry(std::string(xpStateName(P.XmodemState)));
            if (event == peCancel || P.CancelPending) {
                P.CancelPending = false;
                xpCancel(P);
                P.ProtocolStatus = psCancelRequested;
                P.XmodemState = txFinished;
                P.ForceStatus = true;
            } else if (D.LineFailed()) {
                xpAbandon(P, D.LineFailureCode());
                return 1;
            } else if (c.Is(P.CarrierTrigger, peStatusTrigger) && !D.CheckDCD()) {
                P.ProtocolStatus = psAbortNoCarrier;
                P.XmodemState = txFinished;
                P.ForceStatus = true;
            }
            apStatusStep(P, D, c.trigger);
            const bool finishing = P.XmodemState == txFinished;
            Step(c);
            finished = finished || finishing;
            if (!AnotherPass(c))
                break;
            c.trigger = 0;
        }
    } catch (const ECommException& e) {
        xpAbandon(P, PortFailureCode(e.ErrorCode()));
        finished = true;
    }
    return finished ? 1 : 0;
}

std::uint32_t xpTransmitPrim(std::uint32_t event, std::uint32_t trigger, std::uint32_t context) {
    TScBaseDispatcher* dispatcher = DispatcherByHandle(static_cast<std::uint16_t>(context >> 16));
    if (!dispatcher)
        return 0;
    auto* data = static_cast<TProtocolData*>(dispatcher->GetDataPointer(1));
    if (!data)
        return 0;
    return xpTransmitOn(*data, *dispatcher, event, trigger);
}

std::uint32_t xpTransmit(std::uint32_t event, std::uint32_t trigger, std::uint32_t context) {
    return xpTransmitPrim(event, trigger, context);
}
