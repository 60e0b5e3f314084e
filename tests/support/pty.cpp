/*
 * Implements the pseudo-terminal pair and the temporary directory. PtyPair opens a non-blocking
 * master and keeps a slave descriptor open. Write loops over partial writes, and Read polls
 * against one deadline. ReadUntil and Drain hand Read to the shared helpers in readuntil.h.
 * CloseMaster releases both descriptors. TempDir is made with mkdtemp and removed recursively on
 * destruction.
 */
#include "support/pty.h"

#include "support/readuntil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

PtyPair::PtyPair() {
    // O_NONBLOCK makes Read and Write rely on poll rather than blocking; O_NOCTTY keeps the
    // terminal from becoming the test's controlling terminal.
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // grantpt and unlockpt must succeed before the slave can be opened.
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    char name[256];
    if (::ptsname_r(m_master, name, sizeof name) != 0)
        throw std::runtime_error("ptsname_r failed");
    m_slavePath = name;
    // A failed open is tolerated: m_keepSlave stays -1 and nothing below touches it.
    m_keepSlave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The kept descriptor must not act as a second reader: raw mode, and we never read it.
    if (m_keepSlave >= 0) {
        termios t{};
        ::tcgetattr(m_keepSlave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_keepSlave, TCSANOW, &t);
    }
}

PtyPair::~PtyPair() {
    if (m_keepSlave >= 0)
        ::close(m_keepSlave);
    if (m_master >= 0)
        ::close(m_master);
}

void PtyPair::Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // After a partial write the loop continues from `done`.
        ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // With the buffer full, waits up to 100 ms for room and tries again; there is no
            // overall deadline.
            pollfd p{m_master, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
        }
    }
}

std::string PtyPair::Read(std::size_t count, std::chrono::milliseconds timeout) {
    std::string out;
    // One deadline covers all polls, so the total wait is bounded by `timeout`.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_master, POLLIN, 0};
        // A poll timeout or interruption just rechecks the deadline.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        // Capped at the bytes still wanted, so never more than `count` are returned.
        ssize_t n = ::read(m_master, buf, std::min(sizeof buf, count - out.size()));
        // EAGAIN and EINTR retry; end of file or any other error ends the read with what came so
        // far.
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        else if (n == 0)
            break;
    }
    return out;
}

std::string PtyPair::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    return ReadUntilSeen([this](std::size_t n, std::chrono::milliseconds t) { return Read(n, t); },
                         needle, timeout);
}

std::string PtyPair::Drain(std::chrono::milliseconds quiet) {
    return ReadUntilQuiet([this](std::size_t n, std::chrono::milliseconds t) { return Read(n, t); },
                          quiet);
}

// The master reports the terminal settings that the program set through the slave.
termios PtyPair::SlaveAttributes() const {
    termios t{};
    if (::tcgetattr(m_master, &t) != 0)
        throw std::runtime_error("tcgetattr on master failed");
    return t;
}

// Both descriptors are set to -1 so the destructor does not close them again.
void PtyPair::CloseMaster() {
    if (m_keepSlave >= 0) {
        ::close(m_keepSlave);
        m_keepSlave = -1;
    }
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
}

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so `pattern` becomes the new path.
    std::string pattern = (std::filesystem::temp_directory_path() / "nvx-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(m_path, ec);
}

void TempDir::WriteFile(const std::string& name, const std::string& bytes) const {
    // Truncates an existing file; write failures are not reported.
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string TempDir::ReadFile(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    // A missing file gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
