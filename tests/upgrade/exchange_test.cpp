// The command/reply exchange against a scripted device on a pseudo-terminal.

#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "mappedport.h"
#include "scriptedmodem.h"
#include "support/simprocess.h"
#include "testclock.h"
#include "upgrade/exchange.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr std::chrono::milliseconds kTimeout = 8000ms;

class ExchangeTest : public ::testing::Test {
protected:
    explicit ExchangeTest(int clockFactor = 20) : m_clock(clockFactor) {}

    void SetUp() override { OpenMappedPort(m_port, m_dir, m_pty.SlavePath()); }

    CommandExchange MakeExchange() {
        return CommandExchange(
            m_port, m_clock, [this](std::uint8_t b) { m_echoed.push_back(static_cast<char>(b)); });
    }

    // Reads what the port still holds, waiting (real time) until `size` bytes came, then a
    // moment longer to see that nothing else follows.
    std::string DrainPort(std::size_t size) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
            if (m_port.CharReady())
                out.push_back(static_cast<char>(m_port.GetChar()));
            else
                std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(30ms);
        while (m_port.CharReady())
            out.push_back(static_cast<char>(m_port.GetChar()));
        return out;
    }

    PtyPair m_pty;
    TempDir m_dir;
    TestClock m_clock;
    TScComPort m_port;
    std::string m_echoed;
};

struct ScriptCase {
    const char* name;
    std::vector<std::string> replies; // the device's answer to each send of "AT"
    std::string expected;
    bool result;
    int sends;
    std::string reply;  // what the last attempt kept
    std::string echoed; // every byte shown, NULs included
    std::string queued; // what the exchange left in the port's input
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

const ScriptCase kScriptCases[] = {
    {"OK on the first attempt", {"OK\r\nTAIL"}, "OK", true, 1, "OK", "OK", "\r\nTAIL"},
    {"ERROR every time",
     {"E1 ERROR", "E2 ERROR", "E3 ERROR"},
     "OK",
     false,
     3,
     "E3 ERROR",
     "E1 ERRORE2 ERRORE3 ERROR",
     ""},
    {"ERROR then OK", {"ERROR", "fine OK"}, "OK", true, 2, "fine OK", "ERRORfine OK", ""},
    {"lower-case ok", {"ok\r\n"}, "OK", true, 1, "ok", "ok", "\r\n"},
    {"lower-case error", {"error"}, "OK", false, 3, "error", "errorerrorerror", ""},
    {"NUL echoed, not kept", {"O\0K"s}, "OK", true, 1, "OK", "O\0K"s, ""},
    {"echo of the command is searched too",
     {"AT\r\r\nOK"},
     "AT\r",
     true,
     1,
     "AT\r",
     "AT\r",
     "\r\nOK"},
    {"mode-switch acknowledgement",
     {"\x01\x03\x04"},
     "\x01\x03\x04",
     true,
     1,
     "\x01\x03\x04",
     "\x01\x03\x04",
     ""},
    {"acknowledgement after garbage",
     {"xy\x01\x03\x04"},
     "\x01\x03\x04",
     true,
     1,
     "xy\x01\x03\x04",
     "xy\x01\x03\x04",
     ""},
    {"ready byte of AT+WDWL", {"\x15"}, "\x15", true, 1, "\x15", "\x15", ""},
    {"expected text tested before ERROR", {"ERROR"}, "ROR", true, 1, "ERROR", "ERROR", ""},
    {"expected text found before the reply ends", {"ERROR"}, "ERR", true, 1, "ERR", "ERR", "OR"},
    {"expected text in lower case is never found",
     {"ok ERROR"},
     "ok",
     false,
     3,
     "ok ERROR",
     "ok ERRORok ERRORok ERROR",
     ""},
};

class ExchangeScript : public ExchangeTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ExchangeScript, SendsWaitsAndMatches) {
    const ScriptCase& c = GetParam();
    ScriptedModem modem(m_pty);
    modem.On("AT", c.replies);
    modem.Start();
    CommandExchange exchange = MakeExchange();
    std::string reply = "stale";

    EXPECT_EQ(exchange.ExchangeCommand("AT\r", reply, c.expected, kTimeout), c.result);
    EXPECT_EQ(Visible(reply), Visible(c.reply));
    EXPECT_EQ(Visible(DrainPort(c.queued.size())), Visible(c.queued));
    EXPECT_EQ(Visible(m_echoed), Visible(c.echoed));
    EXPECT_EQ(modem.Count("AT"), c.sends);
    EXPECT_EQ(modem.Received(), [&] {
        std::string sent;
        for (int i = 0; i < c.sends; ++i)
            sent += "AT\r";
        return sent;
    }());
}

INSTANTIATE_TEST_SUITE_P(Replies, ExchangeScript, ::testing::ValuesIn(kScriptCases),
                         [](const auto& row) { return CaseName(row.param.name); });

class ExchangeManualClock : public ExchangeTest {
protected:
    ExchangeManualClock() : ExchangeTest(0) {}
};

TEST_F(ExchangeManualClock, SilentDeviceGetsThreeAttemptsOfOneTimeOutEach) {
    ScriptedModem modem(m_pty);
    modem.Start();
    CommandExchange exchange = MakeExchange();
    std::string reply;
    const auto start = m_clock.now();

    EXPECT_FALSE(exchange.ExchangeCommand("\x01\x50\x04", reply, "\x01\x03\x04", kTimeout));
    EXPECT_EQ(m_clock.now() - start, 3 * kTimeout);
    EXPECT_TRUE(reply.empty());
    ASSERT_TRUE(modem.WaitForCommands(3, 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(modem.Count("\x01\x50\x04"), 3);
    EXPECT_EQ(modem.Commands().size(), 3u);
}

TEST_F(ExchangeManualClock, ZeroTimeOutReadsNothing) {
    CommandExchange exchange = MakeExchange();
    std::string reply = "stale";
    EXPECT_FALSE(exchange.WaitForReply(reply, "OK", 0ms));
    EXPECT_TRUE(reply.empty());
}

TEST_F(ExchangeManualClock, HangUpEndsTheAttemptAndTheNextSendThrows) {
    CommandExchange exchange = MakeExchange();
    m_pty.CloseMaster();
    const auto realDeadline = std::chrono::steady_clock::now() + 2s;
    while (!m_port.ValidDispatcher().LineFailed() &&
           std::chrono::steady_clock::now() < realDeadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(m_port.ValidDispatcher().LineFailed());

    std::string reply;
    const auto start = m_clock.now();
    EXPECT_FALSE(exchange.WaitForReply(reply, "OK", kTimeout));
    EXPECT_LT(m_clock.now() - start, kTimeout) << "ended by the failure, not by the time-out";
    EXPECT_ANY_THROW(exchange.ExchangeCommand("AT\r", reply, "OK", kTimeout));
}

TEST_F(ExchangeTest, SilenceAfterSomeBytesKeepsWhatArrived) {
    ScriptedModem modem(m_pty);
    modem.On("AT", {"abc", "def", "ghi"});
    modem.Start();
    CommandExchange exchange = MakeExchange();
    std::string reply;
    EXPECT_FALSE(exchange.ExchangeCommand("AT\r", reply, "OK", kTimeout));
    EXPECT_EQ(reply, "ghi");
    EXPECT_EQ(m_echoed, "abcdefghi");
    EXPECT_EQ(modem.Count("AT"), 3);
}

TEST_F(ExchangeTest, AnEchoThatFailsEndsTheAttempt) {
    ScriptedModem modem(m_pty);
    modem.On("AT", {"OK"});
    modem.Start();
    int shown = 0;
    CommandExchange exchange(m_port, m_clock, [&](std::uint8_t) {
        ++shown;
        throw std::runtime_error("view gone");
    });
    std::string reply;
    EXPECT_FALSE(exchange.ExchangeCommand("AT\r", reply, "OK", kTimeout));
    EXPECT_GE(shown, 3);
    // the last attempts end on bytes already queued, maybe before the device read the send
    ASSERT_TRUE(modem.WaitForCommands(3, 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(modem.Count("AT"), 3);
}

// A device that keeps talking in gaps shorter than the time-out: each byte, NUL or not,
// restarts the time-out, so the attempt outlives several time-outs and still succeeds.
class ExchangeGaps : public ExchangeTest, public ::testing::WithParamInterface<char> {
protected:
    ExchangeGaps() : ExchangeTest(10) {} // 8000 ms = 800 ms real; the gaps are 150 ms real
};

TEST_P(ExchangeGaps, EveryByteRestartsTheTimeOut) {
    const char filler = GetParam();
    constexpr int kGaps = 8; // 8 x 150 ms real = 12000 ms on the test clock
    PeerThread peer([&](const std::atomic<bool>& stop) {
        if (m_pty.ReadUntil("AT\r", 5s).empty())
            return;
        for (int i = 0; i < kGaps && !stop; ++i) {
            std::this_thread::sleep_for(150ms);
            m_pty.Write(std::string(1, filler));
        }
        m_pty.Write("OK");
    });
    CommandExchange exchange = MakeExchange();
    std::string reply;
    const auto start = m_clock.now();
    EXPECT_TRUE(exchange.ExchangeCommand("AT\r", reply, "OK", kTimeout));
    EXPECT_GT(m_clock.now() - start, kTimeout);
    EXPECT_EQ(Visible(m_echoed), Visible(std::string(kGaps, filler) + "OK"));
    EXPECT_EQ(Visible(reply), Visible(filler == '\0' ? "OK" : std::string(kGaps, filler) + "OK"));
}

INSTANTIATE_TEST_SUITE_P(Filler, ExchangeGaps, ::testing::Values('x', '\0'),
                         [](const auto& row) { return row.param ? "Text" : "Nul"; });

// Counts the sends of "AT\r" that reach the device side.
int CountSends(const std::string& received) {
    int sends = 0;
    for (std::size_t at = received.find("AT\r"); at != std::string::npos;
         at = received.find("AT\r", at + 1))
        ++sends;
    return sends;
}

TEST_F(ExchangeTest, EndlessSenderIsCutAfterTheByteLimit) {
    std::string received;
    {
        PeerThread peer([&](const std::atomic<bool>& stop) {
            const std::string chunk(256, 'x');
            while (!stop) {
                pollfd p{m_pty.MasterFd(), POLLIN | POLLOUT, 0};
                if (::poll(&p, 1, 5) <= 0)
                    continue;
                if (p.revents & POLLIN) {
                    char buffer[256];
                    ssize_t n = ::read(m_pty.MasterFd(), buffer, sizeof buffer);
                    if (n > 0)
                        received.append(buffer, static_cast<std::size_t>(n));
                }
                if (p.revents & POLLOUT)
                    (void)!::write(m_pty.MasterFd(), chunk.data(), chunk.size());
            }
        });
        CommandExchange exchange = MakeExchange();
        std::string reply;
        const auto start = m_clock.now();
        EXPECT_FALSE(exchange.ExchangeCommand("AT\r", reply, "OK", kTimeout));
        EXPECT_EQ(reply, std::string(CommandExchange::kAttemptByteLimit, 'x'));
        // every attempt ended on its byte limit, long before its time limit; before each
        // send, what was waiting was read out, at most as much again
        EXPECT_GE(m_echoed.size(), 3 * CommandExchange::kAttemptByteLimit);
        EXPECT_LE(m_echoed.size(), 6 * CommandExchange::kAttemptByteLimit);
        EXPECT_LT(m_clock.now() - start, CommandExchange::kAttemptTimeFactor * kTimeout);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(CountSends(received), 3);
}

// NULs are never kept, so only the time limit ends an attempt on a device that drips them
// forever in gaps shorter than the time-out.
class ExchangeDrip : public ExchangeTest {
protected:
    ExchangeDrip() : ExchangeTest(40) {} // 8000 ms = 200 ms real; a NUL every 20 ms real
};

TEST_F(ExchangeDrip, EndlessNulDripIsCutAfterTheTimeLimit) {
    std::string received;
    {
        PeerThread peer([&](const std::atomic<bool>& stop) {
            while (!stop) {
                std::this_thread::sleep_for(20ms);
                char buffer[256];
                ssize_t n = ::read(m_pty.MasterFd(), buffer, sizeof buffer);
                if (n > 0)
                    received.append(buffer, static_cast<std::size_t>(n));
                m_pty.Write(std::string(1, '\0'));
            }
        });
        CommandExchange exchange = MakeExchange();
        std::string reply;
        const auto start = m_clock.now();
        EXPECT_FALSE(exchange.ExchangeCommand("AT\r", reply, "OK", kTimeout));
        const auto elapsed = m_clock.now() - start;
        EXPECT_TRUE(reply.empty());
        EXPECT_GE(elapsed, 3 * CommandExchange::kAttemptTimeFactor * kTimeout - 3 * 50ms);
        EXPECT_LT(elapsed, 3 * CommandExchange::kAttemptTimeFactor * kTimeout + 4 * kTimeout);
        EXPECT_GT(m_echoed.size(), 10u);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(CountSends(received), 3);
}

// Waiting for a device that restarts: "AT" again and again until it answers, on a clock that
// runs at the pace of real time so that the scripted device's answers keep up with the probes.
class ExchangeRestart : public ExchangeTest {
protected:
    ExchangeRestart() : ExchangeTest(1) {}
    // Long beside any pause of a busy machine, so no probe goes out early.
    static constexpr std::chrono::milliseconds kProbeWait = 1000ms;
};

TEST_F(ExchangeRestart, ProbingStopsAtTheFirstAnswer) {
    ScriptedModem modem(m_pty);
    modem.On("AT", {"", "", "AT\r\r\nOK\r\n"}); // deaf for two probes, then back
    modem.Start();
    CommandExchange exchange = MakeExchange();
    std::vector<std::string> traced;
    exchange.SetTrace(
        [&](std::string_view command, const std::string&, bool) { traced.emplace_back(command); });
    EXPECT_EQ(exchange.AwaitDevice("AT\r", "OK", kProbeWait, 24s),
              CommandExchange::Readiness::Answered);
    std::this_thread::sleep_for(kProbeWait);
    EXPECT_EQ(Visible(modem.Received()), Visible("AT\rAT\rAT\r"));
    EXPECT_EQ(traced, std::vector<std::string>(3, "AT\r"));
    EXPECT_EQ(Visible(m_echoed.substr(0, 7)), Visible("AT\r\r\nOK"))
        << "the technician sees the answer";
}

TEST_F(ExchangeRestart, ALineOfItsOwnEndsTheWait) {
    // The modem announces the end of its restart after the first probe, which it did not hear.
    PeerThread peer([&](const std::atomic<bool>&) {
        if (m_pty.ReadUntil("AT\r", 5s).empty())
            return;
        m_pty.Write("\r\n+WIND: 3\r\n");
    });
    CommandExchange exchange = MakeExchange();
    EXPECT_EQ(exchange.AwaitDevice("AT\r", "OK", kProbeWait, 24s),
              CommandExchange::Readiness::Announced);
    EXPECT_EQ(Visible(m_pty.Drain(100ms)), "") << "no probe after the announcement";
}

// A device that never comes back: probes until the limit and no longer, on the manual clock.
class ExchangeSilentRestart : public ExchangeTest {
protected:
    ExchangeSilentRestart() : ExchangeTest(0) {}
};

TEST_F(ExchangeSilentRestart, ADeviceThatNeverComesBackEndsTheWaitAtTheLimit) {
    CommandExchange exchange = MakeExchange();
    const auto start = m_clock.now();
    EXPECT_EQ(exchange.AwaitDevice("AT\r", "OK", 200ms, 24s), CommandExchange::Readiness::Silent);
    EXPECT_GE(m_clock.now() - start, 24s);
    EXPECT_LT(m_clock.now() - start, 24s + 200ms);
    const std::string sent = m_pty.Drain(100ms);
    EXPECT_EQ(sent.size() % 3, 0u);
    EXPECT_GE(sent.size() / 3, 24000u / 200 - 1); // one probe every probe wait
}

// Whose answer it is: what a device sends around one command on a line where answers come
// late. Each chunk of `after` goes out 30 ms (real time) after the one before, once the
// command has arrived.
struct LateCase {
    const char* name;
    std::string waiting;            // in the port's input before the command goes out
    std::vector<std::string> after; // the device's bytes once it has the command
    bool result;
    std::string reply; // what the exchange kept as the command's reply
    std::string stray; // what it told apart as belonging to no command it sent
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

const LateCase kLateCases[] = {
    {"a late OK comes before the command's own ERROR",
     "",
     {"AT\r\r\nOK\r\n", "AT+WOPEN=1\r\r\nERROR\r\n"},
     false,
     "AT+WOPEN=1\r\r\nERROR",
     "AT\r\r\nOK\r\n"},
    {"a late ERROR comes before the command's own OK",
     "",
     {"AT+WOPEN=3\r\r\nERROR\r\n", "AT+WOPEN=1\r\r\nOK\r\n"},
     true,
     "AT+WOPEN=1\r\r\nOK",
     "AT+WOPEN=3\r\r\nERROR\r\n"},
    {"an answer already waiting before the send",
     "AT\r\r\nOK\r\n",
     {"AT+WOPEN=1\r\r\nERROR\r\n"},
     false,
     "AT+WOPEN=1\r\r\nERROR",
     "AT\r\r\nOK\r\n"},
    {"one probe answered twice",
     "",
     {"AT\r\r\nOK\r\n", "AT\r\r\nOK\r\n", "AT+WOPEN=1\r\r\nERROR\r\n"},
     false,
     "AT+WOPEN=1\r\r\nERROR",
     "AT\r\r\nOK\r\nAT\r\r\nOK\r\n"},
    {"the answer split around its echo",
     "",
     {"AT+WOP", "EN=1\r", "\r\nO", "K\r\n"},
     true,
     "AT+WOPEN=1\r\r\nOK",
     ""},
    {"a late acknowledgement ahead of its own echo",
     "",
     {"\x06", "AT+WOPEN=1\r\r\nOK\r\n"},
     true,
     "AT+WOPEN=1\r\r\nOK",
     "\x06"},
    {"noise before its own echo",
     "",
     {"xx\r\nAT+WOPEN=1\r\r\nOK\r\n"},
     true,
     "AT+WOPEN=1\r\r\nOK",
     "xx\r\n"},
    {"a modem without echo", "", {"\r\nOK\r\n"}, true, "\r\nOK", ""},
};

class ExchangeLate : public ExchangeTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(ExchangeLate, OnlyTheCommandsOwnAnswerCounts) {
    const LateCase& c = GetParam();
    if (!c.waiting.empty()) {
        m_pty.Write(c.waiting);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!m_port.CharReady() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms); // the rest of it too
    }
    PeerThread peer([&](const std::atomic<bool>& stop) {
        if (m_pty.ReadUntil("AT+WOPEN=1\r", 5s).empty())
            return;
        for (const std::string& chunk : c.after) {
            if (stop)
                return;
            std::this_thread::sleep_for(30ms);
            m_pty.Write(chunk);
        }
    });
    CommandExchange exchange = MakeExchange();
    std::string stray;
    exchange.SetStrayTrace([&](const std::string& bytes) { stray += bytes; });
    std::string reply;
    EXPECT_EQ(exchange.ExchangeCommand("AT+WOPEN=1\r", reply, "OK", kTimeout, 1), c.result);
    EXPECT_EQ(Visible(reply), Visible(c.reply));
    EXPECT_EQ(Visible(stray), Visible(c.stray));
}

INSTANTIATE_TEST_SUITE_P(Replies, ExchangeLate, ::testing::ValuesIn(kLateCases),
                         [](const auto& row) { return CaseName(row.param.name); });

// A modem across a slow line, restarting: the simulator delays every byte each way. The
// exchange measures the round trip from its own commands, and paces the probes after the
// restart by it, so when the next command goes out no probe can still be answered, and every
// command is traced with its own answer.
class ExchangeSlowLine : public ::testing::TestWithParam<int> {};

TEST_P(ExchangeSlowLine, EveryCommandReadsItsOwnAnswerAfterARestart) {
    if (!std::filesystem::exists(NVX_SIM_PATH))
        GTEST_SKIP() << "the device simulator was not built";
    const int delay = GetParam();
    SimProcess sim({"--delay", std::to_string(delay), "--reset-ms", "500"});
    TempDir dir;
    TScComPort port;
    OpenMappedPort(port, dir, sim.DevicePath());
    CommandExchange exchange(port, systemClock(), nullptr);
    std::vector<std::pair<std::string, std::string>> traced;
    exchange.SetTrace([&](std::string_view command, const std::string& reply, bool) {
        traced.emplace_back(std::string(command), reply);
    });
    std::string stray;
    exchange.SetStrayTrace([&](const std::string& bytes) { stray += bytes; });

    std::string reply;
    ASSERT_TRUE(exchange.ExchangeCommand("\x01\x50\x04", reply, "\x01\x03\x04", kTimeout));
    ASSERT_TRUE(exchange.ExchangeCommand("ATE1\r", reply, "OK", kTimeout));
    EXPECT_GE(exchange.RoundTrip(), std::chrono::milliseconds(2 * delay));
    ASSERT_TRUE(exchange.ExchangeCommand("AT+CFUN=1\r", reply, "OK", kTimeout));
    ASSERT_EQ(exchange.AwaitDevice("AT\r", "OK", 100ms, 24s), CommandExchange::Readiness::Answered);
    for (const char* command : {"AT+WOPEN=0\r", "ATE1;I3\r", "AT+WOPEN=1\r"})
        ASSERT_TRUE(exchange.ExchangeCommand(command, reply, "OK", kTimeout)) << command;

    EXPECT_EQ(Visible(stray), "") << "no probe was still on its way";
    for (const auto& [command, answer] : traced) {
        if (answer.find("OK") == std::string::npos)
            continue; // a probe the restarting modem did not hear
        EXPECT_EQ(Visible(answer.substr(0, command.size())), Visible(command))
            << "answered with its own echo first";
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, ExchangeSlowLine, ::testing::Values(0, 60, 250),
                         [](const auto& row) { return std::to_string(row.param) + "ms"; });

} // namespace
