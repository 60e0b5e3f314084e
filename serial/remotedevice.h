#pragma once
// A port served over the network by ser2net: rfc2217://HOST:PORT (telnet with RFC 2217
// port control, serial/telnetcodec.h) or socket://HOST:PORT (a plain byte stream whose
// line the server's own configuration sets). HOST is a name, an IPv4 address or a
// bracketed IPv6 address.
//
// Opening runs on the opener's thread and is bounded: the name lookup and the
// non-blocking connect get 5 s together, the telnet negotiation and the server's answers
// to the line settings 5 s more. The line is set exactly as on a local port and each
// answer is checked; a server that does not confirm is an open error before any byte goes
// to the device. Once open, the device is used by the port's dispatcher only, under its
// lock (see serial/portdevice.h); a connection that ends is a failed line (-6019).
// No UUCP lock is taken: the server is the one who owns the device.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/portdevice.h"
#include "serial/serialdevice.h"
#include "serial/telnetcodec.h"

struct RemotePortAddress {
    bool Rfc2217 = false; // else socket://
    std::string Host;     // without brackets
    std::string Port;     // the service, digits
};

// Whether `name` is meant as a remote port (rfc2217:// or socket://, any case); such a name
// is never a file to look at.
bool IsRemotePortName(const std::string& name);
// The parts of a remote port's URL, nothing when it is malformed.
std::optional<RemotePortAddress> ParseRemotePort(const std::string& url);

inline constexpr std::chrono::milliseconds RemoteConnectTimeout{5000};
inline constexpr std::chrono::milliseconds RemoteNegotiationTimeout{5000};
inline constexpr int RemoteConnectionLostCode = -6019;

class RemoteDevice final : public PortDevice {
public:
    // Connects to `url` and, for rfc2217://, negotiates and sets the line. Throws EOpenComm
    // or EBadId naming the URL (malformed, host not found, refused, no answer, settings
    // not confirmed), EAlreadyOpen (-2008) when the server serves the device to someone else.
    RemoteDevice(const std::string& url, const SerialLineConfig& config);
    ~RemoteDevice() override;
    RemoteDevice(const RemoteDevice&) = delete;
    RemoteDevice& operator=(const RemoteDevice&) = delete;

    int Fd() const override { return m_fd; }
    const std::string& Path() const override { return m_url; }
    ssize_t Read(std::uint8_t* to, std::size_t room) override;
    ssize_t Write(const std::uint8_t* from, std::size_t length) override;
    bool HoldsOutput() const override { return m_heldFrom < m_held.size(); }
    bool SendHeld() override;
    unsigned OutputQueued() const override;
    // A remote port reports no modem lines: its carrier cannot be watched from here, and a
    // connection that ends fails the line instead.
    std::optional<unsigned> ModemLines() const override { return std::nullopt; }
    void FlushInput() override;
    void FlushOutput() override;
    int LostCode() const override { return RemoteConnectionLostCode; }
    std::string LostText() const override;
    void Close() override;

private:
    void connectSocket(const RemotePortAddress& address);
    void negotiate(const SerialLineConfig& config);
    void checkNotBusy();
    // Waits until the socket is readable (or writable) or the deadline passed; false then.
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline);
    // Reads what the server sent during the opening into the codec (or as text); false at
    // the end of the stream.
    bool readDuringOpen();
    void sendAllDuringOpen(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void throwClosedDuringOpen();
    void purge(std::uint8_t what);

    std::string m_url;
    std::string m_server; // HOST:PORT, for the texts
    bool m_rfc2217 = false;
    int m_fd = -1;
    TelnetCodec m_codec;
    std::vector<std::uint8_t> m_held; // encoded bytes not yet in the socket
    std::size_t m_heldFrom = 0;
    std::vector<std::uint8_t> m_raw; // Read's scratch space
    std::string m_openText;          // data the server sent while the port was opening
};
