#pragma once
// The transport of socket://HOST:PORT (serial/remotetransport.h): the connection carries
// the device's bytes as they are, and the server's own configuration sets the line.
// Opening only listens 300 ms for a server that says the port is in use and closes.
// Nothing is ever held, and a flush drops only what already arrived.

#include "serial/remotetransport.h"

class RawTransport final : public RemoteTransport {
public:
    void Open(RemoteLink& link, const SerialLineConfig& config) override;
    ssize_t Read(RemoteLink& link, std::uint8_t* to, std::size_t room) override;
    ssize_t Write(RemoteLink& link, const std::uint8_t* from, std::size_t length) override;
    void FlushInput(RemoteLink& link) override;
    void FlushOutput(RemoteLink& link) override;
};
