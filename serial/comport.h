#pragma once
// TScComPort: one serial port of the program, over POSIX termios with its own dispatcher
// (serial/dispatcher.h) and worker thread while open.
//
// The owner (a session window) configures the port while it is closed, opens it, uses it
// from the user-interface thread, and closes it. The transfer engine reaches the same port
// from the worker thread through the dispatcher. Configuration, Open and Close belong to
// the owner's thread; the byte and trigger operations may be called from any thread.
//
// Opening resolves COMn to a device (the owner's resolver, else the fixed rule of
// serial/comnames.h), opens it O_RDWR|O_NOCTTY|
// O_NONBLOCK, takes flock(LOCK_EX|LOCK_NB) and TIOCEXCL, honours a UUCP lock file
// (serial/uucplock.h), applies raw mode with the configured line, CRTSCTS for RTS/CTS and CLOCAL.
// Failures throw: -2011 port number 0, -2001 no such device, -2008 held by another program (the
// text then goes on to name the holder, serial/portholder.h), and a plain "permission denied" text
// naming the device's group and the command that joins it (EOpenComm, code -5). Opening
// drops input that was waiting from before. Close runs the ctClosing callbacks on the
// closer's thread while the worker still runs (a transfer cancels there), stops the worker,
// gives queued output up to 200 ms to leave, restores the original terminal settings and
// releases the locks. Closing from a trigger handler works: the device is let go as soon
// as the handler returns.
//
// A port whose device is a remote port's URL (a scheme of profile/remoteschemes.h, as
// rfc2217://HOST:PORT) is served over the network (serial/remotedevice.h): Open connects
// and sets the line there, which blocks the opener's thread for at most 10 s (5 s to
// connect, the name look-up included, 5 s to negotiate), takes no lock, and a lost
// connection fails the line like a device that went away, with -6019 instead of -6014. An
// open canceller (SetOpenCanceller) ends an open in progress from another thread at once;
// a local port's open only looks at it before it starts, as it does not wait long (its
// lock files are bounded).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial/clock.h"
#include "serial/dispatcher.h"
#include "serial/opencanceller.h"

// Device path (or remote port URL) of a COM number as the owner knows it (a technician's
// mapping), "" to leave the number to the fixed rule.
using ComDeviceResolver = std::function<std::string(int number)>;

enum TScCallbackType { ctOpen, ctClosing, ctClosed };
using TUserCallbackEx = void (*)(void* object, TScCallbackType kind);

enum TDeviceLayer { dlWin32 };
enum TParity { pNone, pOdd, pEven, pMark, pSpace };
enum THWFlowOption : unsigned {
    hwfUseDTR = 1,
    hwfUseRTS = 2,
    hwfRequireDSR = 4,
    hwfRequireCTS = 8,
};

class TScComPort {
public:
    // clock: the time base of the port's timer triggers (tests pass their own).
    explicit TScComPort(Clock& clock = systemClock());
    ~TScComPort(); // closes the port
    TScComPort(const TScComPort&) = delete;
    TScComPort& operator=(const TScComPort&) = delete;

    // --- configuration (while closed) ---
    void SetDeviceLayer(TDeviceLayer layer) { m_layer = layer; }
    TDeviceLayer DeviceLayer() const { return m_layer; }
    void SetComNumber(int number) { m_comNumber = number; }
    int ComNumber() const { return m_comNumber; }
    void SetBaud(int baud) { m_baud = baud; }
    int Baud() const { return m_baud; }
    void SetDataBits(int bits) { m_dataBits = bits; }
    int DataBits() const { return m_dataBits; }
    void SetStopBits(int bits) { m_stopBits = bits; }
    int StopBits() const { return m_stopBits; }
    void SetParity(TParity parity) { m_parity = parity; }
    TParity Parity() const { return m_parity; }
    void SetHWFlowOptions(unsigned options) { m_hwFlow = options; }
    unsigned HWFlowOptions() const { return m_hwFlow; }
    void SetInSize(unsigned bytes) { m_inSize = bytes; }
    unsigned InSize() const { return m_inSize; }
    void SetOutSize(unsigned bytes) { m_outSize = bytes; }
    unsigned OutSize() const { return m_outSize; }
    // Who maps port numbers to devices beyond the fixed rule; asked at each open. Without
    // one, only the fixed rule applies.
    void SetDeviceResolver(ComDeviceResolver resolver) { m_resolver = std::move(resolver); }
    // Where UUCP lock files are looked for ("/var/lock" by default; tests point it elsewhere).
    void SetLockDirectory(std::string dir) { m_lockDir = std::move(dir); }
    // The device path the port number resolves to (empty for port 0).
    std::string DevicePath() const;
    // What the port is called where another open of the same device is told who holds it
    // ("held by this program's session on COM7"): "COMn" unless the owner names it
    // otherwise (a port opened by its device path).
    void SetPortName(std::string name) { m_portName = std::move(name); }
    std::string PortName() const;
    // What the last open asked of a local device's driver ("low latency set", ...); "" for a
    // remote port or before an open. Read on the thread that opened the port, or after.
    const std::string& LineNote() const { return m_lineNote; }

    // --- open and close ---
    // Set from the opener's thread before Open (nullptr: none). Cancel() on it from any
    // thread makes an Open in progress, and every later one while it is set, throw
    // EOpenComm(OpenCancelledCode()) naming the port's device (serial/opencanceller.h).
    void SetOpenCanceller(std::shared_ptr<OpenCanceller> canceller) {
        m_canceller = std::move(canceller);
    }
    void Open();
    void Close();
    bool IsOpen() const;
    // The dispatcher of the open port; throws ECommNotOpen (-2007) when closed.
    TScBaseDispatcher& ValidDispatcher() const;

    void RegisterUserCallbackEx(TUserCallbackEx callback, void* object);
    // Removes every entry with that callback and object.
    void DeregisterUserCallbackEx(TUserCallbackEx callback, void* object);

    // --- bytes (forward to the dispatcher; -2007 when closed) ---
    void PutChar(std::uint8_t byte);
    void PutBlock(const void* data, std::size_t count);
    void PutString(std::string_view text);
    std::uint8_t GetChar();
    bool CharReady();
    unsigned InBuffUsed() const;
    unsigned InBuffFree() const;
    unsigned OutBuffUsed() const;
    unsigned OutBuffFree() const;
    void FlushInBuffer();
    void FlushOutBuffer();
    bool CheckDCD() const;

    // --- triggers (forward to the dispatcher) ---
    int AddTimerTrigger();
    int AddStatusTrigger(int kind);
    void RemoveTrigger(int handle);
    void SetTimerTrigger(int handle, std::int32_t ticks, bool activate);
    void SetStatusTrigger(int handle, unsigned value, bool activate);

    // Called on the worker thread whenever bytes arrive (and once when the line fails),
    // for readers that are not trigger handlers, such as the terminal view. Returns an id
    // for RemoveDataListener. Listeners survive close and reopen.
    int AddDataListener(std::function<void()> listener);
    // Once this returns the listener is not running and is never called again, so its
    // captures may go. It waits for a call in progress on the worker, so a listener must
    // not itself wait for the thread that removes it (post, do not block). A listener may
    // remove itself.
    void RemoveDataListener(int id);

    Clock& clock() const { return m_clock; }

private:
    class Impl;
    Clock& m_clock;
    TDeviceLayer m_layer = dlWin32;
    int m_comNumber = 0;
    int m_baud = 19200;
    int m_dataBits = 8;
    int m_stopBits = 1;
    TParity m_parity = pNone;
    unsigned m_hwFlow = 0;
    unsigned m_inSize = 8192;
    unsigned m_outSize = 8192;
    ComDeviceResolver m_resolver;
    std::string m_lineNote;
    std::string m_lockDir = "/var/lock";
    std::string m_portName;
    std::shared_ptr<OpenCanceller> m_canceller;
    std::unique_ptr<Impl> m_impl;
};
