#pragma once
// CommandExchange: the command/reply rhythm in which the upgrade sequencer talks to the
// device - send one command, then read the port until the reply holds a known text.
//
// Principles of operation. Everything runs on the caller's thread (the session's sequencer
// thread, inside one sequencer tick, see upgrade/sequencerthread.h) and blocks it for the
// whole exchange.
// The port is polled byte by byte with a sleep of the given Clock when nothing is waiting:
// 1 ms at first, longer as a silence lasts (an eighth of it, at most 10 ms); every received byte is
// handed to the echo callback at once (the sequencer passes it on to the session's terminal view),
// NUL bytes included. NUL bytes are not kept in the reply. After every kept byte the upper-cased
// reply is searched first for the expected text, then for "ERROR".
//
// The time-out is an inter-character time-out: the longest silence allowed before the
// first byte and between two bytes; every received byte (NUL too) restarts it.
//
// Bound on a talkative device: an attempt also ends, as failed, once it has received
// kAttemptByteLimit bytes (NULs counted) or has lasted kAttemptTimeFactor times the
// time-out in all, whichever comes first. Real replies are a few hundred bytes and come
// within a second, so neither limit touches a working device; a device that never stops
// sending still cannot hold the program for more than three bounded attempts.
//
// Whose answer it is. On a slow line (a port across a network, a busy USB adapter) an
// answer can still be on its way when the next command goes out, so every exchange keeps
// to three rules:
//  - What waits in the input before a command is sent belongs to no command sent after it:
//    it is read out (shown, and told to the stray trace), never kept in a reply.
//  - The modem echoes each AT command (ATE1, its default). A line that is the echo of
//    another AT command starts an earlier command's answer: everything up to that answer's
//    result line (OK or ERROR) is stray, and the reply starts afresh after it. The echo of
//    the command itself starts its reply: anything before it is stray. A modem that does
//    not echo is read as before.
//  - The line's round trip is measured from the session's own exchanges (send to the first
//    byte of the command's own echo or answer; the largest seen, at most kRoundTripCap) and
//    paces the probes after a restart (ProbeWindow): one probe at a time, each given up
//    only once its answer could no longer come, so when the next command goes out no probe
//    can still be answered. On a local port the round trip is a few milliseconds and the
//    probes keep their own pace.
//
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "serial/clock.h"

class TScComPort;

class CommandExchange {
public:
    static constexpr int kAttempts = 3;
    static constexpr std::size_t kAttemptByteLimit = 4096;
    static constexpr int kAttemptTimeFactor = 4;
    // A reply slower than this is the modem's work, not the line's.
    static constexpr std::chrono::milliseconds kRoundTripCap{2000};

    using EchoFunction = std::function<void(std::uint8_t)>;
    // Told every attempt: the command, what came back and whether it was the expected text.
    using TraceFunction =
        std::function<void(std::string_view command, const std::string& reply, bool expected)>;
    void SetTrace(TraceFunction trace) { m_trace = std::move(trace); }
    // Told the bytes that belonged to no command's answer (a late answer to an earlier one),
    // once per exchange that found some.
    using StrayFunction = std::function<void(const std::string& bytes)>;
    void SetStrayTrace(StrayFunction stray) { m_stray = std::move(stray); }

    // echo: called with every received byte. clock: time base of the time-out and of the
    // polling sleep. The port, the clock and whatever the echo uses must outlive this object.
    CommandExchange(TScComPort& port, Clock& clock, EchoFunction echo);

    // Sends `command` unchanged and waits for `expected` (compared as given, so callers pass
    // it in upper case or as control bytes), up to `attempts` times, re-sending each time.
    // True as soon as an attempt saw the expected text. `reply` holds only what the last
    // attempt received (NULs left out).
    bool ExchangeCommand(std::string_view command, std::string& reply, std::string_view expected,
                         std::chrono::milliseconds timeout, int attempts = kAttempts);

    // How a device came back from a restart (AwaitDevice).
    enum class Readiness {
        Answered,  // a probe got the expected answer
        Announced, // the device sent a line of its own (a start-up banner, or any result)
        Silent,    // nothing within the limit
    };
    // Waits for a device that is restarting: sends `probe` and waits for `expected` or a
    // complete line of the device's own (anything but the echo of the probe), one probe at
    // a time, each for ProbeWindow(probeWait) of silence, until one is answered or `limit`
    // has passed in all. Every probe goes to the trace as a command. When the device
    // announced itself, the line is then read until the last probe could no longer be
    // answered. Everything, the last probe's wait included, ends by `limit` (and at most
    // one poll step, 10 ms, past it).
    Readiness AwaitDevice(std::string_view probe, std::string_view expected,
                          std::chrono::milliseconds probeWait, std::chrono::milliseconds limit);

    // One attempt: empties `reply`, then collects bytes until the expected text is seen
    // (true), or "ERROR" is seen, the time-out or the attempt bound passes, or reading the
    // port fails (false). With the AT command it answers, the answer is told apart from
    // what is left of earlier ones (see above).
    bool WaitForReply(std::string& reply, std::string_view expected,
                      std::chrono::milliseconds timeout, std::string_view command = {});

    // The line's round trip as measured so far (0 until an answer was timed).
    std::chrono::milliseconds RoundTrip() const { return m_roundTrip; }
    // How long a probe after a restart waits: `probeWait` on a local line; on a slow one
    // the round trip and a quarter of it more for its jitter, and half of `probeWait`.
    std::chrono::milliseconds ProbeWindow(std::chrono::milliseconds probeWait) const;

    TScComPort& Port() const { return m_port; }
    Clock& GetClock() const { return m_clock; }

private:
    TraceFunction m_trace;
    StrayFunction m_stray;
    enum class ByteWait { Received, TimedOut };
    // One probe's wait: what came back, up to the expected text or a line of the device's own.
    Readiness ProbeOnce(std::string_view probe, std::string& reply, std::string_view expected,
                        std::chrono::milliseconds wait);
    // Reads (and echoes) until `until` has passed and the line has been quiet for `quiet`,
    // never past `deadline`; what came is stray.
    void Settle(std::chrono::milliseconds until, std::chrono::milliseconds quiet,
                std::chrono::milliseconds deadline);
    // Reads out what is already waiting in the input (stray).
    void DrainStray();
    void TellStray(const std::string& bytes);
    void NoteRoundTrip(std::chrono::milliseconds sent, std::chrono::milliseconds firstByte);
    ByteWait WaitForByte(std::uint8_t& byte, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds attemptDeadline);

    TScComPort& m_port;
    Clock& m_clock;
    EchoFunction m_echo;
    std::chrono::milliseconds m_roundTrip{0};
};
