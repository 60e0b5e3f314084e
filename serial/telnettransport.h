#pragma once
// The transport of rfc2217://HOST:PORT (serial/remotetransport.h): telnet with RFC 2217
// port control. The telnet layer is the codec's (serial/telnetcodec.h); this sets the line
// on the server's device exactly as on a local port and checks each answer, so a server
// that does not confirm is an open error before any byte goes to the device. Negotiation
// and the answers get RemoteNegotiationTimeout together.
//
// A broken server cannot starve the dispatcher: one Read makes at most
// RemoteMaxReadsPerCall socket reads however many telnet commands come, an over-long
// subnegotiation fails the line with -6020 naming the server, and a server that stops
// reading while it keeps asking for answers fails the line once 64 KiB wait for it
// (RemoteLink::CheckServerTakes). One Write takes at most RemoteWriteChunk data bytes.

#include <vector>

#include "serial/remotetransport.h"
#include "serial/telnetcodec.h"

class TelnetTransport final : public RemoteTransport {
public:
    void Open(RemoteLink& link, const SerialLineConfig& config) override;
    ssize_t Read(RemoteLink& link, std::uint8_t* to, std::size_t room) override;
    ssize_t Write(RemoteLink& link, const std::uint8_t* from, std::size_t length) override;
    void FlushInput(RemoteLink& link) override;
    void FlushOutput(RemoteLink& link) override;

private:
    // Whether the server still behaves (its subnegotiations end, it takes what it is
    // sent); the first time it does not, the link fails.
    bool checkServer(RemoteLink& link);
    void purge(RemoteLink& link, std::uint8_t what);

    TelnetCodec m_codec;
    std::vector<std::uint8_t> m_raw; // Read's scratch space
};
