// The station's end program: what it is given, what comes of it, and its time limit.

#include "session/endprogram.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/pty.h"

namespace {

using namespace std::chrono_literals;

UpgradeRecord SampleRecord() {
    UpgradeRecord record;
    record.started = "2026-12-17T08:00:00.000Z";
    record.ended = "2026-12-17T08:04:00.000Z";
    record.port = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0";
    record.slot = "Bay 3";
    record.modem_serial = "354270090123456";
    record.device_type = "NVX-310 III";
    record.release_wanted = "R7.47.0";
    record.outcome = "upgraded";
    record.trace = "/var/lib/nvx/traces/20261217-080000-000-port0.txt";
    return record;
}

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
    dir.WriteFile(name, "#!/bin/sh\n" + body);
    ::chmod(dir.File(name).c_str(), 0755);
    return dir.File(name);
}

TEST(EndProgram, GetsTheRecordOnItsInputAndTheFactsInItsEnvironment) {
    TempDir dir;
    EndProgramRun run;
    run.program = Script(dir, "label.sh",
                         "cat > \"$(dirname \"$0\")/stdin.txt\"\n"
                         "env | grep '^NVX_' | sort > \"$(dirname \"$0\")/env.txt\"\n"
                         "echo printed\n");
    run.record = SampleRecord();
    std::string result, output;
    EXPECT_TRUE(RunEndProgramNow(run, result, output));
    EXPECT_EQ(result, "exit status 0");
    EXPECT_EQ(output, "printed\n");
    const std::string line = dir.ReadFile("stdin.txt");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    EXPECT_EQ(record["outcome"].toString(), "upgraded");
    EXPECT_EQ(record["slot"].toString(), "Bay 3");
    EXPECT_EQ(record["modem_serial"].toString(), "354270090123456");
    EXPECT_EQ(dir.ReadFile("env.txt"),
              "NVX_MODEM_SERIAL=354270090123456\n"
              "NVX_OUTCOME=upgraded\n"
              "NVX_PORT=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0\n"
              "NVX_RELEASE=R7.47.0\n"
              "NVX_SLOT=Bay 3\n"
              "NVX_TRACE=/var/lib/nvx/traces/20261217-080000-000-port0.txt\n");
}

TEST(EndProgram, WhatCameOfItIsToldAndNeverHangs) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string program;
        bool ok;
        std::string result;
        std::string output;
    };
    const Case cases[] = {
        {"a failure", Script(dir, "fails.sh", "echo 'printer offline' >&2\nexit 3\n"), false,
         "exit status 3", "printer offline\n"},
        {"reads nothing", Script(dir, "deaf.sh", "exec 0<&-\nexit 0\n"), true, "exit status 0", ""},
        // A child it leaves behind holds its output open: the run ends with the program.
        {"leaves a child", Script(dir, "daemon.sh", "echo started\nsleep 20 &\nexit 0\n"), true,
         "exit status 0", "started\n"},
        {"missing", dir.File("no-such-program"), false, "cannot be run: No such file or directory",
         ""},
        // A name is run as it stands, never by a shell.
        {"no shell", "true; touch " + dir.File("shell-ran"), false,
         "cannot be run: No such file or directory", ""},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        EndProgramRun run;
        run.program = c.program;
        run.record = SampleRecord();
        std::string result, output;
        EXPECT_EQ(RunEndProgramNow(run, result, output), c.ok) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("shell-ran")));
    // Far less than the 20 s the left child holds on, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// One that outlives its limit is stopped, whatever it started; the 30 s are a setting of the
// run, here cut short.
TEST(EndProgram, OneThatRunsTooLongIsStopped) {
    TempDir dir;
    EndProgramRun run;
    run.program = Script(dir, "slow.sh", "echo started\nsleep 60 &\nwait\n");
    run.record = SampleRecord();
    run.limit = 300ms;
    std::string result, output;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunEndProgramNow(run, result, output));
    EXPECT_EQ(result, "stopped after 300 ms");
    EXPECT_EQ(output, "started\n");
    // Bounded by the limit and the grace before SIGKILL, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(EndProgramRun{}.limit, 30s);
}

} // namespace
