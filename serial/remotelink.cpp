#include "serial/remotelink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "errors/commerrors.h"
#include "serial/opencanceller.h"
#include "serial/remoteconnect.h"

namespace {

using Clock = std::chrono::steady_clock;
// Encoded bytes held for a server that takes nothing: answers to its requests and at most
// one chunk of data (escaped, twice RemoteWriteChunk) are a few KiB. Beyond this the
// server has stopped reading while it keeps asking, and the connection is given up.
constexpr std::size_t MaxHeldBytes = 64 * 1024;

} // namespace

RemoteLink::RemoteLink(std::string url, int cancelFd)
    : m_url(std::move(url)), m_cancelFd(cancelFd) {}

RemoteLink::~RemoteLink() {
    Close();
}

void RemoteLink::Connect(const std::string& host, const std::string& port) {
    m_server = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    const Clock::time_point deadline = Clock::now() + RemoteConnectTimeout;
    LookupOutcome found = LookUpServer(host, port, deadline, m_cancelFd);
    switch (found.Result) {
    case LookupOutcome::Status::Found:
        break;
    case LookupOutcome::Status::NotFound:
        ThrowCommException(-2001, "Host not found: " + host + " (" + m_url + ")");
    case LookupOutcome::Status::NoAnswer:
        throw EOpenComm(SystemErrorCode(ETIMEDOUT),
                        "No answer within 5 s looking up " + host + " (" + m_url + ")");
    case LookupOutcome::Status::Cancelled:
        throwCancelled();
    case LookupOutcome::Status::Failed:
        throw EOpenComm(SystemErrorCode(found.Error), "Cannot look up " + host + " (" + m_url +
                                                          "): " + std::strerror(found.Error));
    }

    ConnectOutcome connected = ConnectToAny(found.Addresses, deadline, m_cancelFd);
    switch (connected.Result) {
    case ConnectOutcome::Status::Connected:
        break;
    case ConnectOutcome::Status::Refused:
        throw EOpenComm(SystemErrorCode(ECONNREFUSED), "Connection refused by " + m_server + " (" +
                                                           m_url +
                                                           "): nothing serves a port there");
    case ConnectOutcome::Status::NoAnswer:
        throw EOpenComm(SystemErrorCode(ETIMEDOUT),
                        "No answer from " + m_server + " within 5 s (" + m_url + ")");
    case ConnectOutcome::Status::Cancelled:
        throwCancelled();
    case ConnectOutcome::Status::Failed:
        throw EOpenComm(SystemErrorCode(connected.Error),
                        "Cannot connect to " + m_server + " (" + m_url +
                            "): " + std::strerror(connected.Error));
    }
    m_fd = connected.Socket.release();
    tuneSocket();
}

void RemoteLink::tuneSocket() {
    const int on = 1;
    // XMODEM waits for each block's answer: small packets go at once.
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A server machine that goes away without a word (cable, power) shows as a lost
    // connection within about 11 s whatever the line was doing. While data waits for its
    // acknowledgement keep-alive does not probe: TCP_USER_TIMEOUT ends such a connection
    // (and one whose server stopped taking data) after 10 s without an answer. An idle line
    // is probed after 5 s of silence, every 2 s; with a user time-out set, the kernel gives
    // up on the first unanswered probe once those 10 s have passed.
    const int idleSeconds = 5, probeSeconds = 2, probes = 3;
    const unsigned userTimeoutMs = static_cast<unsigned>(RemoteUserTimeout.count());
    ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &probeSeconds, sizeof probeSeconds);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

void RemoteLink::Opened() {
    m_openText.clear();
    m_cancelFd = -1; // the canceller ends only the open
}

bool RemoteLink::WaitFor(short events, Deadline deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p[2] = {{m_fd, events, 0}, {m_cancelFd, POLLIN, 0}};
        const int ready = ::poll(p, 2, static_cast<int>(left.count()) + 1);
        if (p[1].revents & POLLIN)
            throwCancelled();
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // the following read or write tells what is wrong
    }
}

void RemoteLink::throwCancelled() {
    // Nothing held is worth the close's wait any more.
    m_held.clear();
    m_heldFrom = 0;
    ThrowOpenCancelled(m_url);
}

void RemoteLink::ThrowFailureDuringOpen() {
    m_held.clear();
    m_heldFrom = 0;
    throw EOpenComm(LostCode(), LostText());
}

bool RemoteLink::ReadDuringOpen(const Decoder& decode) {
    std::uint8_t raw[1024];
    std::uint8_t data[sizeof raw];
    // The caller looks at its deadline between calls, so a server that keeps sending
    // cannot hold the opening here past it.
    for (int reads = 0; reads < RemoteMaxReadsPerCall; ++reads) {
        const ssize_t n = ::recv(m_fd, raw, sizeof raw, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return true;
        std::size_t count = static_cast<std::size_t>(n);
        const std::uint8_t* text = raw;
        if (decode) {
            count = decode(raw, count, data);
            text = data;
        }
        // What the device said before we asked is dropped, as a local port drops it; only
        // a server's refusal text is looked at, so a little is kept.
        if (m_openText.size() < 256)
            m_openText.append(reinterpret_cast<const char*>(text),
                              std::min<std::size_t>(count, 256));
    }
    return true;
}

void RemoteLink::SendAllDuringOpen(Deadline deadline) {
    while (HoldsOutput()) {
        if (!SendHeld())
            ThrowClosedDuringOpen();
        if (HoldsOutput() && !WaitFor(POLLOUT, deadline))
            throw EOpenComm(SystemErrorCode(ETIMEDOUT),
                            "No answer from " + m_server + " within 5 s (" + m_url + ")");
    }
}

void RemoteLink::ThrowClosedDuringOpen() {
    // ser2net 4 accepts a connection to a port it already serves, says "Port already in
    // use" (or "Port's device already in use" when another of its ports has the device)
    // and closes.
    if (m_openText.find("in use") != std::string::npos)
        ThrowCommException(-2008, MessageNumberToString(-2008) + ": the server " + m_server +
                                      " serves it to another connection (" + m_url + ")");
    throw EOpenComm(SystemErrorCode(ECONNRESET),
                    MessageNumberToString(RemoteConnectionLostCode) + ": " + m_server +
                        " closed the connection while the port was opening (" + m_url + ")");
}

void RemoteLink::DropInput(const Decoder& decode) {
    if (m_fd < 0)
        return;
    // A server that keeps sending gets a bounded number of reads: the rest is the worker's.
    std::uint8_t raw[1024];
    std::uint8_t data[sizeof raw];
    for (int reads = 0; reads < RemoteMaxReadsPerCall && !Failed(); ++reads) {
        const ssize_t n = ::recv(m_fd, raw, sizeof raw, MSG_DONTWAIT);
        if (n <= 0)
            break; // the end of the stream shows in the worker's next read
        if (decode)
            decode(raw, static_cast<std::size_t>(n), data);
    }
}

void RemoteLink::Fail(int code, std::string text) {
    if (Failed())
        return;
    m_failureCode = code;
    m_failureText = std::move(text);
    m_failed = true;
    m_held.clear();
    m_heldFrom = 0;
    // The worker may be waiting for writability the server never gives: a shut-down socket
    // wakes its poll() at once, and its next read reports the failure.
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

bool RemoteLink::CheckServerTakes() {
    if (Failed())
        return false;
    if (m_held.size() - m_heldFrom <= MaxHeldBytes)
        return true;
    Fail(RemoteConnectionLostCode, MessageNumberToString(RemoteConnectionLostCode) + ": " + m_url +
                                       ": the server " + m_server +
                                       " stopped taking what is sent to it");
    return false;
}

int RemoteLink::LostCode() const {
    return Failed() ? m_failureCode : RemoteConnectionLostCode;
}

std::string RemoteLink::LostText() const {
    return Failed() ? m_failureText
                    : MessageNumberToString(RemoteConnectionLostCode) + ": " + m_url;
}

bool RemoteLink::SendHeld() {
    if (Failed())
        return false;
    while (m_heldFrom < m_held.size()) {
        const ssize_t n =
            ::send(m_fd, m_held.data() + m_heldFrom, m_held.size() - m_heldFrom, MSG_NOSIGNAL);
        if (n > 0) {
            m_heldFrom += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // What went out is dropped from the front now and then, so a server that
            // always lags a little does not make the buffer grow.
            if (m_heldFrom >= RemoteWriteChunk && m_heldFrom * 2 >= m_held.size()) {
                m_held.erase(m_held.begin(), m_held.begin() + static_cast<long>(m_heldFrom));
                m_heldFrom = 0;
            }
            return true;
        } else {
            return false;
        }
    }
    m_held.clear();
    m_heldFrom = 0;
    return true;
}

unsigned RemoteLink::OutputQueued() const {
    int queued = 0;
    if (m_fd < 0 || ::ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued < 0)
        queued = 0;
    return static_cast<unsigned>(queued) + static_cast<unsigned>(m_held.size() - m_heldFrom);
}

void RemoteLink::Close() {
    if (m_fd < 0)
        return;
    // Queued bytes get up to 200 ms to reach the socket, as a local port gives its queue.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(200);
    while (HoldsOutput() && SendHeld() && HoldsOutput() && WaitFor(POLLOUT, deadline)) {
    }
    ::close(m_fd);
    m_fd = -1;
}
