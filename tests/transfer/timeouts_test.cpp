// The transmitter's waits, run on a hand-moved clock: no test here waits out a protocol
// time-out in real time.

#include <atomic>
#include <gtest/gtest.h>

#include "receiverscript.h"
#include "transfer/xmodem.h"
#include "transferrig.h"

namespace {

class Timeouts : public ::testing::Test {
protected:
    // Moves the port's clock by `ticks` (of 55 ms); the dispatcher notices within its
    // 50 ms poll.
    void Advance(std::int32_t ticks) { m_clock.advance(std::chrono::milliseconds(ticks * 55)); }
    bool WaitState(std::uint8_t state) {
        return m_rig.SpinUntil([&] { return m_rig.protocol.ProtocolData().XmodemState == state; }, 10s);
    }
    // Whether the status timer runs again, as it does once the worker has finished its
    // report; an expired timer answers 0 until it is re-armed.
    bool WaitStatusTimerArmed() {
        const int handle = m_rig.protocol.ProtocolData().StatusTimer;
        return m_rig.SpinUntil(
            [&] { return m_rig.port.ValidDispatcher().TimerTicksRemaining(handle) > 0; }, 30s);
    }
    // The next frame on the line, read while this thread keeps delivering the engine's
    // notifications.
    std::optional<Frame> NextFrame(ScriptedReceiver& receiver) {
        std::optional<Frame> frame;
        std::atomic<bool> done{false};
        ReceiverThread reader([&] {
            frame = receiver.Next(true, 10s);
            done = true;
        });
        m_rig.SpinUntil([&] { return done.load(); }, 15s);
        reader.Join();
        return frame;
    }
    void Start(const std::string& bytes) {
        m_rig.port.Open();
        m_rig.Send(m_rig.AddFile("fw.dwl", bytes));
        ASSERT_TRUE(m_rig.protocol.InProgress());
    }

    ManualClock m_clock;
    TransferRig m_rig{m_clock};
};

struct HandshakeCase {
    const char* Name;
    int Timeouts;
    int StrayBytes;
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.Name; }

class HandshakeAttempts : public Timeouts, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeAttempts, TwelveWaitsOrStrayBytesEndWithFatalTimeout) {
    const HandshakeCase& c = GetParam();
    Start(Pattern(100));
    int events = 0;
    const auto next = [&](bool stray) {
        ASSERT_TRUE(m_rig.finishes.empty()) << "finished early, after " << events;
        if (stray)
            m_rig.pty.Write("x");
        else
            Advance(92); // one tick past the 91-tick wait
        ++events;
        if (events < 12) {
            // Every attempt after the first is counted as an error.
            ASSERT_TRUE(m_rig.SpinUntil([&] { return m_rig.protocol.TotalErrors() == static_cast<unsigned>(events); },
                                        10s))
                << "attempt " << events + 1;
        }
    };
    for (int i = 0; i < c.StrayBytes; ++i)
        next(true);
    for (int i = 0; i < c.Timeouts; ++i)
        next(false);
    ASSERT_TRUE(m_rig.WaitFinish(10s));
    EXPECT_EQ(m_rig.FinishCode(), ecTimeout);
    EXPECT_EQ(m_rig.errors, std::vector<int>{ecTimeout});
    EXPECT_EQ(m_rig.pty.Drain(100ms), "") << "nothing is sent before a handshake";
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeAttempts,
                         ::testing::Values(HandshakeCase{"NoHandshake", 12, 0},
                                           HandshakeCase{"StrayBytes", 0, 12},
                                           HandshakeCase{"Mixed", 6, 6}),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST_F(Timeouts, ASilentReceiverGetsTheBlockAgainWithoutErrorsUntilCancelled) {
    Start(Pattern(3000));
    ScriptedReceiver receiver(m_rig.pty);
    receiver.Put('C');
    for (int copy = 0; copy < 3; ++copy) {
        const std::optional<Frame> frame = NextFrame(receiver);
        ASSERT_TRUE(frame) << "copy " << copy;
        EXPECT_EQ(frame->Number, 1);
        // Once the copy has left the output buffer, the reply wait of 91 ticks starts.
        ASSERT_TRUE(WaitState(txReplyPending));
        Advance(92);
    }
    EXPECT_EQ(m_rig.protocol.TotalErrors(), 0u);
    m_rig.protocol.CancelProtocol();
    ASSERT_TRUE(m_rig.WaitFinish());
    EXPECT_EQ(m_rig.FinishCode(), ecCancelRequested);
}

struct SilenceCase {
    const char* Name;
    int NakAfterCopy; // the receiver answers this copy with NAK (0: never)
    int Copies;       // copies of block 1 before the cancel
    int GiveUpAt;     // ticks moved when the transfer ends
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.Name; }

class Silence : public Timeouts, public ::testing::WithParamInterface<SilenceCase> {};

// Copies go out every 91 ticks of silence; after 1092 ticks without any answer to the
// block the receiver is given up. An answer starts the count again.
TEST_P(Silence, ABlockUnansweredForTransmitTimeoutEndsWithFatalTimeout) {
    const SilenceCase& c = GetParam();
    Start(Pattern(3000));
    ScriptedReceiver receiver(m_rig.pty);
    receiver.Put('C');
    int copies = 0;
    int moved = 0;
    std::optional<Frame> frame;
    for (int step = 0; step < 40; ++step) {
        frame = NextFrame(receiver);
        ASSERT_TRUE(frame) << "after " << copies << " copies, " << moved << " ticks";
        if (frame->Start == cCan)
            break;
        ASSERT_EQ(frame->Start, cStx);
        EXPECT_EQ(frame->Number, 1);
        ++copies;
        ASSERT_TRUE(WaitState(txReplyPending));
        if (copies == c.NakAfterCopy) {
            receiver.Put(cNak);
            continue;
        }
        Advance(92);
        moved += 92;
    }
    ASSERT_TRUE(frame && frame->Start == cCan) << "no cancel sequence";
    EXPECT_EQ(frame->Data, "\x18\x18\x08\x08\x08");
    EXPECT_EQ(copies, c.Copies);
    EXPECT_EQ(moved, c.GiveUpAt);
    ASSERT_TRUE(m_rig.WaitFinish(10s));
    EXPECT_EQ(m_rig.FinishCode(), ecTimeout);
    EXPECT_EQ(m_rig.errors, std::vector<int>{ecTimeout});
    EXPECT_EQ(m_rig.protocol.TotalErrors(), c.NakAfterCopy ? 1u : 0u) << "silence counts no error";
}

INSTANTIATE_TEST_SUITE_P(Cases, Silence,
                         ::testing::Values(
                             // Copies at 0, 92, ... 1012; the last wait is cut to 80 ticks.
                             SilenceCase{"NeverAnswered", 0, 12, 1104},
                             // The NAK at 460 gets a copy at once and 1092 ticks again.
                             SilenceCase{"NakInBetween", 6, 18, 1564}),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST_F(Timeouts, AnEotUnansweredForTransmitTimeoutEndsWithFatalTimeout) {
    Start("");
    ScriptedReceiver receiver(m_rig.pty);
    receiver.Put('C');
    const std::optional<Frame> eot = NextFrame(receiver);
    ASSERT_TRUE(eot);
    ASSERT_EQ(eot->Start, cEot) << "an empty file sends EOT first";
    ASSERT_TRUE(WaitState(txEotReply));
    Advance(1091);
    EXPECT_EQ(m_rig.pty.Drain(300ms), "") << "no second EOT within the first wait";
    EXPECT_TRUE(m_rig.finishes.empty());
    Advance(2);
    ASSERT_TRUE(m_rig.WaitFinish(10s));
    EXPECT_EQ(m_rig.FinishCode(), ecTimeout);
    EXPECT_EQ(m_rig.errors, std::vector<int>{ecTimeout});
    EXPECT_EQ(m_rig.pty.Read(6, 5s), xpCancelSequence());
}

TEST_F(Timeouts, ElapsedTicksFollowThePortsClock) {
    Start(Pattern(3000));
    ScriptedReceiver receiver(m_rig.pty);
    receiver.Put('C');
    ASSERT_TRUE(NextFrame(receiver));
    ASSERT_TRUE(WaitState(txReplyPending));
    Advance(20); // past the status interval, short of the reply wait
    ASSERT_TRUE(m_rig.SpinUntil([&] { return m_rig.protocol.ElapsedTicks() >= 20; }, 5s));
    EXPECT_LE(m_rig.protocol.ElapsedTicks(), 21u);
    m_rig.protocol.CancelProtocol();
    ASSERT_TRUE(m_rig.WaitFinish());
}

TEST_F(Timeouts, StatusReportsComeOncePerStatusInterval) {
    Start(Pattern(3000));
    ScriptedReceiver receiver(m_rig.pty);
    receiver.Put('C');
    ASSERT_TRUE(NextFrame(receiver));
    ASSERT_TRUE(WaitState(txReplyPending));
    m_rig.SpinUntil([] { return false; }, 300ms);
    const std::size_t before = m_rig.statusOptions.size();
    m_rig.SpinUntil([] { return false; }, 300ms);
    EXPECT_EQ(m_rig.statusOptions.size(), before) << "no report while the clock stands";
    // Five status intervals, short of the 91-tick reply wait: five reports. The worker
    // re-arms the status timer only after its report has reached this thread, so each
    // step waits for that before it moves the clock on.
    for (std::size_t i = 1; i <= 5; ++i) {
        Advance(11);
        ASSERT_TRUE(m_rig.SpinUntil([&] { return m_rig.statusOptions.size() >= before + i; }, 30s)) << i;
        ASSERT_TRUE(WaitStatusTimerArmed()) << i;
        EXPECT_EQ(m_rig.statusOptions.size(), before + i);
    }
    m_rig.SpinUntil([] { return false; }, 300ms);
    EXPECT_EQ(m_rig.statusOptions.size(), before + 5);
    m_rig.protocol.CancelProtocol();
    ASSERT_TRUE(m_rig.WaitFinish());
}

TEST_F(Timeouts, NoRoomInTheOutputBufferEndsWithFatalTimeout) {
    // A streaming receiver that never reads: the line backs up until a framed block no
    // longer fits.
    Start(Pattern(2 << 20));
    m_rig.pty.Write("G");
    ASSERT_TRUE(WaitState(txWaitFreeSpace));
    Advance(1000);
    m_rig.SpinUntil([] { return false; }, 300ms);
    EXPECT_TRUE(m_rig.finishes.empty()) << "the wait is TransmitTimeout, 1092 ticks";
    // The pseudo-terminal may still take a little more now and then, which starts the
    // wait again; it cannot take the whole file.
    for (int i = 0; i < 100 && m_rig.finishes.empty(); ++i) {
        Advance(100);
        m_rig.SpinUntil([&] { return !m_rig.finishes.empty(); }, 300ms);
    }
    ASSERT_TRUE(m_rig.WaitFinish(10s));
    EXPECT_EQ(m_rig.FinishCode(), ecTimeout);
    EXPECT_EQ(m_rig.errors, std::vector<int>{ecTimeout});
}

} // namespace
