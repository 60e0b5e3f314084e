// Handing a device back while its modem's XMODEM receiver still waits: the lone 0x1A must
// reach the device, not the receiver, whatever the receiver was doing and however long it
// waits for the rest of a block.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "errors/commerrors.h"
#include "profile/comportmap.h"
#include "serial/clock.h"
#include "serial/comport.h"
#include "session/handback.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "upgrade/devicereturn.h"

namespace {

using namespace std::chrono_literals;

const std::string kModeSwitch{"\x01\x50\x04", 3};
const std::string kModeAck{"\x01\x03\x04", 3};

// Reads from the port until `wanted` has come in; false after `timeout`.
bool WaitForBytes(TScComPort& port, const std::string& wanted, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        while (port.CharReady())
            got.push_back(static_cast<char>(port.GetChar()));
        if (got.find(wanted) != std::string::npos)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::unique_ptr<TScComPort> OpenOn(const TempDir& dir, const std::string& device) {
    dir.WriteFile("nvx310-upgrader.ini", "COM9=" + device + "\r\n");
    auto port = std::make_unique<TScComPort>();
    port->SetDeviceResolver(SettingsFileResolver(dir.File("nvx310-upgrader.ini")));
    port->SetComNumber(9);
    port->SetBaud(19200);
    port->SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    port->Open();
    return port;
}

// Where the sender left the modem's receiver.
struct LeftCase {
    const char* name;
    int byteWaitMs;        // the receiver's wait for the next byte of a block
    std::size_t blockPart; // bytes of a 1024-byte block sent before the sender went; 0: none
};

class ReturnToOwnMode : public ::testing::TestWithParam<LeftCase> {};

TEST_P(ReturnToOwnMode, TheZeroByteReachesTheDeviceNotTheReceiver) {
    const LeftCase& left = GetParam();
    SimProcess sim({"--baud", "19200", "--byte-wait-ms", std::to_string(left.byteWaitMs)});
    TempDir dir;
    auto port = OpenOn(dir, sim.DevicePath());

    port->PutString(kModeSwitch);
    ASSERT_TRUE(WaitForBytes(*port, kModeAck, 5s));
    port->PutString("AT+WDWL\r");
    ASSERT_TRUE(WaitForBytes(*port, "\x15", 5s));
    if (left.blockPart > 0) {
        ASSERT_TRUE(WaitForBytes(*port, "C", 5s)); // the receiver asks for the first block
        std::string block{"\x02\x01\xFE", 3};
        block += std::string(left.blockPart, 'f');
        port->PutString(block);
    }
    // The sender is gone; the line is handed back as every early end does.
    HandBackJob job;
    job.port = std::move(port);
    job.returnDevice = true;
    job.receiverMayListen = true;
    HandBackDevice(std::move(job));
    ASSERT_TRUE(WaitForHandBacks(kHandBackExitLimit));

    ASSERT_TRUE(sim.WaitForRecord("RETURN", 5s)) << "the device never took the 0x1A";
    const auto lines = sim.RecordLines();
    const auto cancelled = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("CANCELLED 1", 0) == 0;
    });
    const auto returned = std::find(lines.begin(), lines.end(), "RETURN");
    ASSERT_NE(cancelled, lines.end()) << "the receiver never gave up";
    EXPECT_LT(cancelled, returned);
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("FILE", 0) == 0;
    })) << "a file was taken from what the hand-back sent";
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReturnToOwnMode,
                         ::testing::Values(LeftCase{"AfterTheCommand", 1000, 0},
                                           LeftCase{"InABlockWithOneSecondByteWait", 1000, 400},
                                           LeftCase{"InABlockWithFiveSecondsByteWait", 5000, 400},
                                           LeftCase{"OneByteShortOfABlock", 5000, 1025}),
                         [](const auto& row) { return std::string(row.param.name); });

// A device whose receiver was not started hears nothing but the 0x1A after the quiet.
TEST(ReturnToOwnModeWithoutReceiver, SendsOnlyTheZeroByte) {
    SimProcess sim({"--baud", "19200"});
    TempDir dir;
    auto port = OpenOn(dir, sim.DevicePath());
    port->PutString(kModeSwitch);
    ASSERT_TRUE(WaitForBytes(*port, kModeAck, 5s));
    ReturnDeviceToOwnMode(*port, systemClock(), false);
    ASSERT_TRUE(sim.WaitForRecord("RETURN", 5s));
    for (const std::string& line : sim.RecordLines())
        EXPECT_TRUE(line.rfind("MODE", 0) == 0 || line == "RETURN") << line;
}

// A device that never stops talking: every sleep of the return moves the clock and lets one
// more byte arrive (and waits, in real time, until the port has it), so no quiet wait ever
// ends early.
class TalkingDeviceClock final : public Clock {
public:
    TalkingDeviceClock(PtyPair& pty, TScComPort& port) : m_pty(pty), m_port(port) {}
    std::chrono::milliseconds now() const override { return m_now; }
    void sleepFor(std::chrono::milliseconds duration) override {
        m_now += duration;
        m_pty.Write("x");
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (m_port.InBuffUsed() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }

private:
    PtyPair& m_pty;
    TScComPort& m_port;
    std::chrono::milliseconds m_now{0};
};

// The return's bound holds however bad the line: output that never leaves (nobody reads the
// other end) and a device that keeps talking, at the line's own speed.
TEST(ReturnToOwnModeBound, HoldsOnALineThatNeverMovesAndNeverQuietens) {
    for (const int baud : {19200, 9600, 2400}) {
        for (const bool receiver : {false, true}) {
            SCOPED_TRACE("baud " + std::to_string(baud) + (receiver ? ", receiver" : ""));
            PtyPair pty;
            TempDir dir;
            auto port = OpenOn(dir, pty.SlavePath());
            port->SetBaud(baud);
            // Fill every buffer between us and the device: what is queued now never leaves.
            const std::string chunk(256, 'q');
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (port->OutBuffFree() >= chunk.size() && std::chrono::steady_clock::now() < until) {
                try {
                    port->PutString(chunk);
                } catch (const ECommException&) {
                    break; // full
                }
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_GT(port->OutBuffUsed(), 0u);
            TalkingDeviceClock clock(pty, *port);
            ReturnDeviceToOwnMode(*port, clock, receiver);
            EXPECT_LE(clock.now(), LongestDeviceReturn(baud, receiver));
            // Most of the bound is spent: the line really was this bad.
            EXPECT_GE(clock.now(), LongestDeviceReturn(baud, receiver) / 2);
        }
    }
}

} // namespace
