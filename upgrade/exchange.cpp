#include "upgrade/exchange.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "serial/comport.h"
#include "upgrade/replyparse.h"

using namespace std::chrono_literals;

namespace {

// The command without its line end, upper-cased: what its echo line reads. Empty for what is
// not an AT command (the mode switch, a probe of another kind): no echo is looked for then.
std::string EchoLineOf(std::string_view command) {
    while (!command.empty() && (command.back() == '\r' || command.back() == '\n'))
        command.remove_suffix(1);
    std::string upper = UpperAscii(command);
    if (upper.rfind("AT", 0) != 0)
        return {};
    return upper;
}

std::string_view TrimmedLine(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view{} : line.substr(first);
}

bool IsResultLine(std::string_view line) {
    return line == "OK" || ContainsText(line, "ERROR");
}

// Splits what comes back after a command into the command's own reply and what belongs to
// an earlier one, line by line (see "Whose answer it is" in the header).
class ReplySorter {
public:
    ReplySorter(std::string_view command, std::string& reply)
        : m_ownEcho(EchoLineOf(command)), m_reply(reply) {}

    // Takes one byte that is not NUL, received at `at`.
    void Add(char byte, std::chrono::milliseconds at) {
        if (m_reply.empty())
            m_replyStart = at;
        m_reply.push_back(byte);
        m_upper.push_back(UpperAscii(byte));
        if (m_ownEcho.empty())
            return;
        if (byte != '\r' && byte != '\n') {
            // A control byte ahead of a line's text (a late acknowledgement of a file's
            // end, say) is not part of it.
            if (m_line.empty() && static_cast<unsigned char>(byte) < 0x20)
                return;
            if (m_line.empty()) {
                m_lineStart = m_reply.size() - 1;
                m_lineStartAt = at;
            }
            m_line.push_back(UpperAscii(byte));
            return;
        }
        const std::string_view line = TrimmedLine(m_line);
        if (!line.empty() && !m_ownEchoSeen) {
            if (line == m_ownEcho) {
                // The command's own echo: its reply starts here.
                Cut(m_lineStart);
                m_replyStart = m_lineStartAt;
                m_ownEchoSeen = true;
                m_stale = false;
            } else if (line.rfind("AT", 0) == 0) {
                m_stale = true; // an earlier command's echo: its answer follows
            } else if (m_stale && IsResultLine(line)) {
                Cut(m_reply.size());
                m_stale = false;
            }
        }
        m_line.clear();
    }

    // Whether the reply may be searched now: not while an earlier command's answer runs.
    bool Searchable() const { return !m_stale; }
    const std::string& Upper() const { return m_upper; }
    const std::string& Stray() const { return m_strayBytes; }
    std::chrono::milliseconds ReplyStart() const { return m_replyStart; }

private:
    // What came before `end` belongs to an earlier command.
    void Cut(std::size_t end) {
        m_strayBytes.append(m_reply, 0, end);
        m_reply.erase(0, end);
        m_upper.erase(0, end);
        m_lineStart = 0;
    }

    std::string m_ownEcho;
    std::string& m_reply;
    std::string m_upper, m_line, m_strayBytes;
    std::size_t m_lineStart = 0;
    std::chrono::milliseconds m_lineStartAt{0}, m_replyStart{0};
    bool m_ownEchoSeen = false;
    bool m_stale = false;
};

} // namespace

CommandExchange::CommandExchange(TScComPort& port, Clock& clock, EchoFunction echo)
    : m_port(port), m_clock(clock), m_echo(std::move(echo)) {}

std::chrono::milliseconds CommandExchange::ProbeWindow(std::chrono::milliseconds probeWait) const {
    return std::max(probeWait, m_roundTrip + m_roundTrip / 4 + probeWait / 2);
}

bool CommandExchange::ExchangeCommand(std::string_view command, std::string& reply,
                                      std::string_view expected, std::chrono::milliseconds timeout,
                                      int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        DrainStray();
        // A failed send is the caller's business (the port has gone away); it is not a
        // failed attempt, so it is deliberately not caught here.
        m_port.PutString(command);
        // Bytes that came in since the send are still in the port's queue, not lost.
        reply.clear();
        const bool got = WaitForReply(reply, expected, timeout, command);
        if (m_trace)
            m_trace(command, reply, got);
        if (got)
            return true;
    }
    return false;
}

bool CommandExchange::WaitForReply(std::string& reply, std::string_view expected,
                                   std::chrono::milliseconds timeout, std::string_view command) {
    reply.clear();
    const std::chrono::milliseconds sent = m_clock.now();
    const std::chrono::milliseconds attemptDeadline = sent + timeout * kAttemptTimeFactor;
    ReplySorter sorter(command, reply);
    bool got = false;
    try {
        for (std::size_t received = 0; received < kAttemptByteLimit; ++received) {
            std::uint8_t byte = 0;
            if (WaitForByte(byte, timeout, attemptDeadline) == ByteWait::TimedOut)
                break;
            if (byte == 0)
                continue; // shown, never kept; the next wait starts a fresh time-out
            sorter.Add(static_cast<char>(byte), m_clock.now());
            if (!sorter.Searchable())
                continue;
            // Expected text first: a reply may hold both the text and "ERROR".
            if (ContainsText(sorter.Upper(), expected)) {
                got = true;
                break;
            }
            if (ContainsText(sorter.Upper(), "ERROR"))
                break;
        }
    } catch (const std::exception&) {
        // A line that failed while we polled or read it, or an echo that could not be
        // shown: this attempt is over, the caller decides whether to try again.
    }
    TellStray(sorter.Stray());
    if (got)
        NoteRoundTrip(sent, sorter.ReplyStart());
    return got;
}

void CommandExchange::NoteRoundTrip(std::chrono::milliseconds sent,
                                    std::chrono::milliseconds firstByte) {
    const std::chrono::milliseconds roundTrip = std::min(firstByte - sent, kRoundTripCap);
    m_roundTrip = std::max(m_roundTrip, roundTrip);
}

CommandExchange::Readiness CommandExchange::AwaitDevice(std::string_view probe,
                                                        std::string_view expected,
                                                        std::chrono::milliseconds probeWait,
                                                        std::chrono::milliseconds limit) {
    const std::chrono::milliseconds deadline = m_clock.now() + limit;
    const std::chrono::milliseconds window = ProbeWindow(probeWait);
    for (;;) {
        const std::chrono::milliseconds left = deadline - m_clock.now();
        if (left <= 0ms)
            return Readiness::Silent;
        DrainStray();
        m_port.PutString(probe);
        const std::chrono::milliseconds sent = m_clock.now();
        std::string reply;
        const Readiness readiness =
            ProbeOnce(probe, reply, expected, std::min(window, deadline - sent));
        if (m_trace)
            m_trace(probe, reply, readiness == Readiness::Answered);
        if (readiness == Readiness::Silent)
            continue;
        // One probe at a time, each given up only after its window: an answer is the last
        // probe's, and no earlier one can still come. A line of the device's own may have
        // crossed the last probe, whose answer then comes now, not into the reply of the
        // caller's next command.
        if (readiness == Readiness::Announced)
            Settle(sent + window, probeWait, deadline);
        return readiness;
    }
}

void CommandExchange::Settle(std::chrono::milliseconds until, std::chrono::milliseconds quiet,
                             std::chrono::milliseconds deadline) {
    std::string stray;
    try {
        std::chrono::milliseconds lastByte = m_clock.now();
        for (std::size_t received = 0; received < kAttemptByteLimit; ++received) {
            const std::chrono::milliseconds now = m_clock.now();
            const std::chrono::milliseconds end = std::max(until, lastByte + quiet);
            if (now >= end || now >= deadline)
                break;
            std::uint8_t byte = 0;
            if (WaitForByte(byte, end - now, deadline) == ByteWait::TimedOut)
                continue;
            lastByte = m_clock.now();
            stray.push_back(static_cast<char>(byte));
        }
    } catch (const std::exception&) {
        // A line that failed: the next command finds out.
    }
    TellStray(stray);
}

void CommandExchange::DrainStray() {
    std::string stray;
    try {
        for (std::size_t received = 0; received < kAttemptByteLimit && m_port.CharReady();
             ++received) {
            const std::uint8_t byte = m_port.GetChar();
            stray.push_back(static_cast<char>(byte));
            if (m_echo)
                m_echo(byte);
        }
    } catch (const std::exception&) {
        // A line that failed, or a view that could not show it: the send finds out.
    }
    TellStray(stray);
}

void CommandExchange::TellStray(const std::string& bytes) {
    // The line end that follows an answer's result comes after the answer was taken: no news.
    if (!m_stray || bytes.find_first_not_of(std::string_view("\r\n\0 ", 4)) == std::string::npos)
        return;
    try {
        m_stray(bytes);
    } catch (const std::exception&) {
        // The trace is the session's; a failing one does not end the exchange.
    }
}

CommandExchange::Readiness CommandExchange::ProbeOnce(std::string_view probe, std::string& reply,
                                                      std::string_view expected,
                                                      std::chrono::milliseconds wait) {
    // The probe's echo, as a line, is no sign of life: a line that is still being sent
    // back by a device that has not yet come up is.
    const std::string upperEcho = UpperAscii(TrimmedLine(EchoLineOf(probe)));
    std::string upper, line;
    // The wait is counted from the send, bytes or not: a talkative device ends it as surely
    // as a silent one.
    const std::chrono::milliseconds end = m_clock.now() + wait;
    try {
        for (std::size_t received = 0; received < kAttemptByteLimit; ++received) {
            std::uint8_t byte = 0;
            const std::chrono::milliseconds left = end - m_clock.now();
            if (left <= 0ms || WaitForByte(byte, left, end) == ByteWait::TimedOut)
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
            const std::string_view trimmed = TrimmedLine(line);
            if (!trimmed.empty() && trimmed != upperEcho)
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
