// Events of the dispatcher: data notices, timer and status triggers with a hand-moved clock,
// handler registration, the port list, the dispatch log.

#include <algorithm>
#include <atomic>
#include <thread>

#include "portfixture.h"
#include "serial/ticks.h"
#include "errors/commerrors.h"

using namespace std::chrono_literals;

namespace {

// One engine tick on the hand-moved clock; advancing by multiples of it moves the timers by whole
// ticks.
constexpr auto Tick = 55ms;
// Long enough for the worker to have looked at its timers several times (it does so at
// least every 50 ms while one is armed).
constexpr auto Settle = 200ms;

class TriggerTest : public PortFixture {
protected:
    void SetUp() override { OpenWithRecorder(); }
    TScBaseDispatcher& D() { return m_port.ValidDispatcher(); }
    // Expected event context: the dispatcher's handle in the high 16 bits, with tests OR-ing in
    // the event's low-half value; handle 3 gives 0x00030000.
    std::uint32_t Ctx() { return static_cast<std::uint32_t>(D().Handle()) << 16; }
};

TEST_F(TriggerTest, DataAvailableCarriesTheWaitingCountAndTheHandle) {
    m_pty.Write("abc");
    // The trigger value of a data notice is the count of bytes waiting, so the last notice must
    // reach 3.
    ASSERT_TRUE(m_recorder.WaitFor([](const auto& ev) {
        return !ev.empty() && ev.back().Event == peDataAvailable && ev.back().Trigger == 3;
    })) << "bytes written together may arrive in pieces, but all three must be counted";
    const RecordedEvent e = m_recorder.Events().back();
    EXPECT_EQ(e.Context, Ctx());
    // The high half of the context leads back to the same dispatcher through the port list, which
    // is how handlers find it.
    EXPECT_EQ(DispatcherByHandle(static_cast<std::uint16_t>(e.Context >> 16)), &D());
}

TEST_F(TriggerTest, ChangeLengthTriggerHoldsNoticesBackUntilEnoughBytesCame) {
    D().ChangeLengthTrigger(5);
    m_pty.Write("123");
    // Polls for up to about two seconds until the three bytes are buffered, so the silence checked
    // next means the notice was held back, not that the bytes were not yet read.
    for (int i = 0; i < 2000 && m_port.InBuffUsed() < 3; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(m_port.InBuffUsed(), 3u);
    std::this_thread::sleep_for(Settle);
    EXPECT_EQ(m_recorder.Events().size(), 0u);
    m_pty.Write("45");
    // The fourth and fifth bytes reach the threshold, and one notice reports all five waiting.
    EXPECT_TRUE(m_recorder.WaitForCount(peDataAvailable, 5, 1));
}

TEST_F(TriggerTest, TimerTriggerFiresOncePerArming) {
    const int timer = m_port.AddTimerTrigger();
    ASSERT_GT(timer, 0);
    // Arms a 10-tick timer; the remaining count drops by one per 55 ms of the hand-moved clock, so
    // 10 - 4 = 6 below.
    m_port.SetTimerTrigger(timer, 10, true);
    EXPECT_EQ(D().TimerTicksRemaining(timer), 10);
    m_clock.advance(4 * Tick);
    EXPECT_EQ(D().TimerTicksRemaining(timer), 6);
    // After 10 ticks, elapsed equals the duration, which does not yet count as expired.
    m_clock.advance(6 * Tick);
    std::this_thread::sleep_for(Settle);
    EXPECT_EQ(m_recorder.Count(peTimerExpired, timer), 0) << "fires only once the expiry tick has passed";

    // The eleventh tick takes elapsed past the duration, and the worker fires on that.
    m_clock.advance(Tick);
    ASSERT_TRUE(m_recorder.WaitForCount(peTimerExpired, static_cast<std::uint32_t>(timer), 1));
    // A hundred more ticks bring no second event, because firing disarms the timer.
    m_clock.advance(100 * Tick);
    std::this_thread::sleep_for(Settle);
    EXPECT_EQ(m_recorder.Count(peTimerExpired, timer), 1) << "one-shot";
    EXPECT_EQ(D().TimerTicksRemaining(timer), 0);

    // Arming with 0 ticks keeps the previous duration.
    m_port.SetTimerTrigger(timer, 0, true);
    EXPECT_EQ(D().TimerTicksRemaining(timer), 10);
    // Eleven ticks again, since expiry needs elapsed above the ten-tick duration.
    m_clock.advance(11 * Tick);
    ASSERT_TRUE(m_recorder.WaitForCount(peTimerExpired, static_cast<std::uint32_t>(timer), 2));
    EXPECT_EQ(m_recorder.Events().back().Context, Ctx());
}

TEST_F(TriggerTest, DisarmedAndRemovedTimersStayQuiet) {
    const int disarmed = m_port.AddTimerTrigger();
    const int removed = m_port.AddTimerTrigger();
    EXPECT_NE(disarmed, removed);
    m_port.SetTimerTrigger(disarmed, 2, true);
    m_port.SetTimerTrigger(disarmed, 2, false);
    m_port.SetTimerTrigger(removed, 2, true);
    m_port.RemoveTrigger(removed);
    // Ten ticks are far past both two-tick durations, so any event here would come from the
    // disarmed or the removed timer.
    m_clock.advance(10 * Tick);
    std::this_thread::sleep_for(Settle);
    EXPECT_TRUE(m_recorder.Events().empty());
}

TEST_F(TriggerTest, TriggerErrors) {
    // A bad handle is reported by returning -5003 rather than by throwing, both for unknown
    // handles and for handles that are not timers.
    EXPECT_EQ(D().TimerTicksRemaining(999), -5003);
    EXPECT_THROW(m_port.RemoveTrigger(999), EBadTriggerHandle);
    EXPECT_THROW(m_port.SetTimerTrigger(999, 1, true), EBadTriggerHandle);
    const int status = m_port.AddStatusTrigger(stOutBuffFree);
    EXPECT_THROW(m_port.SetTimerTrigger(status, 1, true), EBadTriggerHandle) << "not a timer";
    EXPECT_EQ(D().TimerTicksRemaining(status), -5003);
    const int timer = m_port.AddTimerTrigger();
    EXPECT_THROW(m_port.SetStatusTrigger(timer, 1, true), EBadTriggerHandle) << "not a status trigger";

    // Adds timers until the slots run out, keeping every handle handed out so they can be checked
    // below.
    std::vector<int> handles{status, timer};
    try {
        for (;;)
            handles.push_back(m_port.AddTimerTrigger());
    } catch (const ENoMoreTriggers& e) {
        EXPECT_EQ(e.ErrorCode(), -5001);
        EXPECT_STREQ(e.what(), "No more trigger slots");
    }
    // After sorting, adjacent_find finds no equal neighbours only if no handle was handed out
    // twice; a positive smallest handle makes all of them positive.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end()) << "handles are unique";
    EXPECT_GT(handles.front(), 0);
    // A freed slot can be taken again.
    m_port.RemoveTrigger(handles.back());
    EXPECT_GT(m_port.AddTimerTrigger(), 0);
}

TEST_F(TriggerTest, OutputFreeTriggerFiresAtOnceWhenThereIsRoom) {
    const int free = m_port.AddStatusTrigger(stOutBuffFree);
    // Nothing has been written, so the 8192 free bytes already exceed the 1024 asked for, and the
    // trigger fires without waiting.
    m_port.SetStatusTrigger(free, 1024, true);
    ASSERT_TRUE(m_recorder.WaitForCount(peStatusTrigger, static_cast<std::uint32_t>(free), 1));
    EXPECT_EQ(m_recorder.Events().back().Context, Ctx() | 8192u) << "free bytes in the low half";
    std::this_thread::sleep_for(Settle);
    // Firing disarms the status trigger, so no further event follows even though the condition
    // still holds.
    EXPECT_EQ(m_recorder.Count(peStatusTrigger, free), 1) << "inactive until armed again";
}

// The device stops reading: output piles up in the kernel and then in our buffer. The
// free and used triggers must wait for the device, then fire once each as it drains.
TEST_F(TriggerTest, OutputTriggersFireAsTheBlockedOutputDrains) {
    const std::string block(1024, 'x');
    std::size_t queued = 0;
    // Hands over 1024-byte blocks while there is room, until 4096 bytes sit in our buffer. queued
    // counts every byte handed over, including those the kernel took, which is what the reader
    // must drain.
    for (int stalls = 0; stalls < 50 && m_port.OutBuffUsed() < 4096;) {
        if (m_port.OutBuffFree() >= block.size()) {
            m_port.PutBlock(block.data(), block.size());
            queued += block.size();
        } else {
            ++stalls;
            std::this_thread::sleep_for(2ms);
        }
    }
    ASSERT_GE(m_port.OutBuffUsed(), 4096u) << "the pseudo-terminal took everything";
    // With at least 4096 bytes still queued, an 8192-byte block cannot fit and is refused whole.
    EXPECT_THROW(m_port.PutBlock(std::string(8192, 'y').data(), 8192), EOutputBufferTooSmall);

    const int free = m_port.AddStatusTrigger(stOutBuffFree);
    const int used = m_port.AddStatusTrigger(stOutBuffUsed);
    // One trigger wants the whole 8192-byte buffer free and the other wants it empty; both hold
    // only once the device has read everything.
    m_port.SetStatusTrigger(free, 8192, true);
    m_port.SetStatusTrigger(used, 0, true);
    std::this_thread::sleep_for(Settle);
    EXPECT_TRUE(m_recorder.Events().empty()) << "nothing drained yet";

    // Reading from the other end of the pseudo-terminal plays the device taking the output.
    const std::string drained = m_pty.Read(queued, 10s);
    EXPECT_EQ(drained.size(), queued);
    ASSERT_TRUE(m_recorder.WaitForCount(peStatusTrigger, static_cast<std::uint32_t>(used), 1));
    ASSERT_TRUE(m_recorder.WaitForCount(peStatusTrigger, static_cast<std::uint32_t>(free), 1));
    // The low half of each context carries the trigger's current value: 0 bytes used and 8192
    // free.
    for (const RecordedEvent& e : m_recorder.Events()) {
        if (e.Trigger == static_cast<std::uint32_t>(used)) {
            EXPECT_EQ(e.Context, Ctx() | 0u);
        }
        if (e.Trigger == static_cast<std::uint32_t>(free)) {
            EXPECT_EQ(e.Context, Ctx() | 8192u);
        }
    }
    EXPECT_EQ(m_port.OutBuffUsed(), 0u);
    EXPECT_EQ(m_port.OutBuffFree(), 8192u);
}

TEST_F(TriggerTest, ModemTriggerOnADeviceWithoutModemLinesNeverFires) {
    const int carrier = m_port.AddStatusTrigger(stModem);
    m_port.SetStatusTrigger(carrier, 0x80, true);
    std::this_thread::sleep_for(Settle);
    EXPECT_TRUE(m_recorder.Events().empty());
    EXPECT_TRUE(m_port.CheckDCD()) << "a pseudo-terminal has no carrier that could drop";
    EXPECT_THROW(m_port.AddStatusTrigger(2), EGeneral) << "no such kind";
}

// A handler that removes itself: it sees the event it was called for and nothing after.
std::uint32_t selfRemovingHandler(std::uint32_t event, std::uint32_t trigger, std::uint32_t context) {
    // Finds the dispatcher from the high half of the context; if there is none, the event is
    // ignored.
    TScBaseDispatcher* d = DispatcherByHandle(static_cast<std::uint16_t>(context >> 16));
    if (!d)
        return 0;
    // Deregistering before anything else means later events no longer reach this handler, while
    // the current call still finishes.
    d->DeregisterProcTriggerHandler(&selfRemovingHandler);
    // The test's own recorder sits in data slot 2, while the fixture's recorder keeps getting
    // every event.
    if (auto* recorder = static_cast<EventRecorder*>(d->GetDataPointer(2)))
        recorder->Add({event, trigger, context});
    return 0;
}

TEST_F(TriggerTest, HandlerMayDeregisterItselfDuringACall) {
    EventRecorder once;
    D().SetDataPointer(&once, 2);
    D().RegisterProcTriggerHandler(&selfRemovingHandler);
    D().RegisterProcTriggerHandler(&selfRemovingHandler); // registered once only
    m_pty.Write("a");
    ASSERT_TRUE(m_recorder.WaitForCount(peDataAvailable, 1, 1));
    // Consuming 'a' empties the input, so the notice for 'b' again reports 1 waiting byte and
    // counts as the second such notice.
    m_port.GetChar();
    m_pty.Write("b");
    ASSERT_TRUE(m_recorder.WaitForCount(peDataAvailable, 1, 2));
    // Two notices were dispatched, but the self-removing handler saw only the first.
    EXPECT_EQ(once.Events().size(), 1u);
    EXPECT_EQ(D().GetDataPointer(2), &once);
    EXPECT_EQ(D().GetDataPointer(3), nullptr);
    EXPECT_EQ(D().GetDataPointer(4), nullptr) << "three slots only";
}

TEST_F(TriggerTest, DeregisteredHandlerGetsNoMoreEvents) {
    // Takes away the fixture's recorder handler; the byte is still read and buffered, as CharReady
    // shows, but no event reaches the recorder.
    D().DeregisterProcTriggerHandler(&EventRecorder::Handler);
    m_pty.Write("z");
    std::this_thread::sleep_for(Settle);
    EXPECT_TRUE(m_recorder.Events().empty());
    EXPECT_TRUE(m_port.CharReady());
}

TEST_F(TriggerTest, PortListFollowsOpenAndClose) {
    const std::uint16_t handle = D().Handle();
    EXPECT_GT(handle, 0);
    EXPECT_EQ(DispatcherByHandle(handle), &D());
    // The fixture's port reports 19200 baud, 8 data bits, 1 stop bit and parity 0.
    EXPECT_EQ(D().GetLine().Baud, 19200);
    EXPECT_EQ(D().GetLine().DataBits, 8);
    EXPECT_EQ(D().GetLine().StopBits, 1);
    EXPECT_EQ(D().GetLine().Parity, 0);
    // Closing takes the dispatcher out of the port list, so its handle finds nothing.
    m_port.Close();
    EXPECT_EQ(DispatcherByHandle(handle), nullptr);
    m_port.Open();
    EXPECT_NE(m_port.ValidDispatcher().Handle(), handle) << "a closed port's handle is not handed on at once";
}

TEST_F(TriggerTest, DispatchLogKeepsEntriesOnlyWhileOn) {
    // Added while logging is off, so it is dropped, as the count below checks.
    D().AddDispatchEntry("before");
    EXPECT_FALSE(D().Logging());
    D().SetLogging(true);
    D().AddDispatchEntry("ErrorCode:0");
    m_pty.Write("q");
    // Waiting for a data notice lets the worker log its dispatch while logging is on; together
    // with the manual entry, that makes at least two entries.
    ASSERT_TRUE(m_recorder.WaitForCount(peDataAvailable, 1, 1));
    D().SetLogging(false);
    D().AddDispatchEntry("after");
    const auto log = D().DispatchLog();
    ASSERT_GE(log.size(), 2u);
    // The first kept entry is the one added right after logging was switched on.
    EXPECT_EQ(log.front(), "ErrorCode:0");
    EXPECT_EQ(std::count(log.begin(), log.end(), "before"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "after"), 0);
}

// A handler that arms its status trigger again on a condition that always holds keeps the
// worker busy with it; the device must still be read in between.
struct Rearmer {
    int Trigger = 0;
    // Atomic because the handler updates these on the worker thread while the test polls them.
    std::atomic<int> Fired{0};
    // The trigger value of the latest data notice, that is, the bytes waiting at that moment.
    std::atomic<unsigned> DataNoticed{0};
};

std::uint32_t rearmingHandler(std::uint32_t event, std::uint32_t trigger, std::uint32_t context) {
    TScBaseDispatcher* d = DispatcherByHandle(static_cast<std::uint16_t>(context >> 16));
    auto* rearmer = d ? static_cast<Rearmer*>(d->GetDataPointer(2)) : nullptr;
    if (!rearmer)
        return 0;
    if (event == peDataAvailable)
        rearmer->DataNoticed = trigger;
    // A threshold of 1 free byte holds while the output buffer is empty, so each re-arm fires
    // again on the next round.
    if (event == peStatusTrigger && static_cast<int>(trigger) == rearmer->Trigger) {
        ++rearmer->Fired;
        d->SetStatusTrigger(rearmer->Trigger, 1, true);
    }
    return 0;
}

TEST_F(TriggerTest, HandlerReArmingAHoldingTriggerDoesNotShutOutTheDevice) {
    Rearmer rearmer;
    D().DeregisterProcTriggerHandler(&EventRecorder::Handler); // it would record every round
    D().SetDataPointer(&rearmer, 2);
    D().RegisterProcTriggerHandler(&rearmingHandler);
    rearmer.Trigger = m_port.AddStatusTrigger(stOutBuffFree);
    m_port.SetStatusTrigger(rearmer.Trigger, 1, true);
    for (int i = 0; i < 2000 && rearmer.Fired < 100; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(rearmer.Fired, 100) << "fires again each time it is armed";
    m_pty.Write("xyz");
    // Even with the constant re-firing, the worker must still read the three bytes and deliver a
    // notice that reports all of them.
    for (int i = 0; i < 3000 && rearmer.DataNoticed != 3; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rearmer.DataNoticed, 3u);
    EXPECT_EQ(m_port.InBuffUsed(), 3u);
    m_port.Close(); // the worker ends before the rearmer goes
}

} // namespace
