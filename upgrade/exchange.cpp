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
                                      std::chrono::milliseconds timeout) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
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
