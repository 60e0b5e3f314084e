#pragma once
// A port served over the network by ser2net, named SCHEME://HOST:PORT with a scheme of the
// list in profile/remoteschemes.h: rfc2217:// (telnet with RFC 2217 port control,
// serial/telnettransport.h) or socket:// (a plain byte stream whose line the server's own
// configuration sets, serial/rawtransport.h). HOST is a name, an IPv4 address or a
// bracketed IPv6 address. The device holds the connection (serial/remotelink.h) and the
// transport of its scheme (serial/remotetransport.h), and hands each call to one of them.
//
// Opening runs on the opener's thread and is bounded: the name look-up and the
// non-blocking connect get 5 s together (RemoteConnectTimeout; a name with several
// addresses tries them within those 5 s, serial/remoteconnect.h), the transport's opening
// (the telnet negotiation and the server's answers to the line settings) 5 s more
// (RemoteNegotiationTimeout): at most 10 s in all. An OpenCanceller
// (serial/opencanceller.h) ends it at once: every wait of the open also waits on the
// canceller's descriptor. The line is set exactly as on a local port where the scheme can
// set it, and each answer is checked; a server that does not confirm is an open error
// before any byte goes to the device.
// Once open, the device is used by the port's dispatcher only, under its lock (see
// serial/portdevice.h). A connection that ends is a failed line (-6019); so is one the
// kernel gives up (ETIMEDOUT): keep-alive probes an idle line, and TCP_USER_TIMEOUT ends
// one whose data has had no acknowledgement for 10 s, so a server machine that vanished
// fails the line within 15 s (about 11 s) whatever the line was doing. A broken server
// cannot starve the dispatcher: one Read makes at most 16 socket reads however many telnet
// commands come, an over-long subnegotiation fails the line with -6020 naming the server,
// and a server that stops reading while it keeps asking for answers fails the line once
// 64 KiB wait for it. No UUCP lock is taken: the server is the one who owns the device.

#include <memory>
#include <optional>
#include <string>

#include "profile/remoteschemes.h"
#include "serial/portdevice.h"
#include "serial/remotelink.h"
#include "serial/remotetransport.h"
#include "serial/serialdevice.h"

class OpenCanceller;

struct RemotePortAddress {
    RemoteScheme Scheme = RemoteScheme::Rfc2217;
    std::string Host; // without brackets
    std::string Port; // the service, digits
};

// The parts of a remote port's URL, nothing when it is malformed.
std::optional<RemotePortAddress> ParseRemotePort(const std::string& url);

class RemoteDevice final : public PortDevice {
public:
    // Connects to `url` and opens it as its scheme's transport does (for rfc2217://,
    // negotiates and sets the line). Throws EOpenComm or EBadId naming the URL (malformed,
    // host not found, refused, no answer, settings not confirmed, cancelled:
    // OpenCancelledCode()), EAlreadyOpen (-2008) when the server serves the device to
    // someone else. `canceller` (may be null) is used during the constructor only.
    RemoteDevice(const std::string& url, const SerialLineConfig& config,
                 const OpenCanceller* canceller = nullptr);
    ~RemoteDevice() override;
    RemoteDevice(const RemoteDevice&) = delete;
    RemoteDevice& operator=(const RemoteDevice&) = delete;

    int Fd() const override { return m_link.Fd(); }
    const std::string& Path() const override { return m_link.Url(); }
    ssize_t Read(std::uint8_t* to, std::size_t room) override;
    ssize_t Write(const std::uint8_t* from, std::size_t length) override;
    bool HoldsOutput() const override { return m_link.HoldsOutput(); }
    bool SendHeld() override { return m_link.SendHeld(); }
    unsigned OutputQueued() const override { return m_link.OutputQueued(); }
    // A remote port reports no modem lines: its carrier cannot be watched from here, and a
    // connection that ends fails the line instead.
    std::optional<unsigned> ModemLines() const override { return std::nullopt; }
    void FlushInput() override;
    void FlushOutput() override;
    // -6019, or -6020 after a protocol error; safe without the dispatcher's lock.
    int LostCode() const override { return m_link.LostCode(); }
    std::string LostText() const override { return m_link.LostText(); }
    void Close() override;

private:
    RemoteLink m_link;
    std::unique_ptr<RemoteTransport> m_transport;
};
