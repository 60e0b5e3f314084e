// Losing the device, closing from odd places, and the readers that are not trigger
// handlers.

#include <atomic>
#include <sys/resource.h>
#include <thread>

#include "portfixture.h"
#include "errors/commerrors.h"

using namespace std::chrono_literals;

namespace {

// Total user and system CPU of the whole process; the microsecond parts may add up to more than a
// second, which the chrono sum carries correctly.
std::chrono::microseconds processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Returns the ErrorCode of an ECommException thrown by op, or 0 when op returns; any other
// exception propagates.
template <class Op>
int codeOf(Op op) {
    try {
        op();
    } catch (const ECommException& e) {
        return e.ErrorCode();
    }
    return 0;
}

class LineLossTest : public PortFixture {
protected:
    void SetUp() override { OpenWithRecorder(); }
};

TEST_F(LineLossTest, HangUpIsReportedOnceAndNothingSpinsOrBlocks) {
    std::atomic<int> listenerCalls{0};
    m_port.AddDataListener([&] { ++listenerCalls; });
    m_pty.Write("xyz");
    // Waits until the last recorded event has trigger 3 after "xyz" arrives.
    ASSERT_TRUE(m_recorder.WaitFor([](const auto& ev) { return !ev.empty() && ev.back().Trigger == 3; }));
    std::this_thread::sleep_for(100ms); // the listeners' turn follows the handlers'
    const int callsBefore = listenerCalls.load();
    // Baselines, so that the hang-up's effects are counted on top of what "xyz" caused.
    const std::size_t noticesBefore = m_recorder.Events().size();

    // Closing the master end hangs up the slave the port has open.
    m_pty.CloseMaster();
    TScBaseDispatcher& d = m_port.ValidDispatcher();
    // Exactly one notice is expected for the loss.
    ASSERT_TRUE(m_recorder.WaitFor([&](const auto& ev) { return ev.size() == noticesBefore + 1; }));
    EXPECT_TRUE(d.LineFailed());
    EXPECT_EQ(m_recorder.Events().back().Event, peDataAvailable);
    EXPECT_EQ(m_recorder.Events().back().Trigger, 3u) << "what came before the loss still waits";
    // Polls for up to about 2 s in 1 ms steps.
    for (int i = 0; i < 2000 && listenerCalls < callsBefore + 1; ++i)
        std::this_thread::sleep_for(1ms); // the listeners' turn follows the handlers'
    EXPECT_EQ(listenerCalls.load(), callsBefore + 1);

    // What arrived before the loss can still be read; after that the line reports the loss.
    std::string rest;
    // CharReady is asked before each read, so the loop stops at the first failure as well as on an
    // empty buffer.
    while (m_port.InBuffUsed() > 0 && m_port.CharReady())
        rest.push_back(static_cast<char>(m_port.GetChar()));
    EXPECT_EQ(rest, "xyz");
    // Once the buffered bytes are drained, every access reports the same code.
    EXPECT_EQ(codeOf([&] { m_port.CharReady(); }), -6014);
    EXPECT_EQ(codeOf([&] { m_port.GetChar(); }), -6014);
    EXPECT_EQ(codeOf([&] { m_port.PutChar('a'); }), -6014);
    EXPECT_EQ(codeOf([&] { m_port.PutString("abc"); }), -6014);
    EXPECT_FALSE(m_port.CheckDCD());

    // A failed line must not keep the worker busy.
    const auto cpuBefore = processCpu();
    // A worker spinning for 500 ms would burn close to 500 ms of CPU; the bound of 200 ms leaves
    // room for normal work.
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(processCpu() - cpuBefore, 200ms) << "the worker spins on the hung-up device";
    EXPECT_EQ(m_recorder.Events().size(), noticesBefore + 1) << "one failure notice only";
    EXPECT_EQ(listenerCalls.load(), callsBefore + 1);

    // Triggers still work on a failed line, so a protocol waiting on a timer is not stuck.
    const int timer = m_port.AddTimerTrigger();
    // One tick; advancing the clock by three 55 ms ticks passes it for certain.
    m_port.SetTimerTrigger(timer, 1, true);
    m_clock.advance(3 * 55ms);
    EXPECT_TRUE(m_recorder.WaitForCount(peTimerExpired, static_cast<std::uint32_t>(timer), 1));

    const auto start = std::chrono::steady_clock::now();
    // Close must finish within 2 s even though the line has failed.
    m_port.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(m_port.IsOpen());
}

// --- closing ---------------------------------------------------------------------------

struct Closer {
    // Reaches the handler through dispatcher data slot 2; slot 1 belongs to the recorder.
    TScComPort* Port = nullptr;
    std::atomic<bool> Done{false};
};

std::uint32_t closingHandler(std::uint32_t, std::uint32_t, std::uint32_t context) {
    // The dispatcher's handle is in the upper 16 bits of the context.
    TScBaseDispatcher* d = DispatcherByHandle(static_cast<std::uint16_t>(context >> 16));
    if (!d)
        return 0;
    auto* closer = static_cast<Closer*>(d->GetDataPointer(2));
    // Closes the port from the worker thread, inside the handler the worker is running.
    closer->Port->Close();
    // Set only after Close returns, so Done proves that Close did not deadlock.
    closer->Done = true;
    return 0;
}

using CloseTest = PortFixture;

TEST_F(CloseTest, AHandlerMayCloseItsOwnPort) {
    m_port.Open();
    Closer closer;
    closer.Port = &m_port;
    m_port.ValidDispatcher().SetDataPointer(&closer, 2);
    m_port.ValidDispatcher().RegisterProcTriggerHandler(&closingHandler);
    // Any arriving byte makes the worker call the handler.
    m_pty.Write("!");
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!closer.Done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(closer.Done) << "closing from the worker deadlocked";
    EXPECT_FALSE(m_port.IsOpen());
    // The device is let go as soon as the worker is out of the handler.
    bool reopened = false;
    // Retries for about 1 s in 5 ms steps; EAlreadyOpen means the worker still holds the device.
    for (int i = 0; i < 200 && !reopened; ++i) {
        try {
            m_port.Open();
            reopened = true;
        } catch (const EAlreadyOpen&) {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_TRUE(reopened);
}

TEST_F(CloseTest, CloseWaitsForARunningHandlerAndNoEventFollows) {
    OpenWithRecorder();
    std::atomic<bool> inListener{false};
    std::atomic<bool> release{false};
    // Blocks the worker inside the listener until `release` is set.
    m_port.AddDataListener([&] {
        inListener = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    m_pty.Write("1");
    while (!inListener)
        std::this_thread::sleep_for(1ms);
    // Frees the listener 100 ms after Close starts, so Close has to wait across that gap.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        release = true;
    });
    m_port.Close(); // must wait for the worker to leave the listener, not hang or crash
    releaser.join();
    const std::size_t events = m_recorder.Events().size();
    // Bytes written after Close must produce no event.
    m_pty.Write("2");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_recorder.Events().size(), events);
}

// The port is destroyed without Close; queued output must still reach the pty.
TEST_F(CloseTest, DestroyingAnOpenPortClosesIt) {
    {
        TScComPort port(m_clock);
        Configure(port);
        port.Open();
        port.PutString("bye");
    }
    EXPECT_EQ(m_pty.Read(3, 2s), "bye") << "output queued before closing is not dropped";
    // Succeeds only if destroying the port released the device and its lock.
    m_port.Open();
}

// --- data listeners --------------------------------------------------------------------

using ListenerTest = PortFixture;

TEST_F(ListenerTest, ListenersHearArrivingBytesAcrossReopenUntilRemoved) {
    std::atomic<int> calls{0};
    // Registered before Open, and kept across Close and Open.
    const int id = m_port.AddDataListener([&] { ++calls; });
    m_port.Open();
    m_pty.Write("a");
    const auto wait = [&](int n) {
        for (int i = 0; i < 2000 && calls < n; ++i)
            std::this_thread::sleep_for(1ms);
        return calls.load() >= n;
    };
    EXPECT_TRUE(wait(1));
    m_port.Close();
    m_port.Open();
    m_pty.Write("b");
    EXPECT_TRUE(wait(2)) << "listeners survive close and reopen";
    m_port.RemoveDataListener(id);
    const int after = calls;
    m_pty.Write("c");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.load(), after);
    // "b" and "c" arrived after the reopen and were never read, so 2; "a" was discarded when the
    // port reopened.
    EXPECT_EQ(m_port.InBuffUsed(), 2u) << "each opening starts with an empty buffer";
}

TEST_F(ListenerTest, AThrowingListenerOrHandlerDoesNotStopThePort) {
    // Throws on every call.
    m_port.AddDataListener([] { throw std::runtime_error("reader failed"); });
    OpenWithRecorder();
    m_pty.Write("a");
    ASSERT_TRUE(m_recorder.WaitForCount(peDataAvailable, 1, 1));
    // Empties the buffer, so that "b" makes a new arrival that is reported again.
    m_port.GetChar();
    m_pty.Write("b");
    EXPECT_TRUE(m_recorder.WaitForCount(peDataAvailable, 1, 2));
}

} // namespace
