#pragma once
// A socket of the test's own in place of the service manager's or the journal's: an AF_UNIX
// datagram socket bound at a path, from which the test takes what the program sent.

#include <chrono>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class DatagramSocket {
public:
    explicit DatagramSocket(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_fd < 0 || path.size() >= sizeof address.sun_path)
            throw std::runtime_error("no socket for " + path);
        path.copy(address.sun_path, path.size());
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~DatagramSocket() {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // The next datagram, waiting at most `timeout` for it (zero: only one already there).
    std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
        pollfd wait{m_fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        std::string datagram(1 << 20, '\0');
        const ssize_t n = ::recv(m_fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        datagram.resize(static_cast<std::size_t>(n));
        return datagram;
    }

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};
