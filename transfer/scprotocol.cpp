/*
 * Implements the transfer component around a TProtocolData record. The properties read and write
 * that record. StartTransmit hooks the port's closing callback and starts the XMODEM transmit
 * state function, which the port's worker thread then drives. ProtocolMessageWindow carries the
 * worker's notifications to HandleNotification on the user-interface thread, which passes them to
 * the apw* virtuals, the display and the On* handlers. m_busy spans a start to its finish, and the
 * m_finishWatch timer raises a finish itself when the engine's own one is overdue.
 */
#include "transfer/scprotocol.h"

#include <QCoreApplication>
#include <QEvent>
#include <cctype>
#include <exception>
#include <utility>

#include "serial/comport.h"
#include "serial/dispatcher.h"
#include "errors/commerrors.h"
#include "transfer/filesource.h"
#include "transfer/frame.h"
#include "transfer/messagewindow.h"
#include "transfer/xmodem.h"

namespace {

// The fields are packed as follows: years since 1980 in bits 25 and up, month in 21–24, day in
// 16–20, hour in 11–15, minute in 5–10 and half-seconds in 0–4. For example, an hour field of 13,
// a minute field of 30 and a seconds field of 10 give 13:30:20.
QDateTime UnpackDateTime(std::int32_t packed) {
    // Zero means no date was recorded, which FileDate reports as an invalid QDateTime.
    if (packed == 0)
        return {};
    const auto v = static_cast<std::uint32_t>(packed);
    const QDate date(static_cast<int>(v >> 25) + 1980, static_cast<int>((v >> 21) & 15),
                     static_cast<int>((v >> 16) & 31));
    const QTime time(static_cast<int>((v >> 11) & 31), static_cast<int>((v >> 5) & 63),
                     static_cast<int>(v & 31) * 2);
    return QDateTime(date, time);
}

} // namespace

TScCustomProtocol::TScCustomProtocol(QObject* owner) : QObject(owner) {
    apInitProtocolData(m_data, nullptr, 0);
    TProtocolData& data = *m_data;
    data.HandshakeWait = 182;
    data.HandshakeRetry = 10;
    data.TransmitTimeout = 1092;
    data.FinishWait = 364;
    data.TurnDelay = 0;
    data.Overhead = 0;
    data.UpcaseFileNames = true;
    data.OptionFlags = 0;
    // Worker notifications reach HandleNotification through this window on this object's thread,
    // so it must exist before the record is given it.
    m_messageWindow = std::make_unique<ProtocolMessageWindow>(
        this, [this](ProtocolNotification notification, std::intptr_t arg, std::string* text) {
            return HandleNotification(notification, arg, text);
        });
    apSetProtocolWindow(data, m_messageWindow.get());
    m_finishWatch.setInterval(FinishWatchInterval);
    connect(&m_finishWatch, &QTimer::timeout, this, [this] { WatchFinish(); });
    // A progress display the owner holds and nobody serves yet is taken as ours.
    if (owner) {
        // Only the first unclaimed direct child is bound, so a display already serving another
        // component is left alone.
        for (auto* display : owner->findChildren<TScAbstractStatus*>(Qt::FindDirectChildrenOnly)) {
            if (!display->Protocol()) {
                SetStatusDisplay(display);
                break;
            }
        }
    }
}

TScCustomProtocol::~TScCustomProtocol() {
    // From here on no event of ours runs, and a sender waiting for an answer is released.
    m_messageWindow->Close();
    // A cancel may throw when the port is already unreachable; it is swallowed so that the
    // detaching below still happens.
    try {
        CancelProtocol();
    } catch (const std::exception&) {
        // the port is beyond reach; what matters is that our record leaves it
    }
    // After this, a port closing later no longer calls back into this object.
    ForgetPortCallback();
    if (TScBaseDispatcher* dispatcher = apOpenDispatcher(*m_data)) {
        // The record is detached only when slot 1 of the dispatcher still holds it, because
        // another component may have taken the slot since.
        if (dispatcher->GetDataPointer(1) == m_data.get()) {
            if (m_stateFunction)
                dispatcher->DeregisterProcTriggerHandler(m_stateFunction);
            dispatcher->SetDataPointer(nullptr, 1);
            // The port may stay open after us (a session hands it back later): a call the
            // worker began before the deregistration must be over before the record goes.
            dispatcher->WaitForHandlerCalls();
        }
    }
    // Wait out a state-function call the worker thread may be making on the record.
    std::lock_guard lock(m_data->Lock);
    // This runs under the record's lock, so no worker call is inside the block log while it is
    // told.
    xpTellBlockLog(*m_data); // the last answer of a transfer cut off here
}

// --- properties ---

void TScCustomProtocol::SetComPort(TScComPort* port) {
    // While a transfer runs, it keeps the port and callback it started with. The new port is bound
    // to the record by the next StartTransmit.
    if (port == m_comPort)
        return;
    if (!InProgress())
        ForgetPortCallback();
    m_comPort = port;
    if (!InProgress())
        apSetProtocolPort(*m_data, port);
}

bool TScCustomProtocol::IsXmodemFamily() const {
    // This relies on ptXmodem through ptXmodem1KG being contiguous in TProtocolType.
    return m_protocolType >= ptXmodem && m_protocolType <= ptXmodem1KG;
}

void TScCustomProtocol::SetProtocolType(TProtocolType type) {
    switch (type) {
    // Nothing is reinitialised here, and the record's type is set so that StartTransmit returns
    // false.
    case ptNoProtocol:
        m_protocolType = ptNoProtocol;
        m_data->ProtocolType = ptNoProtocol;
        m_reapply = true;
        return;
    case ptXmodem:
    case ptXmodemCRC:
    case ptXmodem1K:
    case ptXmodem1KG:
        // The arguments are CRC for every type except plain ptXmodem, and then the 1K and G flags.
        // For example, ptXmodem1KG passes (true, false, true).
        CheckException(xpReinit(*m_data, type != ptXmodem, type == ptXmodem1K, type == ptXmodem1KG));
        // SetXYmodemBlockWait writes the record only for XMODEM types, so a value set while
        // another type was chosen is copied in here.
        m_data->XYmodemBlockWait = m_xyBlockWait;
        m_protocolType = type;
        m_reapply = true;
        return;
    case ptYmodem:
    case ptYmodemG:
    case ptZmodem:
    case ptKermit:
    case ptAscii:
        throw EProtocol(ecBadProtocolFunction);
    }
    // This is reached for a value outside the enumerators.
    throw EProtocol(ecBadProtocolFunction);
}

std::string TScCustomProtocol::FileMask() const { return m_data->FileMask; }
void TScCustomProtocol::SetFileMask(const std::string& mask) { apSetFileMask(*m_data, mask); }

TBlockCheckMethod TScCustomProtocol::BlockCheckMethod() const {
    return static_cast<TBlockCheckMethod>(m_data->BlockCheckMethod);
}

void TScCustomProtocol::SetBlockCheckMethod(TBlockCheckMethod method) {
    // The 1K variants keep CRC, so the call is ignored for them, as it is for check methods other
    // than checksum and CRC-16.
    if (m_protocolType != ptXmodem && m_protocolType != ptXmodemCRC)
        return;
    if (method != bcmChecksum && method != bcmCrc16)
        return;
    xpSetCRCMode(*m_data, method == bcmCrc16);
    // The component's type is read back from the record so it follows the mode xpSetCRCMode set
    // there.
    m_protocolType = static_cast<TProtocolType>(m_data->ProtocolType);
}

std::uint32_t TScCustomProtocol::HandshakeRetry() const { return m_data->HandshakeRetry; }
void TScCustomProtocol::SetHandshakeRetry(std::uint32_t attempts) { m_data->HandshakeRetry = attempts; }
std::uint32_t TScCustomProtocol::HandshakeWait() const { return m_data->HandshakeWait; }
void TScCustomProtocol::SetHandshakeWait(std::uint32_t ticks) { m_data->HandshakeWait = ticks; }
std::uint32_t TScCustomProtocol::TransmitTimeout() const { return m_data->TransmitTimeout; }
void TScCustomProtocol::SetTransmitTimeout(std::uint32_t ticks) { m_data->TransmitTimeout = ticks; }
std::uint32_t TScCustomProtocol::FinishWait() const { return m_data->FinishWait; }
void TScCustomProtocol::SetFinishWait(std::uint32_t ticks) { m_data->FinishWait = ticks; }
std::uint32_t TScCustomProtocol::TurnDelay() const { return m_data->TurnDelay; }
void TScCustomProtocol::SetTurnDelay(std::uint32_t ms) { m_data->TurnDelay = ms; }
std::uint32_t TScCustomProtocol::Overhead() const { return m_data->Overhead; }
void TScCustomProtocol::SetOverhead(std::uint32_t bytes) { m_data->Overhead = bytes; }

TWriteFailAction TScCustomProtocol::WriteFailAction() const {
    return static_cast<TWriteFailAction>(m_data->WriteFailAction);
}
void TScCustomProtocol::SetWriteFailAction(TWriteFailAction action) {
    m_data->WriteFailAction = action;
}

std::uint32_t TScCustomProtocol::StatusInterval() const { return m_data->StatusInterval; }
void TScCustomProtocol::SetStatusInterval(std::uint32_t ticks) { apSetStatusInterval(*m_data, ticks); }

void TScCustomProtocol::SetXYmodemBlockWait(std::uint32_t ticks) {
    if (ticks == m_xyBlockWait && !m_reapply)
        return;
    m_xyBlockWait = ticks;
    if (IsXmodemFamily())
        m_data->XYmodemBlockWait = ticks;
}

bool TScCustomProtocol::UpcaseFileNames() const { return m_data->UpcaseFileNames; }
void TScCustomProtocol::SetUpcaseFileNames(bool on) { m_data->UpcaseFileNames = on; }

void TScCustomProtocol::SetOption(std::uint32_t bit, bool on) {
    if (on)
        apOptionsOn(*m_data, bit);
    else
        apOptionsOff(*m_data, bit);
}

bool TScCustomProtocol::HonorDirectory() const { return apOptionsAreOn(*m_data, apHonorDirectory); }
void TScCustomProtocol::SetHonorDirectory(bool on) { SetOption(apHonorDirectory, on); }
bool TScCustomProtocol::IncludeDirectory() const { return apOptionsAreOn(*m_data, apIncludeDirectory); }
void TScCustomProtocol::SetIncludeDirectory(bool on) { SetOption(apIncludeDirectory, on); }
bool TScCustomProtocol::RTSLowForWrite() const { return apOptionsAreOn(*m_data, apRTSLowForWrite); }
void TScCustomProtocol::SetRTSLowForWrite(bool on) { SetOption(apRTSLowForWrite, on); }
bool TScCustomProtocol::AbortNoCarrier() const { return apOptionsAreOn(*m_data, apAbortNoCarrier); }
void TScCustomProtocol::SetAbortNoCarrier(bool on) { SetOption(apAbortNoCarrier, on); }
bool TScCustomProtocol::BP2KTransmit() const { return apOptionsAreOn(*m_data, apBP2KTransmit); }
void TScCustomProtocol::SetBP2KTransmit(bool on) { SetOption(apBP2KTransmit, on); }
bool TScCustomProtocol::AsciiSuppressCtrlZ() const {
    return apOptionsAreOn(*m_data, apAsciiSuppressCtrlZ);
}
void TScCustomProtocol::SetAsciiSuppressCtrlZ(bool on) { SetOption(apAsciiSuppressCtrlZ, on); }

void TScCustomProtocol::SetBlockLog(std::function<void(const std::string&)> log) {
    std::lock_guard lock(m_data->Lock);
    m_data->BlockLog = std::move(log);
}

void TScCustomProtocol::SetStatusDisplay(TScAbstractStatus* display) {
    m_statusDisplay = display;
    if (display && !display->Protocol())
        display->SetProtocol(this);
}

// --- run-time figures ---

bool TScCustomProtocol::InProgress() const { return m_data->InProgress != 0; }
int TScCustomProtocol::ProtocolStatus() const { return m_data->ProtocolStatus; }
int TScCustomProtocol::ProtocolError() const {
    // The record holds 16 bits, which are sign-extended here, so a stored 65535 reads as -1.
    return static_cast<std::int16_t>(m_data->ProtocolError);
}
std::int32_t TScCustomProtocol::FileLength() const { return m_data->FileLength; }
QDateTime TScCustomProtocol::FileDate() const { return UnpackDateTime(m_data->FileDate); }
std::int32_t TScCustomProtocol::InitialPosition() const { return m_data->InitialPosition; }
std::uint32_t TScCustomProtocol::ElapsedTicks() const { return m_data->ElapsedTicks; }
std::uint32_t TScCustomProtocol::BlockErrors() const { return m_data->BlockErrors; }
std::uint32_t TScCustomProtocol::TotalErrors() const { return m_data->TotalErrors; }
std::uint32_t TScCustomProtocol::BlockNumber() const { return m_data->BlockNumber; }
bool TScCustomProtocol::Batch() const { return m_data->Batch; }
std::string TScCustomProtocol::FileName() const { return m_data->FileName; }
std::int32_t TScCustomProtocol::ActualBPS() const {
    // For example, 960 characters per second reads as 9600.
    return static_cast<std::int32_t>(m_data->ActualCPS * 10);
}

void TScCustomProtocol::SetActualBPS(std::int32_t bps) {
    apSetActualBPS(*m_data, bps);
    // This value now overrides the port's baud rate that StartTransmit would otherwise copy in on
    // the first start.
    m_needLineSpeed = false;
}

std::uint32_t TScCustomProtocol::BlockLength() const {
    // LastBlockLength is used only when it is nonzero during a run; otherwise the configured block
    // length is returned.
    if (InProgress() && m_data->LastBlockLength != 0)
        return static_cast<std::uint32_t>(m_data->LastBlockLength);
    return m_data->BlockLength;
}

std::int32_t TScCustomProtocol::BytesTransferred() const { return apGetBytesTransferred(*m_data); }
std::int32_t TScCustomProtocol::BytesRemaining() const { return apGetBytesRemaining(*m_data); }
std::int32_t TScCustomProtocol::EstimateTransferSecs(std::int32_t bytes) const {
    return apEstimateTransferSecs(*m_data, bytes);
}
std::string TScCustomProtocol::StatusMsg(int status) { return apStatusMsg(status); }

// --- operations ---

bool TScCustomProtocol::StartTransmit() {
    if (m_protocolType == ptNoProtocol)
        return false;
    if (!m_comPort)
        throw EPortNotAssigned(ecPortNotAssigned);
    // One transfer at a time on one record, up to its finish event: after its last status
    // report the worker still releases the transfer's triggers and sets its result in the
    // record, which a new start would be sharing.
    if (m_busy || InProgress())
        return false;
    // The flag is set before anything that can throw, and it is cleared again on that path at the
    // catch below.
    m_busy = true;
    m_sentSha256.clear();
    m_sentBytes = 0;
    m_data->SentSha256.clear();
    m_data->HashedBytes = 0;
    // The expected content moves into the record and the component's copies are reset, so they
    // bind this start only.
    m_data->ExpectedSize = std::exchange(m_expectedSize, -1);
    m_data->ExpectedSha256 = std::exchange(m_expectedSha256, std::string());
    // The closing callback is re-registered on the current port, which SetComPort may have changed
    // while idle.
    ForgetPortCallback();
    apSetProtocolPort(*m_data, m_comPort);
    m_comPort->RegisterUserCallbackEx(&TScCustomProtocol::apwPortCallbackEx, this);
    m_callbackPort = m_comPort;
    // Only the first start takes the port's baud rate, unless SetActualBPS already supplied one.
    if (m_needLineSpeed) {
        apSetActualBPS(*m_data, m_comPort->Baud());
        m_needLineSpeed = false;
    }
    // The state function is stored before the start so that CancelProtocol and the destructor can
    // reach it.
    m_stateFunction = xpTransmit;
    m_finishGivenUp = false;
    try {
        apStartProtocol(*m_data, m_protocolType, xpTransmit, xpPrepareTransmit);
    } catch (...) {
        ForgetPortCallback();
        m_busy = false;
        throw;
    }
    m_finishWatch.start();
    return true;
}

void TScCustomProtocol::WatchFinish() {
    // The timer may fire after a normal finish; it stops itself here.
    if (!m_busy) {
        m_finishWatch.stop();
        return;
    }
    const std::int64_t endedAt = m_data->EndedAtMs.load();
    // A negative EndedAtMs means the engine has not ended yet.
    if (InProgress() || endedAt < 0)
        return;
    // For example, if the engine ended at 5000 ms and it is now 14000, the 9000 ms that passed are
    // under FinishLimit and the watch waits; at 15000 it gives up.
    if (apClock(*m_data).now().count() - endedAt < FinishLimit.count())
        return;
    // A finish that is only late in the queue is raised as it came, not overtaken.
    const QPointer<TScCustomProtocol> self(this);
    // A finish that is already queued is delivered first through HandleNotification. Its handler
    // may destroy this component or clear m_busy, which the next check covers.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (!self || !m_busy)
        return;
    m_finishWatch.stop();
    // The flag makes HandleNotification drop the engine's own finish if it arrives after all.
    m_finishGivenUp = true;
    {
        // Wait out a state-function call still on the record (they never block).
        std::lock_guard lock(m_data->Lock);
    }
    apwProtocolFinish(ecNoFinish);
}

void TScCustomProtocol::SetExpectedContent(std::int64_t size, std::string sha256Hex) {
    // The hash is lower-cased, so either case of hex input compares against the lower-case result.
    for (char& ch : sha256Hex)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    m_expectedSize = size;
    m_expectedSha256 = std::move(sha256Hex);
}

void TScCustomProtocol::CancelProtocol() {
    // Nothing happens when no transfer was ever started or none is running.
    if (!m_stateFunction || !InProgress())
        return;
    if (TScBaseDispatcher* dispatcher = apOpenDispatcher(*m_data))
        m_stateFunction(peCancel, 0, static_cast<std::uint32_t>(dispatcher->Handle()) << 16);
    if (!InProgress())
        return;
    // The state function could not be reached (the port is closed already): end the
    // transfer here, unless this is a cancel from inside a running step on this thread,
    // which that step carries out itself.
    std::lock_guard lock(m_data->Lock);
    // InProgress is checked again under the lock, because the worker may have ended the transfer
    // after the check above.
    if (m_data->CallDepth == 0 && InProgress()) {
        m_data->ProtocolStatus = psCancelRequested;
        xpAbandon(*m_data, ecCancelRequested);
    }
}

void TScCustomProtocol::ForgetPortCallback() {
    // The port the callback was registered on is kept separately, since m_comPort may have changed
    // since then.
    if (m_callbackPort) {
        m_callbackPort->DeregisterUserCallbackEx(&TScCustomProtocol::apwPortCallbackEx, this);
        m_callbackPort = nullptr;
    }
}

void TScCustomProtocol::apwPortCallbackEx(void* object, TScCallbackType kind) {
    auto* self = static_cast<TScCustomProtocol*>(object);
    // This is a static trampoline registered with `this` as its object. A port closing or closed
    // under a running transfer cancels it.
    if (self->InProgress() && (kind == ctClosing || kind == ctClosed))
        self->CancelProtocol();
}

// --- notifications (user-interface thread) ---

std::intptr_t TScCustomProtocol::HandleNotification(ProtocolNotification notification,
                                                    std::intptr_t arg, std::string* text) {
    switch (notification) {
    case pnStatus:
        apwProtocolStatus(static_cast<std::uint16_t>(arg));
        return 0;
    case pnLog:
        apwProtocolLog(static_cast<std::uint16_t>(arg));
        return 0;
    // Returning 1 with the name in text names the next file; returning 0 ends the batch.
    case pnNextFile: {
        std::string name;
        apwProtocolNextFile(name);
        if (name.empty())
            return 0;
        if (text)
            *text = name;
        return 1;
    }
    case pnAcceptFile: {
        bool accept = true;
        // The file is accepted unless a handler says otherwise, and the handler may rename it
        // through `name`.
        std::string name = text ? *text : std::string();
        apwProtocolAccept(accept, name);
        if (text)
            *text = name;
        return accept ? 1 : 0;
    }
    case pnFinish:
        // Only the one finish the watch already raised is dropped, and the flag is cleared so the
        // next transfer's finish goes through.
        if (std::exchange(m_finishGivenUp, false))
            return 0; // raised already, as lost
        m_finishWatch.stop();
        apwProtocolFinish(static_cast<std::int16_t>(arg));
        return 0;
    case pnResume: {
        auto action = static_cast<TWriteFailAction>(arg);
        apwProtocolResume(action);
        // The action is returned as the handler left it.
        return action;
    }
    case pnError:
        apwProtocolError(static_cast<std::int16_t>(arg));
        return 0;
    }
    return 0;
}

void TScCustomProtocol::apwProtocolAccept(bool& accept, std::string& name) {
    if (OnProtocolAccept)
        OnProtocolAccept(*this, accept, name);
}

void TScCustomProtocol::apwProtocolError(int code) {
    if (OnProtocolError)
        OnProtocolError(*this, code);
}

void TScCustomProtocol::apwProtocolFinish(int code) {
    // The finish is raised once per start, so the port's closing callback is released here.
    ForgetPortCallback();
    // The worker is done with the record: the finish is the last thing it queues.
    m_sentSha256 = m_data->SentSha256;
    m_sentBytes = m_data->HashedBytes;
    m_data->ExpectedSize = -1;
    m_data->ExpectedSha256.clear();
    // The flag is cleared before the handler runs, so the handler itself may call StartTransmit.
    m_busy = false;
    // The handler may destroy this component (and with it OnProtocolFinish): it runs from
    // a copy, and nothing of ours is touched after it.
    if (auto handler = OnProtocolFinish)
        handler(*this, code);
}

void TScCustomProtocol::apwProtocolLog(std::uint16_t code) {
    if (OnProtocolLog)
        OnProtocolLog(*this, code);
}

void TScCustomProtocol::apwProtocolNextFile(std::string& name) {
    // A handler replaces the default; without one, the next match of FileMask is used, and an
    // empty name ends the batch.
    if (OnProtocolNextFile) {
        OnProtocolNextFile(*this, name);
        return;
    }
    std::string found;
    name = apNextFileMask(*m_data, found) ? found : std::string();
}

void TScCustomProtocol::apwProtocolResume(TWriteFailAction& action) {
    if (OnProtocolResume)
        OnProtocolResume(*this, action);
}

void TScCustomProtocol::apwProtocolStatus(std::uint16_t options) {
    // The display is updated before OnProtocolStatus, with StatusFirst and StatusLast split into
    // its two flags.
    if (m_statusDisplay)
        m_statusDisplay->UpdateDisplay((options & StatusFirst) != 0, (options & StatusLast) != 0);
    if (OnProtocolStatus)
        OnProtocolStatus(*this, options);
}
