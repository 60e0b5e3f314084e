/*
 * Runs a transfer's life on top of the port's dispatcher. apInitProtocolData fills the record with
 * defaults; apStartProtocol creates the five triggers, runs the prepare step and the first peStart
 * call, then arms the status timer and registers the state function; apSignalFinish stops
 * everything, derives the result and queues pnFinish. InProgress counts the status bracket opened
 * by apShowFirstStatus and closed by apShowLastStatus, and EndedAtMs is stamped at most once per
 * start. The default hooks forward reports and questions to NotifyWindow, and the progress figures
 * correct BytesTransferred for what still sits in the output buffer.
 */
#include "transfer/frame.h"

#include <algorithm>
#include <exception>

#include "serial/comport.h"
#include "serial/dispatcher.h"
#include "errors/commerrors.h"
#include "transfer/filesource.h"

namespace {

// Removes one trigger; a port that failed or is shutting down may refuse, which changes
// nothing for us: the trigger dies with the port.
void RemoveTriggerQuietly(TScBaseDispatcher* dispatcher, int& handle) {
    // A handle above 0 is live; 0 means none, so clearing it below makes a second call a no-op.
    if (handle > 0 && dispatcher) {
        try {
            dispatcher->RemoveTrigger(handle);
        } catch (const std::exception&) {
        }
    }
    // Cleared even when the port refused or is gone, so apStopProtocol after a failed
    // CreateTriggers skips it.
    handle = 0;
}

void RemoveAllTriggers(TProtocolData& data, TScBaseDispatcher* dispatcher) {
    RemoveTriggerQuietly(dispatcher, data.TimeoutTimer);
    RemoveTriggerQuietly(dispatcher, data.StatusTimer);
    RemoveTriggerQuietly(dispatcher, data.OutBuffFreeTrigger);
    RemoveTriggerQuietly(dispatcher, data.OutBuffUsedTrigger);
    RemoveTriggerQuietly(dispatcher, data.CarrierTrigger);
}

void CreateTriggers(TProtocolData& data, TScBaseDispatcher& dispatcher) {
    try {
        data.TimeoutTimer = dispatcher.AddTimerTrigger();
        data.StatusTimer = dispatcher.AddTimerTrigger();
        data.OutBuffFreeTrigger = dispatcher.AddStatusTrigger(stOutBuffFree);
        data.OutBuffUsedTrigger = dispatcher.AddStatusTrigger(stOutBuffUsed);
        data.CarrierTrigger = dispatcher.AddStatusTrigger(stModem);
    } catch (...) {
        // The transfer does not begin; give back what was taken.
        RemoveAllTriggers(data, &dispatcher);
        // Rethrown, so apStartProtocol fails with the port's exception before prepare runs and
        // without a finish notification.
        throw;
    }
}

} // namespace

// A closed port or a throwing ValidDispatcher both give nullptr, so every caller treats a failing
// port as closed.
TScBaseDispatcher* apOpenDispatcher(const TProtocolData& data) {
    if (!data.Port || !data.Port->IsOpen())
        return nullptr;
    try {
        return &data.Port->ValidDispatcher();
    } catch (const std::exception&) {
        return nullptr;
    }
}

Clock& apClock(const TProtocolData& data) {
    return data.Port ? data.Port->clock() : systemClock();
}

std::int32_t apNowTicks(const TProtocolData& data) {
    return CurrentTicks(apClock(data));
}

void apNoteEnd(TProtocolData& data) {
    std::int64_t unset = -1;
    // Only the first call since apStartProtocol set -1 stores the time; later calls
    // (apShowLastStatus, then apSignalFinish) keep the earliest stamp.
    data.EndedAtMs.compare_exchange_strong(unset, apClock(data).now().count());
}

int apInitProtocolData(std::unique_ptr<TProtocolData>& data, TScComPort* port,
                       std::uint32_t options) {
    data = std::make_unique<TProtocolData>();
    TProtocolData& p = *data;
    p.Port = port;
    p.UpcaseFileNames = true;
    p.ProtocolType = ptNoProtocol;
    p.HandshakeWait = 182;
    p.HandshakeRetry = 10;
    p.BlockLength = 128;
    p.WriteFailAction = wfWriteRename;
    p.TransmitTimeout = 1092;
    p.StatusInterval = 10;
    p.OptionFlags = options;
    if (TScBaseDispatcher* dispatcher = apOpenDispatcher(p))
        p.ActualCPS = static_cast<std::uint32_t>(std::max(0, dispatcher->GetLine().Baud) / 10);
    p.FileMask = "*.*";
    apResetReadWriteHooks(p);
    p.StatusHook = apMsgStatus;
    p.LogHook = apMsgLog;
    p.AcceptFileHook = apMsgAcceptFile;
    p.NextFileHook = apMsgNextFile;
    return 0;
}

void apDoneProtocol(std::unique_ptr<TProtocolData>& data) { data.reset(); }

void apResetReadWriteHooks(TProtocolData& data) {
    data.PrepareReading = aapPrepareReading;
    data.ReadProtocolBlock = aapReadProtocolBlock;
    data.FinishReading = aapFinishReading;
}

void apStartProtocol(TProtocolData& data, std::uint8_t protocolType,
                     TStateFunction stateFunction, TPrepareFunction prepare) {
    data.ProtocolType = protocolType;
    data.StateFunction = stateFunction;
    data.FirstFile = true;
    data.FileListIndex = 2;
    // Reopens apNoteEnd's one-time stamp for this transfer.
    data.EndedAtMs = -1;

    TScBaseDispatcher* dispatcher = apOpenDispatcher(data);
    // No open port: the finish is signalled with ecNotOpen instead of throwing, before any trigger
    // exists.
    if (!dispatcher) {
        data.ProtocolError = ecNotOpen;
        apSignalFinish(data);
        return;
    }
    dispatcher->ChangeLengthTrigger(1);
    CreateTriggers(data, *dispatcher);
    dispatcher->SetDataPointer(&data, 1);

    // A prepare that fails sets ProtocolError (the file source through apProtocolError);
    // signalling the finish then releases the triggers just made.
    prepare(data);
    if (data.ProtocolError != 0) {
        apSignalFinish(data);
        return;
    }
    // The dispatcher handle travels in the upper 16 bits: handle 3 gives 0x00030000.
    const std::uint32_t context = static_cast<std::uint32_t>(dispatcher->Handle()) << 16;
    const std::uint32_t ended = stateFunction(peStart, 0, context);
    // Then no timer is armed and the state function is never registered.
    if (data.ProtocolError != 0 || ended != 0)
        return; // the state function has already ended the transfer

    try {
        // Armed only once the first step succeeded; apStatusStep re-arms it each time it reports.
        dispatcher->SetTimerTrigger(data.StatusTimer,
                                    static_cast<std::int32_t>(data.StatusInterval), true);
        if (apOptionsAreOn(data, apAbortNoCarrier)) {
            if (!dispatcher->CheckDCD()) {
                apAbandonProtocol(data, ecAbortNoCarrier);
                return;
            }
            dispatcher->SetStatusTrigger(data.CarrierTrigger, 0x80, true);
        }
        // Registered last, after the timers and the carrier check are in place.
        dispatcher->RegisterProcTriggerHandler(stateFunction);
    } catch (const ECommException&) {
        // The line failed between the first step and the registration.
        apAbandonProtocol(data, dispatcher->LineFailed() ? dispatcher->LineFailureCode()
                                                         : ecAbortNoCarrier);
    }
}

// With no open dispatcher the trigger handles are still cleared but the handler is not
// deregistered.
void apStopProtocol(TProtocolData& data) {
    TScBaseDispatcher* dispatcher = apOpenDispatcher(data);
    RemoveAllTriggers(data, dispatcher);
    if (dispatcher && data.StateFunction) {
        try {
            dispatcher->DeregisterProcTriggerHandler(data.StateFunction);
        } catch (const std::exception&) {
        }
    }
    if (data.SearchOpen) {
        data.SearchRec = TSearchRec{};
        data.SearchOpen = false;
    }
    if (data.FileOpen) {
        // A null hook falls back to the file source's own close, so an open file is closed either
        // way.
        if (data.FinishReading)
            data.FinishReading(data);
        else
            aapFinishReading(data);
    }
}

int apStatusToError(int status) {
    // psOK and any status not listed give ecOK.
    switch (status) {
    case psFileRejected: return ecFileRejected;
    case psCantWriteFile: return ecCantWriteFile;
    case psTimeout: return ecTimeout;
    case psProtocolError: return ecProtocolError;
    case psCancelRequested: return ecCancelRequested;
    case psSequenceError: return ecSequenceError;
    case psAbortNoCarrier: return ecAbortNoCarrier;
    case psAbort: return ecProtocolAbort;
    default: return ecOK;
    }
}

void apSignalFinish(TProtocolData& data) {
    apNoteEnd(data);
    // Stopping first closes the file and triggers before the result is derived and reported.
    apStopProtocol(data);
    if (data.ProtocolError == 0)
        data.ProtocolError = apStatusToError(data.ProtocolStatus);
    if (TScBaseDispatcher* dispatcher = apOpenDispatcher(data)) {
        try {
            if (dispatcher->Logging())
                dispatcher->AddDispatchEntry("ErrorCode:" + std::to_string(data.ProtocolError));
        } catch (const std::exception&) {
        }
    }
    // Posted, not sent, so the finish handler runs later on the window's thread.
    if (data.NotifyWindow)
        data.NotifyWindow->Post(pnFinish, data.ProtocolError);
}

void apAbandonProtocol(TProtocolData& data, int code) {
    // The last status report goes out before `code` is stored.
    apShowLastStatus(data);
    data.ProtocolError = code;
    apSignalFinish(data);
}

void apResetStatus(TProtocolData& data) {
    // FileLength and BytesLeft survive while a status bracket is open.
    if (data.InProgress == 0) {
        data.FileLength = 0;
        data.BytesLeft = 0;
    }
    data.BytesTransferred = 0;
    data.BlockNumber = 0;
    data.ElapsedTicks = 0;
    data.BlockErrors = 0;
    data.TotalErrors = 0;
    data.ProtocolStatus = psOK;
    data.ProtocolError = 0;
}

void apShowFirstStatus(TProtocolData& data) {
    // Only the outermost call passes StatusFirst: two calls report StatusFirst then 0, leaving
    // InProgress at 2.
    const unsigned options = data.InProgress == 0 ? StatusFirst : 0;
    data.StatusHook(data, options);
    ++data.InProgress;
}

void apShowLastStatus(TProtocolData& data) {
    // An unmatched call does nothing, so the counter never goes below 0.
    if (data.InProgress == 0)
        return;
    if (data.InProgress == 1)
        apNoteEnd(data); // before the bracket closes: an ended transfer always has its time
    // From 2 the report carries 0; from 1 it carries StatusLast.
    const unsigned options = --data.InProgress == 0 ? StatusLast : 0;
    data.StatusHook(data, options);
}

void apStatusStep(TProtocolData& data, TScBaseDispatcher& dispatcher, std::uint32_t trigger) {
    // Trigger 0 never counts as the status timer.
    const bool statusTimerFired =
        trigger != 0 && static_cast<int>(trigger) == data.StatusTimer;
    if (!statusTimerFired && !data.ForceStatus)
        return;
    if (data.TimerStarted)
        data.ElapsedTicks = static_cast<std::uint32_t>(ElapsedTime(data.TransferTimer, apNowTicks(data)));
    std::int32_t left = 0;
    try {
        left = dispatcher.TimerTicksRemaining(data.StatusTimer);
    } catch (const ECommException&) {
        left = 0; // unreadable counts as run out
    }
    // ForceStatus alone, with the timer still running, refreshes ElapsedTicks but reports nothing;
    // a report re-arms the timer and clears ForceStatus.
    if (left < 1) {
        data.StatusHook(data, 0);
        dispatcher.SetTimerTrigger(data.StatusTimer, static_cast<std::int32_t>(data.StatusInterval),
                                   true);
        data.ForceStatus = false;
    }
}

void apProtocolError(TProtocolData& data, int code) {
    // Error reports from the port's thread are queued by Send, so this never waits.
    if (data.NotifyWindow)
        data.NotifyWindow->Send(pnError, code, nullptr);
    data.ProtocolError = code;
}

void apMsgStatus(TProtocolData& data, unsigned options) {
    if (data.NotifyWindow)
        data.NotifyWindow->Send(pnStatus, static_cast<std::intptr_t>(options), nullptr);
}

void apMsgLog(TProtocolData& data, unsigned code) {
    if (data.NotifyWindow)
        data.NotifyWindow->Send(pnLog, static_cast<std::intptr_t>(code), nullptr);
}

bool apMsgNextFile(TProtocolData& data, std::string& name) {
    std::string text;
    // Only a handler result of 1 counts; no window, a time-out or any other result gives an empty
    // name and false.
    const bool answered =
        data.NotifyWindow && data.NotifyWindow->Send(pnNextFile, 0, &text) == 1;
    name = answered ? text : std::string();
    return answered;
}

bool apMsgAcceptFile(TProtocolData& data, std::string& name) {
    std::string text = name;
    // On refusal `name` is left as it was; on 1 it takes the handler's text, which may rename the
    // file.
    if (!data.NotifyWindow || data.NotifyWindow->Send(pnAcceptFile, 0, &text) != 1)
        return false;
    name = text;
    return true;
}

std::int32_t apGetBytesTransferred(const TProtocolData& data) {
    if (!data.Port)
        return 0;
    std::int64_t used = 0;
    if (TScBaseDispatcher* dispatcher = apOpenDispatcher(data)) {
        try {
            // Only the low 16 bits of the buffer count are used.
            used = dispatcher->OutBuffUsed() & 0xFFFF;
        } catch (const std::exception&) {
            used = 0;
        }
    }
    const std::int64_t blockLength = data.BlockLength;
    // Less than one block queued: BytesTransferred stands uncorrected.
    if (used < blockLength)
        return data.BytesTransferred;
    const std::int64_t framing = blockLength == 0 ? 0 : (used / blockLength) * data.Overhead;
    // Queued bytes minus the framing of each full queued block: BlockLength 128, Overhead 5, 300
    // queued, BytesTransferred 1000 gives framing 10 and 1000 - 290 = 710, clamped to 0.
    const std::int64_t bytes = data.BytesTransferred - (used - framing);
    return static_cast<std::int32_t>(std::max<std::int64_t>(0, bytes));
}

std::int32_t apGetBytesRemaining(const TProtocolData& data) {
    // Computed in 64 bits, so a figure larger than FileLength gives 0 rather than a negative.
    const std::int64_t left =
        static_cast<std::int64_t>(data.FileLength) - apGetBytesTransferred(data);
    return static_cast<std::int32_t>(std::max<std::int64_t>(0, left));
}

std::int32_t apEstimateTransferSecs(const TProtocolData& data, std::int32_t bytes) {
    if (bytes <= 0)
        return 0;
    // TurnDelay scaled by ActualCPS/1000 counts the characters lost per block turnaround; with
    // ActualCPS 960, TurnDelay 100, BlockLength 128, Overhead 5: turn 96, efficiency 12800/229 =
    // 55, cps 528, so 52800 bytes take 100 s.
    const std::uint32_t turn = data.TurnDelay * data.ActualCPS / 1000;
    const std::uint32_t divisor = turn + data.BlockLength + data.Overhead;
    if (divisor == 0)
        return 0;
    const std::uint32_t efficiency = data.BlockLength * 100 / divisor;
    const std::uint32_t cps = data.ActualCPS * efficiency / 100;
    return cps == 0 ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes) / cps);
}

void apSetActualBPS(TProtocolData& data, std::int32_t bps) {
    int bitsPerChar = 10;
    if (TScBaseDispatcher* dispatcher = apOpenDispatcher(data)) {
        const TLineSettings line = dispatcher->GetLine();
        // Data bits plus two framing bits, plus one with parity: 8 bits with parity gives 11, so
        // 9600 bps gives 872.
        bitsPerChar = line.DataBits + 2 + (line.Parity != 0 ? 1 : 0);
    }
    data.ActualCPS = bps <= 0 ? 0 : static_cast<std::uint32_t>(bps / bitsPerChar);
}

void apSetProtocolPort(TProtocolData& data, TScComPort* port) { data.Port = port; }

void apSetProtocolWindow(TProtocolData& data, ProtocolNotifyWindow* window) {
    data.NotifyWindow = window;
}

void apSetStatusInterval(TProtocolData& data, std::uint32_t ticks) { data.StatusInterval = ticks; }

void apSetFileMask(TProtocolData& data, const std::string& mask) {
    data.FileMask = mask.substr(0, MaxMaskLength);
}

void apOptionsOn(TProtocolData& data, std::uint32_t bits) {
    // Reserved bits are never changed by these calls.
    data.OptionFlags |= bits & ~apReservedOptionBits;
}

void apOptionsOff(TProtocolData& data, std::uint32_t bits) {
    data.OptionFlags &= ~(bits & ~apReservedOptionBits);
}

bool apOptionsAreOn(const TProtocolData& data, std::uint32_t bits) {
    // True only when every requested bit is set; bits 0 gives true.
    return (data.OptionFlags & bits) == bits;
}

std::string apStatusMsg(int status) { return StatusMsg(status); }
