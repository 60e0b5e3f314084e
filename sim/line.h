#pragma once
// The simulator's end of the serial line: either the master side of a pseudo-terminal it
// creates, or a serial device it attaches to. Owns every descriptor and the optional symlink
// to the pseudo-terminal; all are released (and a device's settings restored) on
// destruction.

#include <optional>
#include <string>
#include <termios.h>

namespace sim {

class Line {
public:
    // A new pseudo-terminal. We keep its slave side open ourselves so that it does not
    // hang up between the opens of the program under test, and put it in raw mode so the
    // terminal driver neither echoes nor translates before that program sets its own mode.
    // With a `linkPath`, a symlink there points to the slave device.
    static Line OpenPty(const std::string& linkPath);
    // An existing serial device, in raw mode at 19200 bit/s (8N1, no flow control).
    static Line OpenDevice(const std::string& path);

    Line(Line&& other) noexcept;
    Line& operator=(Line&&) = delete;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line();

    int Fd() const { return m_fd; }
    bool IsPty() const { return m_keepSlave >= 0; }
    // The device the program under test opens.
    const std::string& DevicePath() const { return m_devicePath; }
    // Closes everything at once; the other side sees a hang-up.
    void Close();

private:
    Line() = default;

    int m_fd = -1;
    int m_keepSlave = -1;
    std::string m_devicePath;
    std::string m_linkPath;
    std::optional<termios> m_savedSettings;
};

} // namespace sim
