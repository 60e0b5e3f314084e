#pragma once
// How the bytes of a remote port travel over its connection: one transport for each scheme
// of the list (profile/remoteschemes.h), made once when the port opens
// (MakeRemoteTransport). The remote device (serial/remotedevice.h) hands it every call
// that depends on the scheme, on the thread and under the lock the device itself is
// called with: Open on the opener's thread after the connect, within the opening's
// bounds; the rest from the port's dispatcher under its lock. The connection, its held
// output and its failure are the link's (serial/remotelink.h), passed in with each call.
//
// What every transport keeps to: Read and Write work like read(2)/write(2) on a
// non-blocking descriptor and make at most RemoteMaxReadsPerCall socket reads per call;
// Open ends within RemoteNegotiationTimeout,
// or at once when the canceller fires (RemoteLink::WaitFor); a server that breaks the
// scheme's rules fails the line through RemoteLink::Fail.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "profile/remoteschemes.h"
#include "serial/serialdevice.h"

class RemoteLink;

class RemoteTransport {
public:
    virtual ~RemoteTransport() = default;

    // What the scheme does on a fresh connection before the port counts as open: setting
    // the line on the server's device, or listening for a server that refuses. Throws as
    // the device's constructor does.
    virtual void Open(RemoteLink& link, const SerialLineConfig& config) = 0;
    virtual ssize_t Read(RemoteLink& link, std::uint8_t* to, std::size_t room) = 0;
    virtual ssize_t Write(RemoteLink& link, const std::uint8_t* from, std::size_t length) = 0;
    // Drops what arrived and, where the scheme can, asks the server to empty its device's
    // receive (or transmit) buffer too.
    virtual void FlushInput(RemoteLink& link) = 0;
    virtual void FlushOutput(RemoteLink& link) = 0;
};

std::unique_ptr<RemoteTransport> MakeRemoteTransport(RemoteScheme scheme);
