#pragma once
// One opened serial device: the descriptor, its locks and the terminal settings it had
// before we came. Opening takes the locks and applies the line; destruction (or Close)
// restores the settings and lets go. Used by the port's dispatcher only; not thread-safe.

#include <optional>
#include <string>
#include <termios.h>

#include "serial/dispatcher.h"
#include "serial/openports.h"
#include "serial/portdevice.h"
#include "serial/uucplock.h"

struct SerialLineConfig {
    TLineSettings Line;  // speed, data bits, stop bits, parity
    bool RtsCts = false; // CRTSCTS
};

class SerialDevice final : public PortDevice {
public:
    // Opens `path` O_RDWR|O_NOCTTY|O_NONBLOCK, honours a UUCP lock file in lockDir (named
    // after the real device, see RealDevicePath; one that names another running process, or
    // one that is no usable lock file, keeps the device closed),
    // takes flock(LOCK_EX|LOCK_NB) and TIOCEXCL and applies raw mode with the line. While
    // open, the device is marked as held by this process under `name` (serial/openports.h).
    // Throws the port-opening exceptions (-2001 no such device, -2008 held elsewhere,
    // -2002/-2003/-2004 bad line values) or EOpenComm(-5) saying permission was denied and
    // which group may open the device.
    SerialDevice(const std::string& path, const SerialLineConfig& config,
                 const std::string& lockDir, const std::string& name = {});
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    int Fd() const override { return m_fd; }
    const std::string& Path() const override { return m_path; }
    ssize_t Read(std::uint8_t* to, std::size_t room) override;
    ssize_t Write(const std::uint8_t* from, std::size_t length) override;
    unsigned OutputQueued() const override;              // TIOCOUTQ
    std::optional<unsigned> ModemLines() const override; // TIOCMGET
    void FlushInput() override;
    void FlushOutput() override;
    int LostCode() const override { return -6014; }
    std::string LostText() const override;
    // Gives pending output a moment to leave, drops the rest so close() cannot block on a
    // stopped line, restores the original settings and closes. Idempotent.
    void Close() override;

    // What the open asked of the driver's latency: "low latency set", "low latency was set
    // already" or "low latency not available (<why>)".
    const std::string& LatencyNote() const { return m_latencyNote; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_haveOriginal = false;
    bool m_lowLatencySet = false; // we set ASYNC_LOW_LATENCY and take it back on close
    std::string m_latencyNote;
    termios m_original{};
    std::optional<OpenPortMark> m_mark;
};

// USB serial adapters hold short packets for their latency timer (16 ms on FTDI chips)
// before passing them on, and every block's acknowledgement waits for it. Asks the driver of
// `fd` for low latency (TIOCSSERIAL with ASYNC_LOW_LATENCY, a 1 ms timer on FTDI chips).
// Returns true when it set the flag (it was off); `note` says what happened. A driver that
// has no such setting (a pseudo-terminal) or refuses it is no error.
bool RequestLowLatency(int fd, std::string& note);
// Takes back what RequestLowLatency set.
void ReleaseLowLatency(int fd);

// The terminal settings the port applies over `original`: raw mode, the line, CRTSCTS,
// CLOCAL and CREAD. Throws -2002/-2003/-2004 for values the line cannot take.
termios SerialLineAttributes(const termios& original, const SerialLineConfig& config);

// The device a path names, symbolic links resolved (/dev/serial/by-id/... gives
// /dev/ttyUSB0); the path itself when it cannot be resolved. Other programs lock the real
// device, so lock files are looked up under this name.
std::string RealDevicePath(const std::string& path);
