#pragma once
// A port served over the network by ser2net: rfc2217://HOST:PORT (telnet with RFC 2217
// port control, serial/telnetcodec.h) or socket://HOST:PORT (a plain byte stream whose
// line the server's own configuration sets). HOST is a name, an IPv4 address or a
// bracketed IPv6 address.
//
// Opening runs on the opener's thread and is bounded: the name look-up and the
// non-blocking connect get 5 s together (RemoteConnectTimeout; a name with several
// addresses tries them within those 5 s, serial/remoteconnect.h), the telnet negotiation
// and the server's answers to the line settings 5 s more (RemoteNegotiationTimeout): at
// most 10 s in all. An OpenCanceller (serial/opencanceller.h) ends it at once: every wait
// of the open also waits on the canceller's descriptor. The line is set exactly as on a
// local port and each answer is checked; a server that does not confirm is an open error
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

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/portdevice.h"
#include "serial/serialdevice.h"
#include "serial/telnetcodec.h"

class OpenCanceller;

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
inline constexpr std::chrono::milliseconds RemoteUserTimeout{10000};
inline constexpr int RemoteConnectionLostCode = -6019;
inline constexpr int RemoteProtocolErrorCode = -6020;

class RemoteDevice final : public PortDevice {
public:
    // Connects to `url` and, for rfc2217://, negotiates and sets the line. Throws EOpenComm
    // or EBadId naming the URL (malformed, host not found, refused, no answer, settings
    // not confirmed, cancelled: OpenCancelledCode()), EAlreadyOpen (-2008) when the server
    // serves the device to someone else. `canceller` (may be null) is used during the
    // constructor only.
    RemoteDevice(const std::string& url, const SerialLineConfig& config,
                 const OpenCanceller* canceller = nullptr);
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
    // -6019, or -6020 after a protocol error; safe without the dispatcher's lock.
    int LostCode() const override;
    std::string LostText() const override;
    void Close() override;

private:
    enum class Failure { None, ProtocolError, NotReading };

    void connectSocket(const RemotePortAddress& address);
    void tuneSocket();
    void negotiate(const SerialLineConfig& config);
    void checkNotBusy();
    // Waits until the socket is readable (or writable) or the deadline passed; false then.
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline);
    // Reads what the server sent during the opening into the codec (or as text); false at
    // the end of the stream.
    bool readDuringOpen();
    void sendAllDuringOpen(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void throwClosedDuringOpen();
    [[noreturn]] void throwCancelled();
    [[noreturn]] void throwServerFailureDuringOpen();
    // Whether the server still behaves (its subnegotiations end, it takes what it is sent);
    // the first time it does not, the failure is kept and the socket shut down.
    bool checkServer();
    std::string failureText() const;
    void purge(std::uint8_t what);

    std::string m_url;
    std::string m_server; // HOST:PORT, for the texts
    bool m_rfc2217 = false;
    int m_fd = -1;
    int m_cancelFd = -1; // the canceller's, while opening
    TelnetCodec m_codec;
    std::vector<std::uint8_t> m_held; // encoded bytes not yet in the socket
    std::size_t m_heldFrom = 0;
    std::vector<std::uint8_t> m_raw; // Read's scratch space
    std::string m_openText;          // data the server sent while the port was opening
    std::atomic<Failure> m_failure{Failure::None};
};
