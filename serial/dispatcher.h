#pragma once
// TScBaseDispatcher: the engine room of one open serial port.
//
// Principles of operation. Each open port has one dispatcher and one worker thread. The
// worker waits in poll() on the device and on a wake-up descriptor (output queued,
// trigger armed, close requested); its time-out is the nearest armed timer trigger, at
// most 50 ms, and infinite when no timer is armed. It moves bytes between the device and
// the 8192-byte input and output buffers, checks the triggers and calls every registered
// procedure trigger handler with (event, trigger, context):
//   peDataAvailable (trigger = bytes waiting, once at least ChangeLengthTrigger new bytes
//                    arrived since the last notice),
//   peTimerExpired  (trigger = the timer trigger's handle; one-shot),
//   peStatusTrigger (trigger = the status trigger's handle; one-shot until armed again).
// context = Handle() << 16, plus for status triggers the free (kind 3) or used (kind 4)
// output byte count, cut to 16 bits, in the low half.
//
// Threads and locks. Handlers run on the worker thread, one event at a time, with no lock
// of the dispatcher held, so a handler may call any operation here (arm or remove
// triggers, put and get bytes, deregister itself). Every public operation may be called
// from any thread; the buffers and the trigger list have their own lock.
//
// Device loss. POLLHUP, POLLERR or EIO on the device marks the line failed (LineFailed()),
// delivers one peDataAvailable so waiting handlers look at the line, and from then on
// GetChar on an empty buffer, PutChar/PutBlock and CharReady-with-nothing-left raise
// ECommException(LineFailureCode()): -6014 for a local device, -6019 (the connection to the
// remote port was lost) for a port served over the network, -6020 when that port's server
// broke the telnet protocol. Nothing blocks or spins on a failed line.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Events a procedure trigger handler (and a protocol state function) receives.
enum ProtocolEvent : std::uint32_t {
    peStart = 0,
    peDataAvailable = 0x7E01,
    peDataMatch = 0x7E02,
    peTimerExpired = 0x7E03,
    peStatusTrigger = 0x7E04,
    peEmbedded = 0x7E05,
    peCancel = 0x7E14,
};

// Kinds of status trigger.
enum StatusTriggerKind : int {
    stModem = 1,       // a modem-status line in the mask changed
    stOutBuffFree = 3, // output buffer has at least N bytes free
    stOutBuffUsed = 4, // output buffer holds at most N bytes
};

using TProcTriggerHandler = std::uint32_t (*)(std::uint32_t event, std::uint32_t trigger,
                                              std::uint32_t context);

struct TLineSettings {
    int Baud = 0;
    int DataBits = 8;
    int StopBits = 1;
    int Parity = 0; // 0 none, 1 odd, 2 even, 3 mark, 4 space
};

class TScBaseDispatcher {
public:
    virtual ~TScBaseDispatcher() = default;

    // Index of this dispatcher in the process-wide port list (1..65535).
    virtual std::uint16_t Handle() const = 0;

    virtual void ChangeLengthTrigger(unsigned bytes) = 0;
    virtual void SetDataPointer(void* data, int slot) = 0; // slots 1..3
    virtual void* GetDataPointer(int slot) const = 0;

    virtual void RegisterProcTriggerHandler(TProcTriggerHandler handler) = 0;
    // Safe from inside a handler call: removed after the current event was delivered.
    virtual void DeregisterProcTriggerHandler(TProcTriggerHandler handler) = 0;
    // Returns once no handler call that had begun is still running (at once on the worker
    // itself; at most 2 s): after a deregistration, no call reaches the handler's data any
    // more, so its owner may free it while the port stays open.
    virtual void WaitForHandlerCalls() {}

    // Trigger handles are positive. Adding throws ENoMoreTriggers (-5001) when no slot is
    // left, and returns 0 doing nothing while the port shuts down. Unknown handles throw
    // EBadTriggerHandle (-5003).
    virtual int AddTimerTrigger() = 0;
    virtual int AddStatusTrigger(int kind) = 0;
    virtual void RemoveTrigger(int handle) = 0;
    // One-shot: fires once `ticks` later; 0 ticks keeps the previous duration.
    virtual void SetTimerTrigger(int handle, std::int32_t ticks, bool activate) = 0;
    virtual void SetStatusTrigger(int handle, unsigned value, bool activate) = 0;
    // Ticks left (0 once expired); -5003 for an unknown handle.
    virtual std::int32_t TimerTicksRemaining(int handle) const = 0;

    virtual TLineSettings GetLine() const = 0;
    virtual bool CheckDCD() const = 0;
    virtual bool LineFailed() const = 0;
    // The code a failed line raises and a transfer on it ends with.
    virtual int LineFailureCode() const = 0;

    virtual bool CharReady() = 0;
    virtual std::uint8_t GetChar() = 0; // nothing waiting: ESerialIO(-3002), or -6014 when failed
    virtual unsigned InBuffUsed() const = 0;
    virtual unsigned InBuffFree() const = 0;
    virtual unsigned OutBuffUsed() const = 0; // our buffer plus the kernel's output queue
    virtual unsigned OutBuffFree() const = 0;
    virtual void PutChar(std::uint8_t byte) = 0;
    virtual void PutBlock(const void* data, std::size_t count) = 0; // -3006 when it does not fit
    virtual void FlushInBuffer() = 0;
    virtual void FlushOutBuffer() = 0;

    // Dispatch log, kept in memory while switched on. No file is ever written.
    virtual void SetLogging(bool on) = 0;
    virtual bool Logging() const = 0;
    virtual void AddDispatchEntry(const std::string& text) = 0;
    virtual std::vector<std::string> DispatchLog() const = 0;
};

// The process-wide port list: the open dispatcher with that handle, or nullptr.
// A state function uses it to find its dispatcher from the context's upper 16 bits.
TScBaseDispatcher* DispatcherByHandle(std::uint16_t handle);
