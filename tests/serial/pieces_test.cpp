// The plain pieces under the port: UUCP lock files, the trigger list's timing, the ring.

#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serial/bytering.h"
#include "serial/serialdevice.h"
#include "serial/triggerlist.h"
#include "support/pty.h"

using namespace std::chrono_literals;

namespace {

// The name is LCK.. plus the path below /dev, with slashes turned into underscores.
TEST(UucpLock, FileNameBelowDevWithSlashesAsUnderscores) {
    EXPECT_EQ(UucpLockFile("/dev/ttyUSB0", "/var/lock"), "/var/lock/LCK..ttyUSB0");
    EXPECT_EQ(UucpLockFile("/dev/pts/3", "/run/lock"), "/run/lock/LCK..pts_3");
    EXPECT_EQ(UucpLockFile("/dev/serial/by-id/x", "/l"), "/l/LCK..serial_by-id_x");
}

TEST(UucpLock, LiveOnlyWhenItNamesAnotherRunningProcess) {
    TempDir dir;
    // A child that exits at once and is reaped, so its pid names a process that no longer runs.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The parent is a running process other than this one.
    const int parent = static_cast<int>(::getppid());
    // The binary form is the raw bytes of an int in host order.
    std::string binary(sizeof(int), '\0');
    std::memcpy(binary.data(), &parent, sizeof parent);

    struct Case {
        const char* Name;
        std::string Content;
        UucpLockState State;
    };
    const Case cases[] = {
        {"ascii, padded", "      " + std::to_string(parent) + "\n", UucpLockState::Live},
        {"ascii, bare", std::to_string(parent), UucpLockState::Live},
        {"binary", binary, UucpLockState::Live},
        {"dead process", std::to_string(gone) + "\n", UucpLockState::Stale},
        {"this process", std::to_string(::getpid()) + "\n", UucpLockState::Stale},
        {"garbage", "hello\n", UucpLockState::Unusable},
        {"empty", "", UucpLockState::Unusable},
        {"zero", "0\n", UucpLockState::Unusable},
    };
    for (const Case& c : cases) {
        dir.WriteFile("LCK..x", c.Content);
        EXPECT_EQ(ReadUucpLock(dir.File("LCK..x")).State, c.State) << c.Name;
    }
    EXPECT_EQ(ReadUucpLock(dir.File("LCK..missing")).State, UucpLockState::Absent);
}

// A timer set to n ticks at tick t is due when tick t + n + 1 begins, at 55 ms per tick. Timer a
// (10 from tick 0) is due at tick 11 = 605 ms, and 30 ms later 575 ms remain. Timer b (2) is due
// at tick 3 = 165 ms, and 165 − 30 = 135 ms.
TEST(TriggerList, NextTimerDueIsWhenTheExpiryTickHasPassed) {
    TriggerList list;
    EXPECT_FALSE(list.NextTimerDue(0, 0ms).has_value()) << "no timer armed: the worker may sleep";
    const int a = list.AddTimer();
    const int b = list.AddTimer();
    list.SetTimer(a, 10, true, 0);
    EXPECT_EQ(list.NextTimerDue(0, 0ms), 605ms);   // tick 11 begins at 605 ms
    EXPECT_EQ(list.NextTimerDue(0, 30ms), 575ms);
    list.SetTimer(b, 2, true, 0);
    EXPECT_EQ(list.NextTimerDue(0, 30ms), 135ms) << "the nearest one";
    // Disarms b; a set to 1 from tick 0 is due at tick 2, which has passed by tick 3, so the
    // result is 0.
    list.SetTimer(b, 2, false, 0);
    list.SetTimer(a, 1, true, 0);
    EXPECT_EQ(list.NextTimerDue(3, 170ms), 0ms) << "overdue";
}

TEST(TriggerList, StatusTriggersFireOnTheirConditionOnce) {
    TriggerList list;
    // From the cases below: freeT fires once free space reaches at least 4096, and usedT once used
    // space falls to 100 or below. modem fires when a line in its mask changes. Low16 carries the
    // value at that moment.
    const int freeT = list.AddStatus(3);
    const int usedT = list.AddStatus(4);
    const int modem = list.AddStatus(1);
    LineState line;
    line.OutUsed = 5000;
    line.OutFree = 3192;
    line.ModemLines = 0x90;
    list.SetStatus(freeT, 4096, true, line);
    list.SetStatus(usedT, 100, true, line);
    list.SetStatus(modem, 0x80, true, line);
    std::vector<FiredTrigger> fired;
    // Nothing fires on the starting state: 3192 free is below 4096, 5000 used is above 100, and
    // bit 0x80 is set.
    list.Collect(0, line, fired);
    EXPECT_TRUE(fired.empty());

    line.OutUsed = 100;
    line.OutFree = 8092;
    line.ModemLines = 0x80; // CTS dropped: not in the mask
    list.Collect(0, line, fired);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].Handle, freeT);
    EXPECT_EQ(fired[0].Low16, 8092u);
    EXPECT_EQ(fired[1].Handle, usedT);
    EXPECT_EQ(fired[1].Low16, 100u);

    line.ModemLines = 0x00; // carrier dropped
    fired.clear();
    // Bit 0x80 went from set to clear.
    list.Collect(0, line, fired);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].Handle, modem);
    fired.clear();
    list.Collect(0, line, fired);
    EXPECT_TRUE(fired.empty()) << "one-shot";
    // Returns the kind given to AddStatus, or 0 for a handle that was never added.
    EXPECT_EQ(list.StatusKindOf(modem), 1);
    EXPECT_EQ(list.StatusKindOf(999), 0);
}

TEST(ByteRing, KeepsOrderAcrossTheWrap) {
    // Capacity 8. After 6 pushes and 3 pops, 3 bytes are used, so only 5 of the next 6 fit and 12
    // is dropped. The front is at index 3, so the run to the end of the storage is 5 bytes (4 to
    // 8), and 9 to 11 have wrapped to the start.
    ByteRing ring(8);
    const std::uint8_t first[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ring.Push(first, 6), 6u);
    EXPECT_EQ(ring.Pop(), 1);
    EXPECT_EQ(ring.Pop(), 2);
    EXPECT_EQ(ring.Pop(), 3);
    const std::uint8_t second[] = {7, 8, 9, 10, 11, 12};
    EXPECT_EQ(ring.Push(second, 6), 5u) << "only what fits";
    EXPECT_EQ(ring.Free(), 0u);
    std::size_t length = 0;
    ring.FrontRun(length);
    EXPECT_EQ(length, 5u) << "contiguous up to the end of the storage";
    std::vector<int> out;
    while (!ring.Empty())
        out.push_back(ring.Pop());
    EXPECT_EQ(out, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11}));
}

} // namespace

// A driver without a latency setting (a pseudo-terminal here) opens as before; the note
// says why nothing was set, and nothing is taken back on close.
TEST(LowLatency, ADriverWithoutItOpensAllTheSame) {
    // A pseudo-terminal has no low-latency setting.
    PtyPair pty;
    SerialLineConfig config;
    config.Line.Baud = 19200;
    SerialDevice device(pty.SlavePath(), config, "");
    // rfind(prefix, 0) == 0 checks that the note starts with the prefix.
    EXPECT_EQ(device.LatencyNote().rfind("low latency not available (", 0), 0u)
        << device.LatencyNote();
    std::string note;
    // A second request on the same descriptor fails the same way and gives the same note.
    EXPECT_FALSE(RequestLowLatency(device.Fd(), note));
    EXPECT_EQ(note, device.LatencyNote());
    device.Close();
    // Close resets the descriptor to -1.
    EXPECT_EQ(device.Fd(), -1);
}
