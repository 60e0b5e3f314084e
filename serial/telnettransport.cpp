/*
 * Opens an RFC 2217 line and then carries data over it. Open first negotiates the telnet options
 * until the codec reports them on. It then sends every line setting as a COM-PORT command and
 * waits until the server echoes each value, and both phases share one deadline. Read and Write
 * pass bytes through the codec. Every answer the codec produces is appended to link.Held() and
 * sent with the link's send calls, and checkServer decides whether the link fails.
 */
#include "serial/telnettransport.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "errors/commerrors.h"
#include "serial/remotelink.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds text for error messages, such as "9600,8,1,None" or "115200,8,1,Even,RTS/CTS". Parity is
// clamped to 0..4 so that any value stays inside the table; for example, 7 shows as Space.
std::string lineText(const SerialLineConfig& config) {
    static const char* const parities[] = {"None", "Odd", "Even", "Mark", "Space"};
    const int parity = std::clamp(config.Line.Parity, 0, 4);
    return std::to_string(config.Line.Baud) + "," + std::to_string(config.Line.DataBits) + "," +
           std::to_string(config.Line.StopBits) + "," + parities[parity] +
           (config.RtsCts ? ",RTS/CTS" : "");
}

} // namespace

void TelnetTransport::Open(RemoteLink& link, const SerialLineConfig& config) {
    using namespace telnet;
    const std::string& server = link.Server();
    const std::string& url = link.Url();
    // This single deadline covers both the option negotiation and the waits for the setting
    // answers.
    const RemoteLink::Deadline deadline = Clock::now() + RemoteNegotiationTimeout;
    const std::string noAnswer = "No answer from the port server " + server + " within 5 s (" +
                                 url + "): is it ser2net with telnet(rfc2217)?";
    // Decodes bytes read during the open; the answers the codec produces go to link.Held(). As
    // soon as the server misbehaves, the link throws and the open ends.
    const RemoteLink::Decoder decode = [&](const std::uint8_t* raw, std::size_t count,
                                           std::uint8_t* data) {
        const std::size_t got = m_codec.Decode(raw, count, data, link.Held());
        if (!checkServer(link))
            link.ThrowFailureDuringOpen();
        return got;
    };
    // Reads one batch, then sends whatever the codec appended while decoding it.
    const auto readAndAnswer = [&] {
        if (!link.ReadDuringOpen(decode))
            link.ThrowClosedDuringOpen();
        link.SendAllDuringOpen(deadline);
    };

    m_codec.Start(link.Held());
    link.SendAllDuringOpen(deadline);
    // Refused is checked before each wait, so a refusal decoded in the previous read ends the open
    // at once instead of waiting for the deadline.
    while (!m_codec.Negotiated()) {
        if (m_codec.Refused())
            throw EOpenComm(SystemErrorCode(EPROTO),
                            "The server " + server + " does not offer RFC 2217 port control (" +
                                url + "): name a raw TCP port socket://HOST:PORT");
        if (!link.WaitFor(POLLIN, deadline))
            throw EOpenComm(SystemErrorCode(ETIMEDOUT), noAnswer);
        readAndAnswer();
    }

    struct Setting {
        std::uint8_t Command;
        std::vector<std::uint8_t> Value;
        std::string Name;
    };
    // The baud rate goes out as four big-endian bytes; for example, 115200 (0x0001C200) is sent as
    // 0x00 0x01 0xC2 0x00.
    const auto baud = static_cast<std::uint32_t>(config.Line.Baud);
    // The line's parity values 0..4 go out as 1..5; for example, 2 is sent as 3.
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
    // All the commands are queued first and sent in one go. Each stale answer is forgotten before
    // its command is queued.
    for (const Setting& s : settings) {
        m_codec.ForgetAnswer(s.Command + ServerOffset);
        TelnetCodec::ComPortCommand(s.Command, s.Value, link.Held());
    }
    link.SendAllDuringOpen(deadline);
    // Answers are stored per command, so it does not matter in which order they arrive. The loop
    // only checks them in the order of the list.
    for (const Setting& s : settings) {
        while (!m_codec.Answer(s.Command + ServerOffset)) {
            if (!link.WaitFor(POLLIN, deadline))
                throw EOpenComm(SystemErrorCode(ETIMEDOUT),
                                "The port server " + server +
                                    " did not answer setting the line to " + lineText(config) +
                                    " within 5 s (" + url + ")");
            readAndAnswer();
        }
        // The server must echo the exact value that was sent; for example, an answer of 57600 to a
        // request for 115200 fails the open with -2004.
        if (*m_codec.Answer(s.Command + ServerOffset) != s.Value)
            ThrowCommException(-2004, "The port server " + server + " did not confirm " + s.Name +
                                          " (line " + lineText(config) + ", " + url + ")");
    }
}

// Returns the number of decoded data bytes. A recv result of 0 or -1 is passed through unchanged,
// and errno then stays as recv set it.
ssize_t TelnetTransport::Read(RemoteLink& link, std::uint8_t* to, std::size_t room) {
    if (link.Failed()) {
        errno = EPROTO;
        return -1;
    }
    // Decode never produces more data bytes than it takes in raw bytes, so reading at most `room`
    // raw bytes means the output fits in `to`.
    if (m_raw.size() < room)
        m_raw.resize(room);
    for (int reads = 0; reads < RemoteMaxReadsPerCall; ++reads) {
        const ssize_t n = ::recv(link.Fd(), m_raw.data(), room, 0);
        if (n <= 0)
            return n;
        const std::size_t got =
            m_codec.Decode(m_raw.data(), static_cast<std::size_t>(n), to, link.Held());
        // Answers to the server's requests; a broken line shows in the next read.
        if (link.HoldsOutput())
            link.SendHeld();
        // A failure is reported here only when no data came. If data did come, the caller gets the
        // data first, and the link.Failed() check at the top reports the failure on the next call.
        if (!checkServer(link) && got == 0) {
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

// The order matters: a link that already failed stays failed, an over-long subnegotiation fails
// the link with its own message, and only then is the server's backlog checked.
bool TelnetTransport::checkServer(RemoteLink& link) {
    if (link.Failed())
        return false;
    if (m_codec.Failed()) {
        link.Fail(RemoteProtocolErrorCode, MessageNumberToString(RemoteProtocolErrorCode) + ": " +
                                               link.Server() +
                                               " sent a telnet subnegotiation of more than " +
                                               std::to_string(TelnetCodec::MaxSubnegotiation) +
                                               " bytes (" + link.Url() + ")");
        return false;
    }
    return link.CheckServerTakes();
}

// Held bytes (answers, or data from earlier calls) must leave first. While any are still held, the
// call returns EAGAIN, so the backlog cannot grow. The return value counts input bytes, not bytes
// on the wire; for example, FF FF FF goes out as six bytes and returns 3.
ssize_t TelnetTransport::Write(RemoteLink& link, const std::uint8_t* from, std::size_t length) {
    if (link.Failed()) {
        errno = EPROTO;
        return -1;
    }
    if (!link.SendHeld()) {
        errno = EPIPE;
        return -1;
    }
    if (link.HoldsOutput()) {
        errno = EAGAIN;
        return -1;
    }
    const std::size_t take = std::min(length, RemoteWriteChunk);
    TelnetCodec::EscapeData(from, take, link.Held());
    // Whatever this call cannot send stays held. The next Write then gets EAGAIN, or EPIPE if the
    // send failed.
    link.SendHeld();
    return static_cast<ssize_t>(take);
}

// Sends PURGE-DATA without waiting for the server's answer; the answer arrives later among the
// ordinary reads.
void TelnetTransport::purge(RemoteLink& link, std::uint8_t what) {
    if (link.Fd() < 0)
        return;
    TelnetCodec::ComPortCommand(telnet::PurgeData, {what}, link.Held());
    link.SendHeld();
    checkServer(link);
}

void TelnetTransport::FlushInput(RemoteLink& link) {
    if (link.Fd() < 0)
        return;
    // What already arrived is dropped; commands in it still count.
    link.DropInput([&](const std::uint8_t* raw, std::size_t count, std::uint8_t* data) {
        const std::size_t got = m_codec.Decode(raw, count, data, link.Held());
        checkServer(link);
        return got;
    });
    // The server's own receive buffer is emptied only after the local input has been dropped.
    purge(link, telnet::PurgeReceive);
}

void TelnetTransport::FlushOutput(RemoteLink& link) {
    purge(link, telnet::PurgeTransmit);
}
