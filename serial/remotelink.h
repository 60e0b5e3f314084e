#pragma once
// The connection of a remote port (serial/remotedevice.h) as every transport uses it: the
// socket, the encoded bytes the socket has not taken yet, the failure that ended the line
// and the bounded waits of the opening. What the bytes mean is the transport's
// (serial/remotetransport.h).
//
// Opening runs on the opener's thread: Connect gets RemoteConnectTimeout for the name
// look-up and the connect together (serial/remoteconnect.h); the transport's waits use
// WaitFor with its own deadline. Every wait of the opening also waits on the canceller's
// descriptor given to the constructor and throws OpenCancelledCode() when it fires; after
// Opened() the canceller no longer counts. Once open, the link is used by the port's
// dispatcher only, under its lock; Failed, LostCode and LostText are safe without it.
// Close gives held bytes at most 200 ms to reach the socket.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

inline constexpr std::chrono::milliseconds RemoteConnectTimeout{5000};
inline constexpr std::chrono::milliseconds RemoteNegotiationTimeout{5000};
inline constexpr std::chrono::milliseconds RemoteUserTimeout{10000};
inline constexpr int RemoteConnectionLostCode = -6019;
inline constexpr int RemoteProtocolErrorCode = -6020;
// Socket reads one call makes at most: a server that sends nothing but commands must not
// keep the dispatcher's lock (or the opener) in one call for as long as it likes.
inline constexpr int RemoteMaxReadsPerCall = 16;
// The most data bytes one Write takes.
inline constexpr std::size_t RemoteWriteChunk = 4096;

class RemoteLink {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // Turns `count` bytes from the server into data bytes at `data` (room for `count`) and
    // returns their number.
    using Decoder =
        std::function<std::size_t(const std::uint8_t* raw, std::size_t count, std::uint8_t* data)>;

    // `cancelFd`: an OpenCanceller's descriptor, -1 for none.
    RemoteLink(std::string url, int cancelFd);
    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    // Looks `host` up and connects to it, then sets the socket's options. Throws EOpenComm
    // naming the URL (host not found, refused, no answer, cancelled).
    void Connect(const std::string& host, const std::string& port);
    // The port is open: the canceller no longer counts, what the server said is dropped.
    void Opened();

    int Fd() const { return m_fd; }
    const std::string& Url() const { return m_url; }
    // HOST:PORT (an IPv6 address in brackets), for the texts; set by Connect.
    const std::string& Server() const { return m_server; }

    // Encoded bytes for the socket go here; SendHeld sends them.
    std::vector<std::uint8_t>& Held() { return m_held; }
    bool HoldsOutput() const { return m_heldFrom < m_held.size(); }
    // Sends what the socket takes of the held bytes; false when the line is broken or failed.
    bool SendHeld();
    // The kernel's output queue and the held bytes.
    unsigned OutputQueued() const;

    bool Failed() const { return m_failed.load(); }
    // Ends the line the first time: `code` and `text` are what LostCode and LostText tell
    // from then on. Held bytes are dropped and the socket shut down, so a worker waiting
    // for writability the server never gives wakes at once and its next read reports it.
    void Fail(int code, std::string text);
    // Fails the line (-6019) once 64 KiB wait for a server that stopped reading; false
    // when the line has failed.
    bool CheckServerTakes();
    // -6019, or the failure's code.
    int LostCode() const;
    std::string LostText() const;

    // During the opening. Waits until the socket is readable (or writable) or the
    // deadline passed; false then.
    bool WaitFor(short events, Deadline deadline);
    // Reads what the server sent, at most RemoteMaxReadsPerCall socket reads, through
    // `decode` when given; a little of it is kept for a refusal's text. False at the end
    // of the stream.
    bool ReadDuringOpen(const Decoder& decode = {});
    // Sends every held byte before the deadline; throws when it passes or the line breaks.
    void SendAllDuringOpen(Deadline deadline);
    [[noreturn]] void ThrowClosedDuringOpen();
    [[noreturn]] void ThrowFailureDuringOpen();

    // Drops what already arrived, at most RemoteMaxReadsPerCall socket reads, through
    // `decode` when given.
    void DropInput(const Decoder& decode = {});

    void Close();

private:
    void tuneSocket();
    [[noreturn]] void throwCancelled();

    std::string m_url;
    std::string m_server;
    int m_fd = -1;
    int m_cancelFd = -1;
    std::vector<std::uint8_t> m_held; // encoded bytes not yet in the socket
    std::size_t m_heldFrom = 0;
    std::string m_openText; // data the server sent while the port was opening
    // Written once before m_failed is set, read only after it is seen set.
    int m_failureCode = RemoteConnectionLostCode;
    std::string m_failureText;
    std::atomic<bool> m_failed{false};
};
