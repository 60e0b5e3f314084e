#include "serial/remotedevice.h"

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
constexpr std::size_t WriteChunk = 4096;
// Socket reads one call makes at most: a server that sends nothing but telnet commands
// must not keep the dispatcher's lock (or the opener) in one call for as long as it likes.
constexpr int MaxReadsPerCall = 16;
// Encoded bytes held for a server that takes nothing: answers to its requests and at most
// one chunk of data (escaped, twice WriteChunk) are a few KiB. Beyond this the server has
// stopped reading while it keeps asking, and the connection is given up.
constexpr std::size_t MaxHeldBytes = 64 * 1024;
// How long a socket:// opening listens for a server that refuses the connection.
constexpr std::chrono::milliseconds RefusalWindow{300};

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

std::string lineText(const SerialLineConfig& config) {
    static const char* const parities[] = {"None", "Odd", "Even", "Mark", "Space"};
    const int parity = std::clamp(config.Line.Parity, 0, 4);
    return std::to_string(config.Line.Baud) + "," + std::to_string(config.Line.DataBits) + "," +
           std::to_string(config.Line.StopBits) + "," + parities[parity] +
           (config.RtsCts ? ",RTS/CTS" : "");
}

} // namespace

bool IsRemotePortName(const std::string& name) {
    return startsWithNoCase(name, "rfc2217://") || startsWithNoCase(name, "socket://");
}

std::optional<RemotePortAddress> ParseRemotePort(const std::string& url) {
    RemotePortAddress address;
    std::string rest;
    if (startsWithNoCase(url, "rfc2217://")) {
        address.Rfc2217 = true;
        rest = url.substr(10);
    } else if (startsWithNoCase(url, "socket://")) {
        rest = url.substr(9);
    } else {
        return std::nullopt;
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        address.Host = rest.substr(1, close - 1);
        if (address.Host.find(':') == std::string::npos)
            return std::nullopt; // brackets are for IPv6 addresses only
        port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        address.Host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (address.Host.find(':') != std::string::npos)
            return std::nullopt; // an IPv6 address needs its brackets
    }
    for (char c : address.Host) {
        const bool fits = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                          c == '_' || c == ':' || c == '%';
        if (!fits)
            return std::nullopt;
    }
    if (address.Host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int number = std::stoi(port);
    if (number < 1 || number > 65535)
        return std::nullopt;
    address.Port = std::to_string(number);
    return address;
}

RemoteDevice::RemoteDevice(const std::string& url, const SerialLineConfig& config,
                           const OpenCanceller* canceller)
    : m_url(url), m_cancelFd(canceller ? canceller->Fd() : -1) {
    if (canceller && canceller->Cancelled())
        ThrowOpenCancelled(m_url);
    const std::optional<RemotePortAddress> address = ParseRemotePort(url);
    if (!address)
        ThrowCommException(-2001, "Not a remote port: \"" + url +
                                      "\" (rfc2217://HOST:PORT or socket://HOST:PORT)");
    m_rfc2217 = address->Rfc2217;
    m_server =
        (address->Host.find(':') != std::string::npos ? "[" + address->Host + "]" : address->Host) +
        ":" + address->Port;
    try {
        connectSocket(*address);
        if (m_rfc2217)
            negotiate(config);
        else
            checkNotBusy();
    } catch (...) {
        Close();
        throw;
    }
    m_openText.clear();
    m_cancelFd = -1; // the canceller ends only the open
}

RemoteDevice::~RemoteDevice() {
    Close();
}

void RemoteDevice::connectSocket(const RemotePortAddress& address) {
    const Clock::time_point deadline = Clock::now() + RemoteConnectTimeout;
    LookupOutcome found = LookUpServer(address.Host, address.Port, deadline, m_cancelFd);
    switch (found.Result) {
    case LookupOutcome::Status::Found:
        break;
    case LookupOutcome::Status::NotFound:
        ThrowCommException(-2001, "Host not found: " + address.Host + " (" + m_url + ")");
    case LookupOutcome::Status::NoAnswer:
        throw EOpenComm(SystemErrorCode(ETIMEDOUT),
                        "No answer within 5 s looking up " + address.Host + " (" + m_url + ")");
    case LookupOutcome::Status::Cancelled:
        throwCancelled();
    case LookupOutcome::Status::Failed:
        throw EOpenComm(SystemErrorCode(found.Error), "Cannot look up " + address.Host + " (" +
                                                          m_url +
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

void RemoteDevice::tuneSocket() {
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

bool RemoteDevice::waitFor(short events, Clock::time_point deadline) {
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

void RemoteDevice::throwCancelled() {
    // Nothing held is worth the close's wait any more.
    m_held.clear();
    m_heldFrom = 0;
    ThrowOpenCancelled(m_url);
}

void RemoteDevice::throwServerFailureDuringOpen() {
    m_held.clear();
    m_heldFrom = 0;
    throw EOpenComm(LostCode(), failureText());
}

bool RemoteDevice::readDuringOpen() {
    std::uint8_t raw[1024];
    std::uint8_t data[sizeof raw];
    // The caller looks at its deadline between calls, so a server that keeps sending
    // cannot hold the opening here past it.
    for (int reads = 0; reads < MaxReadsPerCall; ++reads) {
        const ssize_t n = ::recv(m_fd, raw, sizeof raw, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return true;
        std::size_t count = static_cast<std::size_t>(n);
        const std::uint8_t* text = raw;
        if (m_rfc2217) {
            count = m_codec.Decode(raw, count, data, m_held);
            text = data;
            if (!checkServer())
                throwServerFailureDuringOpen();
        }
        // What the device said before we asked is dropped, as a local port drops it; only
        // a server's refusal text is looked at, so a little is kept.
        if (m_openText.size() < 256)
            m_openText.append(reinterpret_cast<const char*>(text),
                              std::min<std::size_t>(count, 256));
    }
    return true;
}

void RemoteDevice::sendAllDuringOpen(Clock::time_point deadline) {
    while (HoldsOutput()) {
        if (!SendHeld())
            throwClosedDuringOpen();
        if (HoldsOutput() && !waitFor(POLLOUT, deadline))
            throw EOpenComm(SystemErrorCode(ETIMEDOUT),
                            "No answer from " + m_server + " within 5 s (" + m_url + ")");
    }
}

void RemoteDevice::throwClosedDuringOpen() {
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

void RemoteDevice::checkNotBusy() {
    const Clock::time_point deadline = Clock::now() + RefusalWindow;
    while (waitFor(POLLIN, deadline))
        if (!readDuringOpen())
            throwClosedDuringOpen();
}

void RemoteDevice::negotiate(const SerialLineConfig& config) {
    using namespace telnet;
    const Clock::time_point deadline = Clock::now() + RemoteNegotiationTimeout;
    const std::string noAnswer = "No answer from the port server " + m_server + " within 5 s (" +
                                 m_url + "): is it ser2net with telnet(rfc2217)?";
    m_codec.Start(m_held);
    sendAllDuringOpen(deadline);
    while (!m_codec.Negotiated()) {
        if (m_codec.Refused())
            throw EOpenComm(SystemErrorCode(EPROTO),
                            "The server " + m_server + " does not offer RFC 2217 port control (" +
                                m_url + "): name a raw TCP port socket://HOST:PORT");
        if (!waitFor(POLLIN, deadline))
            throw EOpenComm(SystemErrorCode(ETIMEDOUT), noAnswer);
        if (!readDuringOpen())
            throwClosedDuringOpen();
        sendAllDuringOpen(deadline);
    }

    struct Setting {
        std::uint8_t Command;
        std::vector<std::uint8_t> Value;
        std::string Name;
    };
    const auto baud = static_cast<std::uint32_t>(config.Line.Baud);
    const std::uint8_t parity = static_cast<std::uint8_t>(std::clamp(config.Line.Parity, 0, 4) + 1);
    const std::vector<Setting> settings = {
        {SetBaudRate,
         {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
          static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)},
         std::to_string(config.Line.Baud) + " bit/s"},
        {SetDataSize,
         {static_cast<std::uint8_t>(config.Line.DataBits)},
         std::to_string(config.Line.DataBits) + " data bits"},
        {SetParity, {parity}, "the parity"},
        {SetStopSize,
         {static_cast<std::uint8_t>(config.Line.StopBits)},
         std::to_string(config.Line.StopBits) + " stop bits"},
        {SetControl,
         {config.RtsCts ? ControlHardwareFlow : ControlNoFlow},
         config.RtsCts ? "RTS/CTS flow control" : "no flow control"},
        // A freshly opened port starts empty, as a local one does.
        {PurgeData, {PurgeBoth}, "emptying its buffers"},
    };
    for (const Setting& s : settings) {
        m_codec.ForgetAnswer(s.Command + ServerOffset);
        TelnetCodec::ComPortCommand(s.Command, s.Value, m_held);
    }
    sendAllDuringOpen(deadline);
    for (const Setting& s : settings) {
        while (!m_codec.Answer(s.Command + ServerOffset)) {
            if (!waitFor(POLLIN, deadline))
                throw EOpenComm(SystemErrorCode(ETIMEDOUT),
                                "The port server " + m_server +
                                    " did not answer setting the line to " + lineText(config) +
                                    " within 5 s (" + m_url + ")");
            if (!readDuringOpen())
                throwClosedDuringOpen();
            sendAllDuringOpen(deadline);
        }
        if (*m_codec.Answer(s.Command + ServerOffset) != s.Value)
            ThrowCommException(-2004, "The port server " + m_server + " did not confirm " + s.Name +
                                          " (line " + lineText(config) + ", " + m_url + ")");
    }
}

ssize_t RemoteDevice::Read(std::uint8_t* to, std::size_t room) {
    if (!m_rfc2217)
        return ::recv(m_fd, to, room, 0);
    if (m_failure.load() != Failure::None) {
        errno = EPROTO;
        return -1;
    }
    if (m_raw.size() < room)
        m_raw.resize(room);
    for (int reads = 0; reads < MaxReadsPerCall; ++reads) {
        const ssize_t n = ::recv(m_fd, m_raw.data(), room, 0);
        if (n <= 0)
            return n;
        const std::size_t got =
            m_codec.Decode(m_raw.data(), static_cast<std::size_t>(n), to, m_held);
        if (HoldsOutput())
            SendHeld(); // answers to the server's requests; a broken line shows in the next read
        if (!checkServer() && got == 0) {
            errno = EPROTO;
            return -1;
        }
        if (got > 0)
            return static_cast<ssize_t>(got); // a failure found here shows in the next call
    }
    // Only commands so far: the dispatcher lets go of its lock and comes back, as poll()
    // still finds the socket readable.
    errno = EAGAIN;
    return -1;
}

bool RemoteDevice::checkServer() {
    if (m_failure.load() != Failure::None)
        return false;
    Failure found = Failure::None;
    if (m_codec.Failed())
        found = Failure::ProtocolError;
    else if (m_held.size() - m_heldFrom > MaxHeldBytes)
        found = Failure::NotReading;
    if (found == Failure::None)
        return true;
    m_failure = found;
    m_held.clear();
    m_heldFrom = 0;
    // The worker may be waiting for writability the server never gives: a shut-down socket
    // wakes its poll() at once, and its next read reports the failure.
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    return false;
}

ssize_t RemoteDevice::Write(const std::uint8_t* from, std::size_t length) {
    if (!m_rfc2217)
        return ::send(m_fd, from, length, MSG_NOSIGNAL);
    if (m_failure.load() != Failure::None) {
        errno = EPROTO;
        return -1;
    }
    if (!SendHeld()) {
        errno = EPIPE;
        return -1;
    }
    if (HoldsOutput()) {
        errno = EAGAIN;
        return -1;
    }
    const std::size_t take = std::min(length, WriteChunk);
    TelnetCodec::EscapeData(from, take, m_held);
    SendHeld();
    return static_cast<ssize_t>(take);
}

bool RemoteDevice::SendHeld() {
    if (m_failure.load() != Failure::None)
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
            if (m_heldFrom >= WriteChunk && m_heldFrom * 2 >= m_held.size()) {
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

unsigned RemoteDevice::OutputQueued() const {
    int queued = 0;
    if (m_fd < 0 || ::ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued < 0)
        queued = 0;
    return static_cast<unsigned>(queued) + static_cast<unsigned>(m_held.size() - m_heldFrom);
}

void RemoteDevice::purge(std::uint8_t what) {
    if (!m_rfc2217 || m_fd < 0)
        return;
    TelnetCodec::ComPortCommand(telnet::PurgeData, {what}, m_held);
    SendHeld();
    checkServer();
}

void RemoteDevice::FlushInput() {
    if (m_fd < 0)
        return;
    // What already arrived is dropped; commands in it still count. A server that keeps
    // sending gets a bounded number of reads: the rest is the worker's.
    std::uint8_t raw[1024];
    std::uint8_t data[sizeof raw];
    for (int reads = 0; reads < MaxReadsPerCall && m_failure.load() == Failure::None; ++reads) {
        const ssize_t n = ::recv(m_fd, raw, sizeof raw, MSG_DONTWAIT);
        if (n <= 0)
            break; // the end of the stream shows in the worker's next read
        if (m_rfc2217) {
            m_codec.Decode(raw, static_cast<std::size_t>(n), data, m_held);
            checkServer();
        }
    }
    purge(telnet::PurgeReceive);
}

void RemoteDevice::FlushOutput() {
    purge(telnet::PurgeTransmit);
}

int RemoteDevice::LostCode() const {
    return m_failure.load() == Failure::ProtocolError ? RemoteProtocolErrorCode
                                                      : RemoteConnectionLostCode;
}

std::string RemoteDevice::LostText() const {
    return m_failure.load() == Failure::None
               ? MessageNumberToString(RemoteConnectionLostCode) + ": " + m_url
               : failureText();
}

std::string RemoteDevice::failureText() const {
    switch (m_failure.load()) {
    case Failure::ProtocolError:
        return MessageNumberToString(RemoteProtocolErrorCode) + ": " + m_server +
               " sent a telnet subnegotiation of more than " +
               std::to_string(TelnetCodec::MaxSubnegotiation) + " bytes (" + m_url + ")";
    case Failure::NotReading:
        return MessageNumberToString(RemoteConnectionLostCode) + ": " + m_url + ": the server " +
               m_server + " stopped taking what is sent to it";
    case Failure::None:
        break;
    }
    return MessageNumberToString(RemoteConnectionLostCode) + ": " + m_url;
}

void RemoteDevice::Close() {
    if (m_fd < 0)
        return;
    // Queued bytes get up to 200 ms to reach the socket, as a local port gives its queue.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(200);
    while (HoldsOutput() && SendHeld() && HoldsOutput() && waitFor(POLLOUT, deadline)) {
    }
    ::close(m_fd);
    m_fd = -1;
}
