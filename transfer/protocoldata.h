#pragma once
// TProtocolData: the record of one transfer component, reused by every transfer it runs.
//
// Who touches it. The component (scprotocol.h) owns it and runs StartTransmit and
// CancelProtocol on the user-interface thread; the port's worker thread calls the
// protocol's state function for each port event. `Lock` is held by the state function for
// its whole call, so the user-interface thread and the worker never run protocol steps at
// the same time. Notifications raised while `Lock` is held go to NotifyWindow, which
// delivers them to the user-interface thread: reports queued, questions answered within 1000 ms
// (see ProtocolMessageWindow).
// The progress figures the user-interface thread reads while a transfer runs are plain
// 32-bit fields; `InProgress` is atomic because any thread may ask for it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "serial/ticks.h"

class TScComPort;
class TScBaseDispatcher;

// The numbers below are fixed: they are compared against, shown in the progress window
// and kept in the record as plain integers.

enum TProtocolType : std::uint8_t {
    ptNoProtocol,
    ptXmodem,
    ptXmodemCRC,
    ptXmodem1K,
    ptXmodem1KG,
    ptYmodem,
    ptYmodemG,
    ptZmodem,
    ptKermit,
    ptAscii,
};

enum TBlockCheckMethod : std::uint8_t {
    bcmNone,
    bcmChecksum,
    bcmChecksum2,
    bcmCrc16,
    bcmCrc32,
    bcmCrcK,
};

enum TWriteFailAction : std::uint8_t {
    wfWriteNone,
    wfWriteFail,
    wfWriteRename,
    wfWriteAnyway,
    wfWriteResume,
};

// States of the XMODEM state machine; only the transmit values are ever taken.
enum TXmodemState : std::uint8_t {
    txInitial,
    txHandshake,
    txGetBlock,
    txWaitFreeSpace,
    txSendBlock,
    txDraining,
    txReplyPending,
    txEndDrain,
    txFirstEndOfTransmit,
    txRestEndOfTransmit,
    txEotReply,
    txFinished,
    txDone,
    rxInitial,
    rxWaitForHSReply,
    rxWaitForBlockStart,
    rxCollectBlock,
    rxProcessBlock,
    rxFinishedSkip,
    rxFinished,
    rxDone,
};

// Notifications the engine sends to the component's message window.
enum ProtocolNotification : std::uint32_t {
    pnStatus = 0x7E15,
    pnLog = 0x7E16,
    pnNextFile = 0x7E17,
    pnAcceptFile = 0x7E18,
    pnFinish = 0x7E19,
    pnResume = 0x7E1A,
    pnError = 0x7E1B,
};

// Options of a status report (pnStatus): the first report of a transfer shows the
// progress display, the last one hides it.
inline constexpr unsigned StatusFirst = 1;
inline constexpr unsigned StatusLast = 2;

// Log codes (pnLog).
enum ProtocolLogCode : std::uint16_t {
    lfReceiveStart = 0,
    lfReceiveOk = 1,
    lfReceiveFail = 2,
    lfReceiveSkip = 3,
    lfTransmitStart = 4,
    lfTransmitOk = 5,
    lfTransmitFail = 6,
    lfTransmitSkip = 7,
};

// OptionFlags bits. Bits 4 to 6 are reserved: apOptionsOn/Off never touch them.
inline constexpr std::uint32_t apIncludeDirectory = 0x0001;
inline constexpr std::uint32_t apHonorDirectory = 0x0002;
inline constexpr std::uint32_t apRTSLowForWrite = 0x0004;
inline constexpr std::uint32_t apAbortNoCarrier = 0x0008;
inline constexpr std::uint32_t apBP2KTransmit = 0x0080;
inline constexpr std::uint32_t apAsciiSuppressCtrlZ = 0x0100;
inline constexpr std::uint32_t apReservedOptionBits = 0x0070;

// Protocol statuses (ProtocolStatus); texts through StatusMsg.
inline constexpr int psOK = 4700;
inline constexpr int psProtocolHandshake = 4701;
inline constexpr int psInvalidDate = 4702;
inline constexpr int psFileRejected = 4703;
inline constexpr int psFileRenamed = 4704;
inline constexpr int psSkipFile = 4705;
inline constexpr int psFileDoesntExist = 4706;
inline constexpr int psCantWriteFile = 4707;
inline constexpr int psTimeout = 4708;
inline constexpr int psBlockCheckError = 4709;
inline constexpr int psLongPacket = 4710;
inline constexpr int psDuplicateBlock = 4711;
inline constexpr int psProtocolError = 4712;
inline constexpr int psCancelRequested = 4713;
inline constexpr int psEndFile = 4714;
inline constexpr int psResumeBad = 4715;
inline constexpr int psSequenceError = 4716;
inline constexpr int psAbortNoCarrier = 4717;
inline constexpr int psAbort = 4730;

// Result codes a transfer can end with (texts through ErrorMsg).
inline constexpr int ecOK = 0;
inline constexpr int ecFileNotFound = -2;
inline constexpr int ecNotOpen = -103;
inline constexpr int ecPortNotAssigned = -1005;
inline constexpr int ecInternal = -1006;
inline constexpr int ecNoSearchMask = -6002;
inline constexpr int ecNoMatchingFiles = -6003;
inline constexpr int ecDirNotFound = -6004;
inline constexpr int ecCancelRequested = -6005;
inline constexpr int ecTimeout = -6006;
inline constexpr int ecProtocolError = -6007;
inline constexpr int ecTooManyErrors = -6008;
inline constexpr int ecSequenceError = -6009;
inline constexpr int ecFileRejected = -6011;
inline constexpr int ecCantWriteFile = -6012;
inline constexpr int ecAbortNoCarrier = -6014;
inline constexpr int ecBadProtocolFunction = -6015;
inline constexpr int ecProtocolAbort = -6016;
// The file on disk no longer is what it was when it was opened: shorter, longer, or still
// growing.
inline constexpr int ecFileChanged = -6017;
// The file is not the one that was checked: another size, or bytes with another SHA-256.
inline constexpr int ecFileNotAsChecked = -6018;
// The engine ended, but its finish did not reach the component in time (scprotocol.h).
inline constexpr int ecNoFinish = -6021;

// Longest text of FileMask (longer masks are cut).
inline constexpr std::size_t MaxMaskLength = 255;

// Where the engine's notifications go: the component's message window. Send delivers on
// the user-interface thread; a question (next file, accept, resume) is waited for at most
// 1000 ms (0 when none came in time or the component is gone), a report is only queued; Post queues without waiting. Both may be called from
// any thread; `text` carries the file name of pnNextFile and pnAcceptFile both ways.
class ProtocolNotifyWindow {
public:
    virtual ~ProtocolNotifyWindow() = default;
    virtual std::intptr_t Send(ProtocolNotification notification, std::intptr_t arg,
                               std::string* text) = 0;
    virtual void Post(ProtocolNotification notification, std::intptr_t arg) = 0;
};

struct TProtocolData;

using TStatusHook = void (*)(TProtocolData& data, unsigned options);
using TLogHook = void (*)(TProtocolData& data, unsigned code);
using TNextFileHook = bool (*)(TProtocolData& data, std::string& name);
using TAcceptFileHook = bool (*)(TProtocolData& data, std::string& name);
using TPrepareReadingHook = void (*)(TProtocolData& data);
// On entry `size` is the wanted block length, on return the file bytes in the block.
using TReadBlockHook = bool (*)(TProtocolData& data, std::uint8_t* block, std::uint32_t& size);
using TFinishReadingHook = void (*)(TProtocolData& data);
// A protocol's state function, as the dispatcher calls it (serial/dispatcher.h).
using TStateFunction = std::uint32_t (*)(std::uint32_t event, std::uint32_t trigger,
                                         std::uint32_t context);
using TPrepareFunction = void (*)(TProtocolData& data);

// State of the directory search of the file-mask lookup: the matches of the mask, in the
// directory's listing order, and how many were handed out.
struct TSearchRec {
    std::vector<std::string> Names;
    std::size_t Next = 0;
};

// An open file descriptor, closed on destruction.
class TWorkFile {
public:
    TWorkFile() = default;
    ~TWorkFile() { Close(); }
    TWorkFile(const TWorkFile&) = delete;
    TWorkFile& operator=(const TWorkFile&) = delete;
    void Reset(int fd) { Close(); m_fd = fd; }
    int Fd() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

private:
    int m_fd = -1;
};

// What the XMODEM mode setters configured; every transfer starts from it again, so a
// receiver that asked for the checksum or for streaming, or a fall-back to short blocks,
// never carries over into the next file.
struct TXmodemConfig {
    bool CrcMode = false;
    bool OneKMode = false;
    bool GMode = false;
    std::uint32_t BlockLength = 128;
    std::uint8_t StartChar = 0x01;
    std::uint8_t ProtocolType = ptNoProtocol;
    std::uint8_t BlockCheckMethod = bcmNone;
    std::uint32_t MaxBlockErrors = 5;
};

struct TProtocolData {
    // --- common part: the frame's fields ---
    int StatusTimer = 0;
    int TimeoutTimer = 0;
    int OutBuffFreeTrigger = 0;
    int OutBuffUsedTrigger = 0;
    int CarrierTrigger = 0;
    ProtocolNotifyWindow* NotifyWindow = nullptr;
    TScComPort* Port = nullptr;
    bool Batch = false;
    bool TimerStarted = false;
    std::uint8_t ProtocolType = ptNoProtocol;
    std::uint8_t BlockCheckMethod = bcmNone;
    std::uint32_t HandshakeRetry = 0;
    std::uint32_t HandshakeWait = 0; // ticks
    std::uint32_t HandshakeAttempt = 0;
    // The receiver's start request ('C', NAK or 'G') that was the last byte waiting when the
    // transfer began; the handshake takes it as if it had just come. -1: none.
    int PendingRequest = -1;
    std::uint32_t BlockLength = 0;
    std::uint32_t BlockNumber = 0;
    std::uint32_t OptionFlags = 0;
    std::uint32_t TransmitTimeout = 0; // ticks
    std::uint32_t FinishWait = 0;      // ticks
    std::int32_t ProtocolStatus = 0;
    std::int32_t LastBlockLength = 0;
    std::int32_t ProtocolError = 0;
    std::int32_t FileLength = 0;
    std::int32_t FileDate = 0; // packed date-time
    std::uint32_t BlockCheck = 0;
    std::int32_t InitialPosition = 0;
    std::vector<std::uint8_t> DataBlock;
    TStateFunction StateFunction = nullptr;
    std::recursive_mutex Lock;
    bool ForceStatus = false;
    std::atomic<std::int32_t> InProgress{0};
    // When the running transfer's engine ended, in milliseconds of the port's clock; < 0
    // until then. Set by the engine, read by the component's watch over the finish.
    std::atomic<std::int64_t> EndedAtMs{-1};
    std::uint32_t BlockErrors = 0;
    // Told each block's answer as a line ("block 12, 1024 bytes: ACK"), on the dispatcher's
    // thread; empty for none. A line waits in BlockLogPending until the next frame is on its
    // way or the transfer ends (xpTellBlockLog), so a slow log never holds up the line.
    std::function<void(const std::string&)> BlockLog;
    std::string BlockLogPending;
    std::uint32_t TotalErrors = 0;
    std::uint32_t ActualCPS = 0;
    std::uint32_t Overhead = 0;
    std::uint32_t TurnDelay = 0; // milliseconds
    std::uint32_t StatusInterval = 0; // ticks
    std::int32_t BytesLeft = 0;
    std::int32_t BytesTransferred = 0;
    std::uint32_t ElapsedTicks = 0;
    EventTimer TransferTimer;

    // file reading (filesource.h)
    std::int32_t ReadOffset = 0;
    std::vector<std::uint8_t> FileBuffer;
    std::int32_t BufferStart = 0;
    std::int32_t BufferEnd = 0;
    std::int32_t LastReadOffset = 0;
    bool EofInBuffer = false;
    std::int32_t EofOffset = 0;
    bool FileOpen = false;

    // What the file must be for this transfer (the component's SetExpectedContent): its
    // size (< 0: any) and the lower-case hex SHA-256 of its bytes (empty: not checked).
    std::int64_t ExpectedSize = -1;
    std::string ExpectedSha256;
    // The file bytes handed out in blocks, hashed in file order and each once, without
    // the fill. SentSha256 is set when the last of them was read and the file still was
    // what it had been at open; it stays empty otherwise.
    Sha256 ReadHash;
    std::int64_t HashedBytes = 0;
    bool HashGap = false; // bytes were skipped: the hash no longer covers the whole file
    bool EndChecked = false;
    std::string SentSha256;

    std::uint8_t WriteFailAction = wfWriteNone;
    bool UpcaseFileNames = false;
    bool FirstFile = false;
    std::int32_t FileListIndex = 0;
    // Full path of the file in transfer. Not cut to a fixed width: a cut path would name
    // another file.
    std::string FileName;
    std::string FileMask;
    TSearchRec SearchRec;
    bool SearchOpen = false;

    TStatusHook StatusHook = nullptr;
    TLogHook LogHook = nullptr;
    TNextFileHook NextFileHook = nullptr;
    TAcceptFileHook AcceptFileHook = nullptr;
    TPrepareReadingHook PrepareReading = nullptr;
    TReadBlockHook ReadProtocolBlock = nullptr;
    TFinishReadingHook FinishReading = nullptr;
    TWorkFile WorkFile;
    std::string DestinationDirectory;

    // --- XMODEM part (xmodem.h) ---
    bool CrcMode = false;
    bool OneKMode = false;
    bool GMode = false;
    std::uint32_t MaxBlockErrors = 0;
    std::uint32_t XYmodemBlockWait = 0; // ticks
    std::uint8_t StartChar = 0;
    std::uint32_t EotNakCount = 0;
    std::uint8_t XmodemState = txInitial;
    bool NoMoreData = false;
    TXmodemConfig XmodemConfig;
    std::vector<std::uint8_t> FrameBuffer; // one framed block, reused
    // How long the receiver may still stay silent about the block or the EOT in hand:
    // started when it first goes out and again at every answer, TransmitTimeout long.
    EventTimer ReplySilence;
    bool SilenceRunning = false;

    // Re-entry of the state function on the thread that already runs it (an event handler
    // called directly from a step asks for a cancel): the inner call only records the
    // cancel, the outer call carries it out.
    int CallDepth = 0;
    bool CancelPending = false;
};
