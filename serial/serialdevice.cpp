/*
 * Opens a local serial port and keeps it set as the caller's SerialLineConfig asks, restoring what
 * it changed when it closes. The constructor refuses a device held by a live or unreadable UUCP
 * lock, opens it non-blocking, takes an exclusive flock, saves the original termios, applies
 * SerialLineAttributes, tries low latency and empties the input queue. Any failure after the open
 * closes the descriptor before the exception leaves. Close undoes these steps in reverse order: it
 * drains output, releases low latency only if it set it, restores the saved termios and closes the
 * descriptor.
 */
#include "serial/serialdevice.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "errors/commerrors.h"

namespace {

// Looks the baud rate up by exact match, so 9600 gives B9600, while 14400, which has no entry,
// returns false and leaves `speed` unchanged.
bool speedOf(int baud, speed_t& speed) {
    struct Rate {
        int Baud;
        speed_t Speed;
    };
    static constexpr Rate rates[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},
        {150, B150},       {200, B200},       {300, B300},       {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000},
    };
    for (const Rate& r : rates) {
        if (r.Baud == baud) {
            speed = r.Speed;
            return true;
        }
    }
    return false;
}

// Falls back to the numeric group id when the group has no entry, and to a generic phrase when the
// device cannot be stat'ed.
std::string groupNameOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return "the device's group";
    group grp{};
    group* found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(st.st_gid, &grp, buffer, sizeof buffer, &found) == 0 && found)
        return found->gr_name;
    return std::to_string(st.st_gid);
}

// EWOULDBLOCK comes from the non-blocking flock on a device another process has locked, so it is
// reported as busy like EBUSY.
[[noreturn]] void throwOpenErrno(int err, const std::string& path) {
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR: CheckException(-2001); break;
    case EBUSY:
    case EWOULDBLOCK: CheckException(-2008); break;
    case EACCES:
    case EPERM:
        throw EOpenComm(SystemErrorCode(err), "Permission denied opening " + path +
                                                  ": join the group \"" + groupNameOf(path) + "\"");
    default: break;
    }
    throw EOpenComm(SystemErrorCode(err), "Cannot open " + path + ": " + std::strerror(err));
}

} // namespace

// Starting from the original keeps the fields this function does not touch. For example, DataBits
// 7, StopBits 2 and Parity 2 give CS7 | CSTOPB | PARENB.
termios SerialLineAttributes(const termios& original, const SerialLineConfig& config) {
    termios t = original;
    ::cfmakeraw(&t);
    speed_t speed{};
    if (!speedOf(config.Line.Baud, speed))
        CheckException(-2002);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    // Every framing bit is cleared first, so nothing from the original settings survives into the
    // new ones.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    switch (config.Line.DataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: CheckException(-2003);
    }
    switch (config.Line.StopBits) {
    case 1: break;
    case 2: t.c_cflag |= CSTOPB; break;
    default: CheckException(-2004);
    }
    // Codes 0 to 4 mean none, odd, even, mark and space. CMSPAR turns the parity bit into a fixed
    // one: mark when PARODD is set, space when it is not.
    switch (config.Line.Parity) {
    case 0: break;
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: CheckException(-2004);
    }
    if (config.RtsCts)
        t.c_cflag |= CRTSCTS;
    // CLOCAL makes reads and the open ignore the carrier line, and CREAD turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    // Wake poll() for every single byte.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

// Resolving symlinks names the lock file after the real device, so two links to one port see the
// same lock. The path is returned unchanged when it cannot be resolved.
std::string RealDevicePath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string real(resolved);
    std::free(resolved);
    return real;
}

// Returns true only when this call set the flag. Close then clears only what it set, and a flag
// that was set before is left alone.
bool RequestLowLatency(int fd, std::string& note) {
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0) {
        note = std::string("low latency not available (") + std::strerror(errno) + ")";
        return false;
    }
    if (settings.flags & ASYNC_LOW_LATENCY) {
        note = "low latency was set already";
        return false;
    }
    settings.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &settings) != 0) {
        note = std::string("low latency not available (") + std::strerror(errno) + ")";
        return false;
    }
    note = "low latency set";
    return true;
}

void ReleaseLowLatency(int fd) {
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0)
        return;
    settings.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &settings);
}

SerialDevice::SerialDevice(const std::string& path, const SerialLineConfig& config,
                           const std::string& lockDir, const std::string& name)
    : m_path(path) {
    const std::string real = RealDevicePath(path);
    if (!lockDir.empty()) {
        const UucpLockState lock = ReadUucpLock(UucpLockFile(real, lockDir)).State;
        // A lock file we cannot make sense of still claims the device: the caller says why.
        if (lock == UucpLockState::Live || lock == UucpLockState::Unusable)
            CheckException(-2008);
    }
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        throwOpenErrno(errno, path);
    try {
        // Without LOCK_NB a second opener would block here instead of failing with -2008.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
            throwOpenErrno(errno, path);
        if (::tcgetattr(m_fd, &m_original) != 0)
            CheckException(-2001); // not a terminal device
        // This is set before the next steps, so a failure in any of them still restores the
        // original settings in Close.
        m_haveOriginal = true;
        ::ioctl(m_fd, TIOCEXCL);
        const termios line = SerialLineAttributes(m_original, config);
        if (::tcsetattr(m_fd, TCSANOW, &line) != 0)
            throwOpenErrno(errno, path);
        m_lowLatencySet = RequestLowLatency(m_fd, m_latencyNote);
        // A freshly opened port starts empty, as it does on the system this program came
        // from: nothing a previous user left behind is taken for the device's reply.
        ::tcflush(m_fd, TCIFLUSH);
        m_mark.emplace(real, name);
    } catch (...) {
        Close();
        throw;
    }
}

SerialDevice::~SerialDevice() { Close(); }

// Works like read(2) on a non-blocking descriptor: it returns -1 with EAGAIN when nothing has
// arrived.
ssize_t SerialDevice::Read(std::uint8_t* to, std::size_t room) {
    return ::read(m_fd, to, room);
}

ssize_t SerialDevice::Write(const std::uint8_t* from, std::size_t length) {
    return ::write(m_fd, from, length);
}

unsigned SerialDevice::OutputQueued() const {
    int queued = 0;
    if (m_fd < 0 || ::ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<unsigned>(queued);
}

// Maps the kernel bits to the port's layout. For example, CTS and CD together give 0x10 | 0x80 =
// 0x90. Returns nothing when the query fails.
std::optional<unsigned> SerialDevice::ModemLines() const {
    int bits = 0;
    if (m_fd < 0 || ::ioctl(m_fd, TIOCMGET, &bits) != 0)
        return std::nullopt;
    unsigned lines = 0;
    lines |= (bits & TIOCM_CTS) ? 0x10u : 0u;
    lines |= (bits & TIOCM_DSR) ? 0x20u : 0u;
    lines |= (bits & TIOCM_RNG) ? 0x40u : 0u;
    lines |= (bits & TIOCM_CD) ? 0x80u : 0u;
    return lines;
}

void SerialDevice::FlushInput() {
    if (m_fd >= 0)
        ::tcflush(m_fd, TCIFLUSH);
}

void SerialDevice::FlushOutput() {
    if (m_fd >= 0)
        ::tcflush(m_fd, TCOFLUSH);
}

std::string SerialDevice::LostText() const {
    return MessageNumberToString(LostCode());
}

// A second call returns at once because m_fd is already -1, so both the destructor and the
// constructor's failure path can call it.
void SerialDevice::Close() {
    if (m_fd < 0)
        return;
    // Up to 200 ms for the kernel's queue to go; a line held by CTS would otherwise make
    // close() wait for its full closing delay.
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 200ms;
    int queued = 0;
    // Checks the kernel's queue every 2 ms. The loop also ends when the ioctl fails, and `queued`
    // then keeps its last value.
    while (::ioctl(m_fd, TIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    // Only a line that is really stuck is flushed: on a pseudo-terminal the flush would also
    // throw away what already reached the other side but was not read yet.
    if (queued > 0)
        ::tcflush(m_fd, TCOFLUSH);
    if (m_lowLatencySet)
        ReleaseLowLatency(m_fd);
    m_lowLatencySet = false;
    if (m_haveOriginal)
        ::tcsetattr(m_fd, TCSANOW, &m_original);
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd); // also drops the flock
    m_fd = -1;
    m_mark.reset();
}
