/*
 * Gives the test its end of the simulator's line as a raw, non-blocking descriptor on which every
 * wait is a poll against a deadline, so no call outlasts its time-out. Read is the primitive.
 * ReadUntil and Drain hand it to shared helpers as a callback, and Command reads one byte at a
 * time so it stops right after the result code. The free functions build XMODEM blocks, make
 * repeatable test data, and run sx on the device within a deadline.
 */
#include "simterminal.h"

#include "support/readuntil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll waits without limit on a negative time-out; once the deadline has
// passed, every poll returns at once.
int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// CRC-16 with polynomial 0x1021 and initial value 0, taken most significant bit first, as
// XMODEM-CRC blocks carry it. Each step is cast back to 16 bits so that shifted-out bits are
// dropped.
std::uint16_t Crc16(std::string_view data) {
    std::uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

} // namespace

SimTerminal::SimTerminal(const std::string& devicePath) {
    // O_NONBLOCK keeps read and write from blocking, so every wait goes through poll with a
    // deadline. O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
    m_fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error("open " + devicePath + ": " + std::strerror(errno));
    termios t{};
    ::tcgetattr(m_fd, &t);
    ::cfmakeraw(&t);
    // Raw mode at 19200 bit/s, with RTS/CTS flow control, modem control lines ignored and the
    // receiver on.
    t.c_cflag |= CRTSCTS | CLOCAL | CREAD;
    ::cfsetispeed(&t, B19200);
    ::cfsetospeed(&t, B19200);
    ::tcsetattr(m_fd, TCSANOW, &t);
}

SimTerminal::~SimTerminal() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// Writes until every byte is out. When the line is full (EAGAIN) or a signal interrupts, it waits
// up to 100 ms for room and tries again, so a slow reader only delays it; other errors throw.
void SimTerminal::Write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{m_fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        }
    }
}

// Never asks read for more than is still missing, so bytes beyond count stay on the line for the
// next call. It returns what it has at the deadline, at end of file or on an error, so the result
// may be shorter than count.
std::string SimTerminal::Read(std::size_t count, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < count) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, MillisLeft(deadline)) <= 0)
            break;
        char buf[4096];
        ssize_t n = ::read(m_fd, buf, std::min(sizeof buf, count - out.size()));
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return out;
}

std::string SimTerminal::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    // The shared helper does the searching; Read is its only way to the line.
    return ReadUntilSeen([this](std::size_t n, std::chrono::milliseconds t) { return Read(n, t); },
                         needle, timeout);
}

std::string SimTerminal::Drain(std::chrono::milliseconds quiet) {
    return ReadUntilQuiet([this](std::size_t n, std::chrono::milliseconds t) { return Read(n, t); },
                          quiet);
}

// Reads one byte at a time, so nothing after the result code is taken from the line. The buffer is
// upper-cased before matching, so a lower-cased "ok" also ends the reply. A reply with no result
// code, such as the echo alone, comes back when the deadline passes.
std::string SimTerminal::Command(const std::string& command, std::chrono::milliseconds timeout) {
    Write(command + "\r");
    std::string out;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string upper = out;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper.find("\r\nOK\r\n") != std::string::npos ||
            upper.find("\r\nERROR\r\n") != std::string::npos)
            return out;
        std::string one = Read(1, std::chrono::milliseconds(MillisLeft(deadline)));
        if (one.empty())
            return out;
        out += one;
    }
}

// ReadUntil, with its default of 3 s, stops at the first 0x15, so the receiver's handshake byte
// after it is left to be read.
bool SimTerminal::StartDownload() {
    Write("AT+WDWL\r");
    return ReadUntil("\x15").find('\x15') != std::string::npos;
}

// A read returning 0 or failing with EIO means the other side has closed. Data that still arrives
// is read and dropped. The deadline is checked after each read, so one read is tried even with a
// zero time-out, and the short sleep keeps a poll that returns at once from spinning.
bool SimTerminal::HungUp(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, MillisLeft(deadline));
        char buf[256];
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno == EIO))
            return true;
        if (MillisLeft(deadline) == 0)
            return false;
        if (n < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The number is taken modulo 256 and followed by 255 minus it, so block 1 starts 0x01 0xFE and
// block 256 is sent as 0. Any data size other than 1024 gets SOH, and the checksum is the low byte
// of the sum of the data bytes.
std::string XmodemBlock(unsigned number, std::string_view data, bool crc) {
    std::string block(1, data.size() == 1024 ? '\x02' : '\x01');
    block.push_back(static_cast<char>(number & 0xFF));
    block.push_back(static_cast<char>(0xFF - (number & 0xFF)));
    block.append(data);
    if (crc) {
        const std::uint16_t sum = Crc16(data);
        block.push_back(static_cast<char>(sum >> 8));
        block.push_back(static_cast<char>(sum & 0xFF));
    } else {
        unsigned sum = 0;
        for (unsigned char c : data)
            sum += c;
        block.push_back(static_cast<char>(sum & 0xFF));
    }
    return block;
}

// The seed is multiplied first so that nearby seeds start far apart. Each byte is the top 8 bits
// of a 32-bit linear congruential state, whose high bits vary more than its low ones.
std::string TestBytes(std::size_t count, unsigned seed) {
    std::string out(count, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

int RunSx(const std::string& devicePath, const std::vector<std::string>& args,
          std::chrono::milliseconds timeout) {
    // argv points into the strings held by store, which must outlive the spawn.
    std::vector<std::string> store{NVX_SX_PATH};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // In the child, the device is opened as fd 0 and duplicated to fd 1, and stderr goes to
    // /dev/null.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, devicePath.c_str(), O_RDWR | O_NOCTTY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // -2 when sx could not be started at all.
    if (rc != 0)
        return -2;

    const auto deadline = Clock::now() + timeout;
    int status = 0;
    // Checks every 10 ms with WNOHANG. It returns the exit code, 128 plus the signal number when
    // sx was killed by a signal, or -1 after killing sx at the deadline; the final waitpid reaps
    // it.
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
