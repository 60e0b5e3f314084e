/*
 * Opens the simulator's end of the line: either a pseudo-terminal whose slave path, optionally
 * behind a symbolic link, the upgrader opens, or a serial device set to raw 19200 baud. A Line
 * owns its descriptors, the link it made and the device's earlier settings. Close, also run by the
 * destructor, restores the settings, removes the link if it still points at the slave and closes
 * the descriptors. Moving leaves the source owning nothing.
 */
#include "line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

// Reads errno when called, so it must come right after the failing call.
std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Raw mode passes every byte unchanged. CLOCAL ignores modem-control lines, and RTS/CTS flow
// control is off.
void MakeRaw(int fd, bool setSpeed) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        throw SystemError("tcgetattr");
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    if (setSpeed) {
        ::cfsetispeed(&t, B19200);
        ::cfsetospeed(&t, B19200);
    }
    // No inter-byte timer: a byte is delivered as soon as one is there.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        throw SystemError("tcsetattr");
}

} // namespace

Line Line::OpenPty(const std::string& linkPath) {
    Line line;
    line.m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.m_fd < 0 || ::grantpt(line.m_fd) != 0 || ::unlockpt(line.m_fd) != 0)
        throw SystemError("posix_openpt");
    char name[256];
    if (::ptsname_r(line.m_fd, name, sizeof name) != 0)
        throw SystemError("ptsname_r");
    line.m_devicePath = name;
    // Holding a slave descriptor open keeps the master from seeing a hang-up while no client has
    // the device open.
    line.m_keepSlave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.m_keepSlave < 0)
        throw SystemError(std::string("open ") + name);
    MakeRaw(line.m_keepSlave, false);

    if (!linkPath.empty()) {
        namespace fs = std::filesystem;
        std::error_code ec;
        // Replace a stale link from an earlier run, but never a real file.
        if (fs::is_symlink(fs::symlink_status(linkPath, ec)))
            fs::remove(linkPath, ec);
        fs::create_symlink(name, linkPath, ec);
        if (ec)
            throw std::runtime_error("cannot create link " + linkPath + ": " + ec.message());
        line.m_linkPath = linkPath;
    }
    return line;
}

Line Line::OpenDevice(const std::string& path) {
    Line line;
    line.m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.m_fd < 0)
        throw SystemError("open " + path);
    line.m_devicePath = path;
    termios saved{};
    if (::tcgetattr(line.m_fd, &saved) != 0)
        throw SystemError("tcgetattr " + path);
    // Saved before MakeRaw so Close can put the device back as it was.
    line.m_savedSettings = saved;
    MakeRaw(line.m_fd, true);
    ::tcflush(line.m_fd, TCIOFLUSH);
    return line;
}

Line::Line(Line&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_keepSlave(std::exchange(other.m_keepSlave, -1)),
      m_devicePath(std::move(other.m_devicePath)), m_linkPath(std::move(other.m_linkPath)),
      m_savedSettings(std::exchange(other.m_savedSettings, std::nullopt)) {
    // A moved-from string's contents are unspecified, so it is cleared to leave the source's Close
    // no link to remove.
    other.m_linkPath.clear();
}

Line::~Line() {
    Close();
}

void Line::Close() {
    if (!m_linkPath.empty()) {
        // Only our own link goes: someone may have replaced it meanwhile.
        std::error_code ec;
        if (std::filesystem::read_symlink(m_linkPath, ec) == m_devicePath)
            std::filesystem::remove(m_linkPath, ec);
        m_linkPath.clear();
    }
    if (m_fd >= 0 && m_savedSettings)
        ::tcsetattr(m_fd, TCSANOW, &*m_savedSettings);
    m_savedSettings.reset();
    if (m_keepSlave >= 0)
        ::close(std::exchange(m_keepSlave, -1));
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

} // namespace sim
