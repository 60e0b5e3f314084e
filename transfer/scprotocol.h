#pragma once
// TScCustomProtocol / TScProtocol: the file-transfer component a session window holds.
//
// Use. Configure it (ComPort, ProtocolType and the rest), set FileMask to the file, call
// StartTransmit, and wait for OnProtocolFinish(code): 0 for success, else an error code
// whose text ErrorMsg gives. CancelProtocol ends a running transfer with -6005, and so
// does closing the port under it.
//
// A finish is never waited for in vain: once the engine has ended (the record's EndedAtMs),
// its finish must arrive within FinishLimit of the port's clock. If it does not, the
// component raises OnProtocolFinish itself with -6021 ("Transfer ended without a result"),
// and the engine's own finish of that transfer, should it still come, is not raised.
//
// Threads. The component is a QObject of the user-interface thread: every operation and
// every event runs there. The transfer itself is driven by the port's worker thread;
// its notifications reach the events through ProtocolMessageWindow (next file: answered
// within 1000 ms; status, log, error and finish: queued, so OnProtocolFinish
// never runs inside StartTransmit or CancelProtocol). The user-interface thread must keep
// its event loop running while a transfer is in progress. The watch over the finish is a
// timer of that thread (every FinishWatchInterval from a start to its finish) that reads
// only the record's atomic fields and never waits. Once the component is destroyed,
// nothing that was posted for it runs.
//
// The port (ComPort) is not owned and must outlive the component, or be unset first.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serial/comport.h"
#include "transfer/protocoldata.h"
#include "transfer/scabstractstatus.h"

class ProtocolMessageWindow;

class TScCustomProtocol : public QObject {
    Q_OBJECT
public:
    // How long after the engine ended its finish may take before the component gives up
    // on it, and how often that is looked at.
    static constexpr std::chrono::milliseconds FinishLimit{10000};
    static constexpr std::chrono::milliseconds FinishWatchInterval{250};

    explicit TScCustomProtocol(QObject* owner = nullptr);
    ~TScCustomProtocol() override;
    TScCustomProtocol(const TScCustomProtocol&) = delete;
    TScCustomProtocol& operator=(const TScCustomProtocol&) = delete;

    // --- properties ---
    TScComPort* ComPort() const { return m_comPort; }
    void SetComPort(TScComPort* port);
    TProtocolType ProtocolType() const { return m_protocolType; }
    // Throws EProtocol(-6015) for a protocol this program does not carry (only the XMODEM
    // family and ptNoProtocol are accepted).
    void SetProtocolType(TProtocolType type);
    std::string FileMask() const;
    void SetFileMask(const std::string& mask); // cut to 255 characters
    TBlockCheckMethod BlockCheckMethod() const;
    // Only ptXmodem and ptXmodemCRC choose their check; with 1K blocks CRC is fixed and
    // the receiver's handshake decides.
    void SetBlockCheckMethod(TBlockCheckMethod method);
    std::uint32_t HandshakeRetry() const;
    void SetHandshakeRetry(std::uint32_t attempts);
    std::uint32_t HandshakeWait() const; // ticks
    void SetHandshakeWait(std::uint32_t ticks);
    std::uint32_t TransmitTimeout() const; // ticks
    void SetTransmitTimeout(std::uint32_t ticks);
    std::uint32_t FinishWait() const; // ticks
    void SetFinishWait(std::uint32_t ticks);
    std::uint32_t TurnDelay() const; // milliseconds
    void SetTurnDelay(std::uint32_t ms);
    std::uint32_t Overhead() const; // bytes per block
    void SetOverhead(std::uint32_t bytes);
    TWriteFailAction WriteFailAction() const;
    void SetWriteFailAction(TWriteFailAction action);
    std::uint32_t StatusInterval() const; // ticks
    void SetStatusInterval(std::uint32_t ticks);
    std::uint32_t XYmodemBlockWait() const { return m_xyBlockWait; } // ticks
    void SetXYmodemBlockWait(std::uint32_t ticks);
    // Kept as an option; the name that is opened is never upper-cased.
    bool UpcaseFileNames() const;
    void SetUpcaseFileNames(bool on);
    bool HonorDirectory() const;
    void SetHonorDirectory(bool on);
    bool IncludeDirectory() const;
    void SetIncludeDirectory(bool on);
    bool RTSLowForWrite() const;
    void SetRTSLowForWrite(bool on);
    bool AbortNoCarrier() const;
    void SetAbortNoCarrier(bool on);
    bool BP2KTransmit() const;
    void SetBP2KTransmit(bool on);
    bool AsciiSuppressCtrlZ() const;
    void SetAsciiSuppressCtrlZ(bool on);
    TScAbstractStatus* StatusDisplay() const { return m_statusDisplay.data(); }
    // Also makes this component the display's Protocol when it has none.
    void SetStatusDisplay(TScAbstractStatus* display);

    // --- run-time figures ---
    bool InProgress() const;
    int ProtocolStatus() const;
    int ProtocolError() const; // 16 bits, sign-extended
    std::int32_t FileLength() const;
    QDateTime FileDate() const; // invalid before a file was opened
    std::int32_t InitialPosition() const;
    std::uint32_t ElapsedTicks() const;
    std::uint32_t BlockErrors() const;
    std::uint32_t TotalErrors() const;
    std::uint32_t BlockNumber() const;
    bool Batch() const;
    std::string FileName() const;
    std::int32_t ActualBPS() const;
    void SetActualBPS(std::int32_t bps);
    // While a transfer runs and a block is in flight, the file bytes in that block.
    std::uint32_t BlockLength() const;
    std::int32_t BytesTransferred() const;
    std::int32_t BytesRemaining() const;
    std::int32_t EstimateTransferSecs(std::int32_t bytes) const;
    static std::string StatusMsg(int status);

    // --- operations ---
    // Starts sending the file FileMask names; true when the transfer began, and its
    // outcome then arrives as exactly one OnProtocolFinish. False, doing nothing, without
    // a protocol, or while the previous transfer has not raised its OnProtocolFinish yet
    // (running, or finishing: InProgress is already false while its end is still on its
    // way). Throws EPortNotAssigned (-1005) without a port, and the port's exception when
    // it refuses a trigger; no OnProtocolFinish follows those.
    bool StartTransmit();
    // What the next StartTransmit must send, and only that one: a file of `size` bytes
    // (< 0: any size) whose bytes have the SHA-256 `sha256Hex` (empty: not checked; hex in
    // either case). A file of another size at open, or whose bytes hash otherwise once
    // read to the end, fails with ecFileNotAsChecked before its EOT. Whatever is set, a
    // file that gets shorter or longer than it was at open fails with ecFileChanged.
    void SetExpectedContent(std::int64_t size, std::string sha256Hex);
    // After a transfer ended (in OnProtocolFinish and after): the lower-case hex SHA-256
    // of the file bytes that were read for sending, without the fill of the last block;
    // "" unless the file was read to its end and was still what it had been at open.
    std::string SentSha256() const { return m_sentSha256; }
    // After a transfer ended: how many file bytes were read into blocks (no fill).
    std::int64_t SentBytes() const { return m_sentBytes; }
    // Ends a running transfer at once (the finish event follows from the queue).
    void CancelProtocol();

    // The record of the transfers, for the progress display's figures and for tests that
    // replace a hook. Its fields follow the threading rules of protocoldata.h.
    TProtocolData& ProtocolData() { return *m_data; }

    // --- events (user-interface thread) ---
    std::function<void(TScCustomProtocol&, int)> OnProtocolFinish;
    std::function<void(TScCustomProtocol&, int)> OnProtocolError;
    std::function<void(TScCustomProtocol&, std::uint16_t)> OnProtocolStatus;
    std::function<void(TScCustomProtocol&, std::uint16_t)> OnProtocolLog;
    // Told each block's answer as one line, on the port's dispatcher thread (see
    // TProtocolData::BlockLog); set it while no transfer runs.
    void SetBlockLog(std::function<void(const std::string&)> log);
    std::function<void(TScCustomProtocol&, std::string&)> OnProtocolNextFile;
    std::function<void(TScCustomProtocol&, bool&, std::string&)> OnProtocolAccept;
    std::function<void(TScCustomProtocol&, TWriteFailAction&)> OnProtocolResume;

protected:
    virtual void apwProtocolAccept(bool& accept, std::string& name);
    virtual void apwProtocolError(int code);
    virtual void apwProtocolFinish(int code);
    virtual void apwProtocolLog(std::uint16_t code);
    virtual void apwProtocolNextFile(std::string& name);
    virtual void apwProtocolResume(TWriteFailAction& action);
    virtual void apwProtocolStatus(std::uint16_t options);

private:
    std::intptr_t HandleNotification(ProtocolNotification notification, std::intptr_t arg,
                                      std::string* text);
    static void apwPortCallbackEx(void* object, TScCallbackType kind);
    void SetOption(std::uint32_t bit, bool on);
    // A timer tick between a start and its finish: gives up on a finish that is overdue.
    void WatchFinish();
    void ForgetPortCallback();
    bool IsXmodemFamily() const;

    bool m_needLineSpeed = true;
    // From a start until its OnProtocolFinish: the record belongs to that transfer.
    bool m_busy = false;
    std::int64_t m_expectedSize = -1;
    std::string m_expectedSha256;
    std::string m_sentSha256;
    std::int64_t m_sentBytes = 0;
    TStateFunction m_stateFunction = nullptr;
    bool m_reapply = false;
    std::unique_ptr<ProtocolMessageWindow> m_messageWindow;
    QTimer m_finishWatch;
    // The last transfer's finish was given up on: the engine's own, if it still comes, is
    // dropped. Cleared by the next start.
    bool m_finishGivenUp = false;
    TScComPort* m_comPort = nullptr;
    TScComPort* m_callbackPort = nullptr; // where the closing callback is registered
    TProtocolType m_protocolType = ptNoProtocol;
    QPointer<TScAbstractStatus> m_statusDisplay;
    std::uint32_t m_xyBlockWait = 91;
    std::unique_ptr<TProtocolData> m_data;
};

// The published component.
class TScProtocol : public TScCustomProtocol {
    Q_OBJECT
public:
    using TScCustomProtocol::TScCustomProtocol;
};
