// The service manager's protocol against a socket of the test's own: NOTIFY_SOCKET names it,
// as the manager does for a Type=notify service, and the test reads each datagram the
// notifier sends. The watchdog's environment (WATCHDOG_USEC, WATCHDOG_PID) is set the same way.

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "station/notify.h"
#include "support/datagramsocket.h"
#include "support/pty.h"

namespace {

using namespace std::chrono_literals;

// The manager's environment for one test, undone after it.
class ManagerEnvironment {
public:
    ManagerEnvironment(const std::string& socket, std::chrono::microseconds watchdog = {},
                       pid_t watchdogPid = ::getpid()) {
        ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        if (watchdog.count() > 0) {
            ::setenv("WATCHDOG_USEC", std::to_string(watchdog.count()).c_str(), 1);
            ::setenv("WATCHDOG_PID", std::to_string(watchdogPid).c_str(), 1);
        }
    }
    ~ManagerEnvironment() {
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
            ::unsetenv(name);
    }
};

// Runs the event loop until `count` datagrams came or `bound` passed; the datagrams.
std::vector<std::string> Collect(DatagramSocket& socket, std::size_t count,
                                 std::chrono::milliseconds bound) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        QTest::qWait(10);
        while (auto datagram = socket.Receive(0ms))
            got.push_back(*datagram);
    }
    return got;
}

TEST(ServiceNotifier, WithoutAManagerDoesNothing) {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ServiceNotifier notifier;
    EXPECT_FALSE(notifier.Active());
    EXPECT_FALSE(notifier.Ready());
    EXPECT_FALSE(notifier.Status("1 running, 0 upgraded, 0 failed"));
    EXPECT_FALSE(notifier.Stopping());
    EXPECT_EQ(notifier.WatchdogInterval().count(), 0);
    notifier.StartWatchdog();
    EXPECT_FALSE(notifier.WatchdogRunning());
}

// Readiness, the counts and the way out, each one datagram the manager reads as it is.
TEST(ServiceNotifier, SendsReadyStatusAndStoppingToTheManagersSocket) {
    TempDir dir;
    DatagramSocket manager(dir.File("notify"));
    ManagerEnvironment environment(manager.Path());
    ServiceNotifier notifier;
    ASSERT_TRUE(notifier.Active());

    EXPECT_TRUE(notifier.Ready());
    EXPECT_EQ(manager.Receive(5000ms).value_or("(nothing)"), "READY=1");
    EXPECT_TRUE(notifier.Status(CountsStatus(3, 41, 2)));
    EXPECT_EQ(manager.Receive(5000ms).value_or("(nothing)"),
              "STATUS=3 running, 41 upgraded, 2 failed");
    // A line break would start another assignment of the status's text.
    EXPECT_TRUE(notifier.Status("slot 1\nREADY=1"));
    EXPECT_EQ(manager.Receive(5000ms).value_or("(nothing)"), "STATUS=slot 1 READY=1");
    EXPECT_TRUE(notifier.Stopping());
    EXPECT_EQ(manager.Receive(5000ms).value_or("(nothing)"), "STOPPING=1");
    // The environment stays for the programs the station starts.
    EXPECT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
}

TEST(ServiceNotifier, CountsStatusReadsAsASentence) {
    EXPECT_EQ(CountsStatus(0, 0, 0), "0 running, 0 upgraded, 0 failed");
    EXPECT_EQ(CountsStatus(3, 41, 2), "3 running, 41 upgraded, 2 failed");
}

// Half of what the manager asks, and only of the process it names.
TEST(ServiceNotifier, WatchdogIntervalIsHalfWhatTheManagerAsksOfThisProcess) {
    TempDir dir;
    DatagramSocket manager(dir.File("notify"));
    {
        ManagerEnvironment environment(manager.Path(), 30s);
        EXPECT_EQ(ServiceNotifier().WatchdogInterval(), 15s);
    }
    {
        ManagerEnvironment environment(manager.Path(), 30s, ::getpid() + 1);
        EXPECT_EQ(ServiceNotifier().WatchdogInterval().count(), 0);
        ServiceNotifier notifier;
        notifier.StartWatchdog();
        EXPECT_FALSE(notifier.WatchdogRunning());
    }
    {
        ManagerEnvironment environment(manager.Path());
        EXPECT_EQ(ServiceNotifier().WatchdogInterval().count(), 0);
    }
}

// The pings come at the interval asked: never faster (a lower bound on the time the first
// pings take, which a busy machine only lengthens), and they keep coming. The bounds are
// generous; the exact interval is checked above.
TEST(ServiceNotifier, PingsAtTheIntervalTheManagerAsks) {
    TempDir dir;
    DatagramSocket manager(dir.File("notify"));
    ManagerEnvironment environment(manager.Path(), 600ms); // a ping every 300 ms
    ServiceNotifier notifier;
    ASSERT_EQ(notifier.WatchdogInterval(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    notifier.StartWatchdog();
    ASSERT_TRUE(notifier.WatchdogRunning());
    const std::vector<std::string> pings = Collect(manager, 5, 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(pings.size(), 5u);
    for (const std::string& ping : pings)
        EXPECT_EQ(ping, "WATCHDOG=1");
    // Five pings are five intervals: 1.5 s, less a timer's allowance for firing early.
    EXPECT_GE(took, 1300ms);

    notifier.StopWatchdog();
    Collect(manager, 100, 50ms); // one already on its way
    EXPECT_TRUE(Collect(manager, 1, 1000ms).empty()) << "pings after the watchdog stopped";
}

// The pings come from the event loop: while the loop's thread is held up, none is sent, so
// the manager sees a frozen station as one and restarts it.
TEST(ServiceNotifier, AFrozenEventLoopSendsNoPing) {
    TempDir dir;
    DatagramSocket manager(dir.File("notify"));
    ManagerEnvironment environment(manager.Path(), 200ms); // a ping every 100 ms
    ServiceNotifier notifier;
    notifier.StartWatchdog();
    ASSERT_EQ(Collect(manager, 2, 30s).size(), 2u);
    while (manager.Receive(0ms)) {
    }
    std::this_thread::sleep_for(1000ms); // the loop frozen for ten intervals
    EXPECT_FALSE(manager.Receive(0ms).has_value()) << "a ping came while the loop was frozen";
    // And they start again with the loop.
    EXPECT_EQ(Collect(manager, 1, 30s).size(), 1u);
}

} // namespace
