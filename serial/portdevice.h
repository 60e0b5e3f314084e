#pragma once
// PortDevice: what the dispatcher's worker moves bytes through. A local serial device
// (serial/serialdevice.h) and a port served over the network (serial/remotedevice.h) are
// the two kinds; the dispatcher, and everything above it, does not know which one it has.
//
// Every call comes from the dispatcher under its lock (the worker, or a thread putting
// bytes or flushing), so a device needs no lock of its own. Read and Write never block:
// they work like read(2)/write(2) on a non-blocking descriptor (-1 with errno EAGAIN when
// nothing can move, 0 from Read at the end of the stream).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

class PortDevice {
public:
    virtual ~PortDevice() = default;

    // The descriptor the worker polls; -1 once closed.
    virtual int Fd() const = 0;
    // What the user named: a device path, or the URL of a remote port.
    virtual const std::string& Path() const = 0;

    virtual ssize_t Read(std::uint8_t* to, std::size_t room) = 0;
    virtual ssize_t Write(const std::uint8_t* from, std::size_t length) = 0;
    // Bytes the device still holds for sending after a write accepted them (the remote
    // port's encoded bytes that did not fit into the socket yet); the worker keeps
    // polling for writability while there are any. Sending them: SendHeld().
    virtual bool HoldsOutput() const { return false; }
    // Sends what the device holds; false when the line is broken.
    virtual bool SendHeld() { return true; }
    // Accepted bytes that have not left yet (the kernel's output queue).
    virtual unsigned OutputQueued() const = 0;
    // CTS, DSR, RI and DCD as 0x10/0x20/0x40/0x80, nothing when the device has no lines.
    virtual std::optional<unsigned> ModemLines() const = 0;
    virtual void FlushInput() = 0;
    virtual void FlushOutput() = 0;

    // The code and text a failed line raises: a local device that went away has lost its
    // carrier, a remote port its connection (the text then names the URL), or its server
    // broke the telnet protocol (-6020, the text naming the server). LostCode may be asked
    // without the dispatcher's lock.
    virtual int LostCode() const = 0;
    virtual std::string LostText() const = 0;

    // Lets the device go (idempotent).
    virtual void Close() = 0;
};
