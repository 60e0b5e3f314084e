// The open-descriptor limit a bench raises itself to.

#include "bench/openfilelimit.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// The size of this process's descriptor table (FDSize in /proc/self/status).
long DescriptorTableSize() {
    long size = -1;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "FDSize: %ld", &size) == 1)
                break;
        std::fclose(status);
    }
    return size;
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(OpenFileLimit, WantedLimits) {
    struct Case {
        rlim_t soft;
        rlim_t hard;
        rlim_t wanted;
    };
    const Case cases[] = {
        {1024, 524288, kOpenFileCeiling}, // systemd's service default: up to the ceiling
        {1024, 4096, 4096},               // a hard limit below the ceiling is taken as it is
        {1024, 1024, 1024},               // nothing to raise
        {1024, RLIM_INFINITY, kOpenFileCeiling},
        {100000, 524288, 100000}, // never lower than it is
        {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WantedOpenFileLimit(c.soft, c.hard), c.wanted) << c.soft << " " << c.hard;
}

// Each test runs in a process of its own: the limit lowered here is this process's only.
TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 256)
        GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " leaves nothing to lower";
    const rlimit original = limit;
    limit.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    const rlim_t raised = RaiseOpenFileLimit();

    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(raised, now.rlim_cur);
    EXPECT_EQ(now.rlim_cur, WantedOpenFileLimit(128, original.rlim_max));
    EXPECT_EQ(now.rlim_max, original.rlim_max);
    // A second bench in the same process finds nothing more to do.
    EXPECT_EQ(RaiseOpenFileLimit(), now.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST(OpenFileLimit, ReservesTheTableAndLeavesNothingOpen) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048 && RaiseOpenFileLimit() < 2048)
        GTEST_SKIP() << "a soft limit below 2048";
    const int open = OpenDescriptors();
    // A table never shrinks: one grown by an earlier test of this process shows nothing.
    if (DescriptorTableSize() >= 2048)
        GTEST_SKIP() << "the table holds 2048 already";

    ReserveDescriptorTable(2048);

    EXPECT_GE(DescriptorTableSize(), 2048);
    EXPECT_EQ(OpenDescriptors(), open);
}

// Asked for more than the soft limit lets a descriptor be, the table grows to the limit.
TEST(OpenFileLimit, ReservesUpToTheLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024)
        GTEST_SKIP() << "a hard limit of " << limit.rlim_max;
    const rlimit original = limit;
    limit.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    const int open = OpenDescriptors();
    if (DescriptorTableSize() >= 1024) {
        ::setrlimit(RLIMIT_NOFILE, &original);
        GTEST_SKIP() << "the table holds 1024 already";
    }

    ReserveDescriptorTable(4096);

    EXPECT_EQ(DescriptorTableSize(), 1024);
    EXPECT_EQ(OpenDescriptors(), open);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

} // namespace
