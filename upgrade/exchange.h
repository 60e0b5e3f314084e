#pragma once
// CommandExchange: the command/reply rhythm in which the upgrade sequencer talks to the
// device - send one command, then read the port until the reply holds a known text.
//
// Principles of operation. Everything runs on the caller's thread (the session's sequencer
// thread, inside one sequencer tick, see upgrade/sequencerthread.h) and blocks it for the
// whole exchange.
// The port is polled byte by byte with a sleep of the given Clock when nothing is waiting:
// 1 ms at first, longer as a silence lasts (an eighth of it, at most 10 ms); every received byte is handed to the echo callback at once (the sequencer passes
// it on to the session's terminal view), NUL bytes included. NUL bytes are not
// kept in the reply. After every kept byte the upper-cased reply is searched first for the
// expected text, then for "ERROR".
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
// Errors. A port error while polling or reading, or an exception from the echo, ends the
// attempt with false. An error while sending (PutString) is not caught: it leaves
// ExchangeCommand.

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

    using EchoFunction = std::function<void(std::uint8_t)>;
    // Told every attempt: the command, what came back and whether it was the expected text.
    using TraceFunction =
        std::function<void(std::string_view command, const std::string& reply, bool expected)>;
    void SetTrace(TraceFunction trace) { m_trace = std::move(trace); }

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
    // Waits for a device that is restarting: sends `probe` and waits `probeWait` of silence
    // for `expected`, again and again, until it comes, the device sends a complete line of
    // its own (anything but the echo of the probe), or `limit` has passed in all. Every probe
    // goes to the trace as a command. When more than one probe went out, or the device
    // announced itself, the line is then let go quiet for `probeWait` (an answer to an
    // earlier probe, heard late, would otherwise be taken for the caller's next command's);
    // a device that answers the first probe costs nothing more.
    Readiness AwaitDevice(std::string_view probe, std::string_view expected,
                          std::chrono::milliseconds probeWait, std::chrono::milliseconds limit);

    // One attempt: empties `reply`, then collects bytes until the expected text is seen
    // (true), or "ERROR" is seen, the time-out or the attempt bound passes, or reading the
    // port fails (false).
    bool WaitForReply(std::string& reply, std::string_view expected,
                      std::chrono::milliseconds timeout);

    TScComPort& Port() const { return m_port; }
    Clock& GetClock() const { return m_clock; }

private:
    TraceFunction m_trace;
    enum class ByteWait { Received, TimedOut };
    // One probe's wait: what came back, up to the expected text or a line of the device's own.
    Readiness ProbeOnce(std::string_view probe, std::string& reply, std::string_view expected,
                        std::chrono::milliseconds wait);
    // Reads (and echoes) until the line has been quiet for `quiet`, within the attempt bounds.
    void Settle(std::chrono::milliseconds quiet);
    ByteWait WaitForByte(std::uint8_t& byte, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds attemptDeadline);

    TScComPort& m_port;
    Clock& m_clock;
    EchoFunction m_echo;
};
