#include "serial/rawtransport.h"

#include <poll.h>
#include <sys/socket.h>

#include "serial/remotelink.h"

namespace {

// How long an opening listens for a server that refuses the connection.
constexpr std::chrono::milliseconds RefusalWindow{300};

} // namespace

void RawTransport::Open(RemoteLink& link, const SerialLineConfig&) {
    const RemoteLink::Deadline deadline = std::chrono::steady_clock::now() + RefusalWindow;
    while (link.WaitFor(POLLIN, deadline))
        if (!link.ReadDuringOpen())
            link.ThrowClosedDuringOpen();
}

ssize_t RawTransport::Read(RemoteLink& link, std::uint8_t* to, std::size_t room) {
    return ::recv(link.Fd(), to, room, 0);
}

ssize_t RawTransport::Write(RemoteLink& link, const std::uint8_t* from, std::size_t length) {
    return ::send(link.Fd(), from, length, MSG_NOSIGNAL);
}

void RawTransport::FlushInput(RemoteLink& link) {
    link.DropInput();
}

void RawTransport::FlushOutput(RemoteLink&) {
    // The bytes are in the kernel's queue or on their way: nothing here can call them back.
}
