#include "upgrade/exchange.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "serial/comport.h"
#include "upgrade/replyparse.h"

using namespace std::chrono_literals;

CommandExchange::CommandExchange(TScComPort& port, Clock& clock, EchoFunction echo)
    : m_port(port), m_clock(clock), m_echo(std::move(echo)) {}

bool CommandExchange::ExchangeCommand(std::string_view command, std::string& reply,
                                      std::string_view expected,
                                      std::chrono::milliseconds timeout, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A failed send is the caller's business (the port has gone away); it is not a
        // failed attempt, so it is deliberately not caught here.
        m_port.PutString(command);
        // Bytes that came in since the send are still in the port's queue, not lost.
        reply.clear();
        const bool got = WaitForReply(reply, expected, timeout);
        if (m_trace)
            m_trace(command, reply, got);
        if (got)
            return true;
    }
    return false;
}

bool CommandExchange::WaitForReply(std::string& reply, std::string_view expected,
                                   std::chrono::milliseconds timeout) {
    reply.clear();
    // Upper-casing works byte by byte, so the upper-cased reply can grow along with it.
    std::string upper;
    const std::chrono::milliseconds attemptDeadline = m_clock.now() + timeout * kAttemptTimeFactor;
    try {
        for (std::size_t received = 0; received < kAttemptByteLimit; ++received) {
            std::uint8_t byte = 0;
            if (WaitForByte(byte, timeout, attemptDeadline) == ByteWait::TimedOut)
                return false;
            if (byte == 0)
                continue; // shown, never kept; the next wait starts a fresh time-out
            reply.push_back(static_cast<char>(byte));
            upper.push_back(UpperAscii(static_cast<char>(byte)));
            // Expected text first: a reply may hold both the text and "ERROR".
            if (ContainsText(upper, expected))
                return true;
            if (ContainsText(upper, "ERROR"))
                return false;
        }
    } catch (const std::exception&) {
        // A line that failed while we polled or read it, or an echo that could not be
        // shown: this attempt is over, the caller decides whether to try again.
        return false;
    }
    return false; // attempt bound reached
}

CommandExchange::Readiness CommandExchange::AwaitDevice(std::string_view probe,
                                                        std::string_view expected,
                                                        std::chrono::milliseconds probeWait,
                                                        std::chrono::milliseconds limit) {
    const std::chrono::milliseconds deadline = m_clock.now() + limit;
    for (int probes = 1;; ++probes) {
        const std::chrono::milliseconds left = deadline - m_clock.now();
        if (left <= 0ms)
            return Readiness::Silent;
        m_port.PutString(probe);
        std::string reply;
        const Readiness readiness = ProbeOnce(probe, reply, expected, std::min(probeWait, left));
        if (m_trace)
            m_trace(probe, reply, readiness == Readiness::Answered);
        if (readiness == Readiness::Silent)
            continue;
        // The answer may have been to an earlier probe, heard late (the device was slower than
        // a probe's wait), and the answer to this one still be on its way; or a probe may have
        // crossed the device's own line. It comes and goes now, not into the reply of the
        // caller's next command. A device that answers the first probe has nothing more to say.
        if (probes > 1 || readiness == Readiness::Announced)
            Settle(probeWait);
        return readiness;
    }
}

void CommandExchange::Settle(std::chrono::milliseconds quiet) {
    const std::chrono::milliseconds attemptDeadline = m_clock.now() + quiet * kAttemptTimeFactor;
    try {
        std::uint8_t byte = 0;
        for (std::size_t received = 0; received < kAttemptByteLimit; ++received)
            if (WaitForByte(byte, quiet, attemptDeadline) == ByteWait::TimedOut)
                return;
    } catch (const std::exception&) {
        // A line that failed: the next command finds out.
    }
}

CommandExchange::Readiness CommandExchange::ProbeOnce(std::string_view probe, std::string& reply,
                                                      std::string_view expected,
                                                      std::chrono::milliseconds wait) {
    // The probe's echo, as a line, is no sign of life: a line that is still being sent
    // back by a device that has not yet come up is.
    std::string_view echo = probe;
    while (!echo.empty() && (echo.back() == '\r' || echo.back() == '\n'))
        echo.remove_suffix(1);
    const std::string upperEcho = UpperAscii(echo);
    std::string upper, line;
    const std::chrono::milliseconds attemptDeadline = m_clock.now() + wait * kAttemptTimeFactor;
    try {
        for (std::size_t received = 0; received < kAttemptByteLimit; ++received) {
            std::uint8_t byte = 0;
            if (WaitForByte(byte, wait, attemptDeadline) == ByteWait::TimedOut)
                return Readiness::Silent;
            if (byte == 0)
                continue;
            reply.push_back(static_cast<char>(byte));
            upper.push_back(UpperAscii(static_cast<char>(byte)));
            if (ContainsText(upper, expected))
                return Readiness::Answered;
            if (byte != '\r' && byte != '\n') {
                line.push_back(UpperAscii(static_cast<char>(byte)));
                continue;
            }
            // A line is complete: anything but the echo (a banner, ERROR) is the device's own.
            const auto first = line.find_first_not_of(" \t");
            if (first != std::string::npos && line.substr(first) != upperEcho)
                return Readiness::Announced;
            line.clear();
        }
    } catch (const std::exception&) {
        return Readiness::Silent; // the line failed: no sign of the device
    }
    return Readiness::Silent;
}

CommandExchange::ByteWait CommandExchange::WaitForByte(std::uint8_t& byte,
                                                       std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds attemptDeadline) {
    const std::chrono::milliseconds start = m_clock.now();
    std::chrono::milliseconds elapsed{0};
    while (elapsed < timeout) {
        if (m_clock.now() >= attemptDeadline)
            return ByteWait::TimedOut;
        if (m_port.CharReady()) {
            byte = m_port.GetChar();
            if (m_echo)
                m_echo(byte);
            return ByteWait::Received;
        }
        // A reply's bytes follow each other within a millisecond or two, so the first looks
        // come every millisecond; a longer silence (a device resetting, or one that does not
        // answer) is looked at less often, never past the time-out or the attempt's end.
        const auto step = std::min({std::clamp<std::chrono::milliseconds>(elapsed / 8, 1ms, 10ms),
                                    timeout - elapsed, attemptDeadline - m_clock.now()});
        m_clock.sleepFor(std::max<std::chrono::milliseconds>(step, 1ms));
        elapsed = m_clock.now() - start;
    }
    return ByteWait::TimedOut;
}
