#pragma once
// One opened serial device: the descriptor, its locks and the terminal settings it had
// before we came. Opening takes the locks and applies the line; destruction (or Close)
// restores the settings and lets go. Used by the port's dispatcher only; not thread-safe.

#include <optional>
#include <string>
#include <termios.h>

#include "serial/dispatcher.h"
#include "serial/openports.h"
#include "serial/uucplock.h"

struct SerialLineConfig {
    TLineSettings Line;  // speed, data bits, stop bits, parity
    bool RtsCts = false; // CRTSCTS
};

class SerialDevice {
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
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // Gives pending output a moment to leave, drops the rest so close() cannot block on a
    // stopped line, restores the original settings and closes. Idempotent.
    void Close();

private:
    std::string m_path;
    int m_fd = -1;
    bool m_haveOriginal = false;
    termios m_original{};
    std::optional<OpenPortMark> m_mark;
};

// The terminal settings the port applies over `original`: raw mode, the line, CRTSCTS,
// CLOCAL and CREAD. Throws -2002/-2003/-2004 for values the line cannot take.
termios SerialLineAttributes(const termios& original, const SerialLineConfig& config);

// The device a path names, symbolic links resolved (/dev/serial/by-id/... gives
// /dev/ttyUSB0); the path itself when it cannot be resolved. Other programs lock the real
// device, so lock files are looked up under this name.
std::string RealDevicePath(const std::string& path);
