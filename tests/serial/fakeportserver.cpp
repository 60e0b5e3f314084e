/*
 * Runs a scripted telnet COM-PORT-OPTION peer on the loopback interface, plus a listener that
 * never answers. The constructor binds an ephemeral port and starts serve on its own thread. serve
 * waits for one connection and sends the option offers unless silent. It then answers each
 * complete subnegotiation from the client through m_answer, and once PURGE-DATA is answered it
 * hands the socket to m_afterOpen. m_stop is set by the destructor and checked by every loop in
 * serve at least every 50 ms, so the join returns soon. BlackHole fills its listener's queue with
 * two pending connects, so later connects stay unanswered.
 */
#include "fakeportserver.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serial/telnetcodec.h"

namespace {

// Binds to port 0 so the kernel picks a free port, then reads the chosen one back with getsockname
// into `port`.
int listenOnLoopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs `length` set to the buffer's size on entry.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // sin_port is in network byte order.
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

FakePortServer::FakePortServer(Answer answer, bool silent, AfterOpen afterOpen)
    : m_answer(std::move(answer)), m_silent(silent), m_afterOpen(std::move(afterOpen)) {
    // A backlog of 1 is enough because serve accepts a single connection.
    m_listen = listenOnLoopback(1, m_port);
    // Started only after m_listen and m_port are set, since serve reads m_listen at once.
    m_thread = std::thread([this] { serve(); });
}

FakePortServer::~FakePortServer() {
    // Must come before join: serve and any afterOpen return only once they see m_stop.
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

// Polls for room in 50 ms steps and sends with MSG_DONTWAIT, so no call blocks past `stop`;
// MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE. For example, with 10
// bytes where send takes 4 and then 6, the result is true; if stop comes after the first 4, the
// loop ends and the result is false.
bool FakePortServer::SendAll(int fd, const Bytes& bytes, const std::atomic<bool>& stop) {
    std::size_t sent = 0;
    while (sent < bytes.size() && !stop) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN and EINTR are retried; any other error means the connection is gone.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }
    return sent == bytes.size();
}

void FakePortServer::Hold(const std::atomic<bool>& stop) {
    // Sleeps in 20 ms steps, so it returns within about 20 ms of stop.
    while (!stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void FakePortServer::serve() {
    using namespace telnet;
    pollfd p{m_listen, POLLIN, 0};
    // Waits with an empty body until a connection is pending or stop is set; the 50 ms poll bounds
    // how long stop goes unnoticed.
    while (!m_stop && ::poll(&p, 1, 50) == 0) {
    }
    if (m_stop)
        return;
    const int fd = ::accept(m_listen, nullptr, nullptr);
    // Asks the client to do COM-PORT-OPTION and offers and asks for BINARY and SUPPRESS-GO-AHEAD
    // in both directions.
    const Bytes opening = {Iac, Do, OptComPort,        Iac, Will, OptBinary,
                           Iac, Do, OptBinary,         Iac, Will, OptSuppressGoAhead,
                           Iac, Do, OptSuppressGoAhead};
    if (!m_silent)
        ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    Bytes in;
    bool opened = false;
    while (!m_stop && !opened) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0)
            continue;
        std::uint8_t buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // The client closed or the read failed: fall through, close the socket and mark it closed.
        if (n <= 0)
            break;
        // Bytes build up across reads, because one subnegotiation may arrive split over several
        // recv calls.
        in.insert(in.end(), buffer, buffer + n);
        // Each complete IAC SB 44 command value... IAC SE gets its answer.
        for (std::size_t i = 0; !m_silent && i + 3 < in.size(); ++i) {
            if (in[i] != Iac || in[i + 1] != Sb || in[i + 2] != OptComPort)
                continue;
            // The value starts after the command byte; the scan stops at the first IAC SE. For Iac
            // Sb 44 1 a b c d Iac Se at i = 0, end stops at 8, the value is the four bytes at 4 to
            // 7, and the erase removes 10 bytes.
            std::size_t end = i + 4;
            while (end + 1 < in.size() && !(in[end] == Iac && in[end + 1] == Se))
                ++end;
            // No IAC SE yet: keep the buffer and wait for more bytes.
            if (end + 1 >= in.size())
                break;
            const std::uint8_t command = in[i + 3];
            const Bytes value(in.begin() + static_cast<long>(i) + 4,
                              in.begin() + static_cast<long>(end));
            Bytes reply = {Iac, Sb, OptComPort, static_cast<std::uint8_t>(command + ServerOffset)};
            const Bytes answered = m_answer(command, value);
            reply.insert(reply.end(), answered.begin(), answered.end());
            reply.insert(reply.end(), {Iac, Se});
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Also drops any bytes before i, such as the client's replies to the option offers.
            in.erase(in.begin(), in.begin() + static_cast<long>(end) + 2);
            // Wraps so that ++i gives 0 and the scan restarts at the front of the shortened
            // buffer.
            i = static_cast<std::size_t>(-1);
            // Without afterOpen, the server keeps answering until the client closes or stop is
            // set.
            if (command == PurgeData && m_afterOpen)
                opened = true;
        }
    }
    // afterOpen runs on this thread and owns the socket until it returns; the close follows it.
    if (opened)
        m_afterOpen(fd, m_stop);
    ::close(fd);
    // Read by Closed(); the early return on stop before any connection leaves it false.
    m_closed = true;
}

BlackHole::BlackHole() {
    // A backlog of 0 still queues one connection; the ones after it wait unanswered.
    m_listen = listenOnLoopback(0, m_port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    // Two connects: one fills the backlog-0 queue, and a second one makes sure it is full.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, so connect returns at once even while its handshake stays pending.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        m_fillers.push_back(fd);
    }
    // Gives the kernel time to queue the fillers before a test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

BlackHole::~BlackHole() {
    // The fillers are closed before the listener they occupy.
    for (int fd : m_fillers)
        ::close(fd);
    ::close(m_listen);
}
