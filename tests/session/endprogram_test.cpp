// The station's end program: what it is given, what comes of it, and its time limit.

#include "session/endprogram.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "session/handback.h"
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
    record.image_sha256 = std::string(64, 'b');
    record.signer = "0123456789ABCDEF0123456789ABCDEF01234567";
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
              "NVX_EVENT=end\n"
              "NVX_IMAGE_SHA256=" +
                  std::string(64, 'b') +
                  "\n"
                  "NVX_MODEM_SERIAL=354270090123456\n"
                  "NVX_OUTCOME=upgraded\n"
                  "NVX_PORT=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0\n"
                  "NVX_RELEASE=R7.47.0\n"
                  "NVX_SIGNER=0123456789ABCDEF0123456789ABCDEF01234567\n"
                  "NVX_SLOT=Bay 3\n"
              "NVX_TRACE=/var/lib/nvx/traces/20261217-080000-000-port0.txt\n");
}

// The start program: the same kind of run, told it is the start, with nothing to read.
TEST(EndProgram, AStartProgramGetsTheFactsAndAnInputAtItsEnd) {
    TempDir dir;
    EndProgramRun run;
    run.program = Script(dir, "lamp.sh",
                         "cat > \"$(dirname \"$0\")/stdin.txt\"\n"
                         "env | grep '^NVX_' | sort > \"$(dirname \"$0\")/env.txt\"\n");
    run.event = "start";
    run.record.port = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0";
    run.record.slot = "Bay 3";
    run.record.release_wanted = "R7.47.0";
    run.record.trace = "/var/lib/nvx/traces/20261217-080000-000-port0.txt";
    std::string result, output;
    EXPECT_TRUE(RunEndProgramNow(run, result, output));
    EXPECT_EQ(result, "exit status 0");
    EXPECT_EQ(dir.ReadFile("stdin.txt"), "");
    EXPECT_EQ(dir.ReadFile("env.txt"),
              "NVX_EVENT=start\n"
              "NVX_IMAGE_SHA256=\n"
              "NVX_MODEM_SERIAL=\n"
              "NVX_OUTCOME=\n"
              "NVX_PORT=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0\n"
              "NVX_RELEASE=R7.47.0\n"
              "NVX_SIGNER=\n"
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
        // A child it leaves behind holds its output open: the run ends with the program, and
        // the child with its group.
        {"leaves a child", Script(dir, "daemon.sh", "echo started\nsleep 20 &\nexit 0\n"), true,
         "exit status 0, what it left running killed", "started\n"},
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

// Whether process `pid` has gone (or is a zombie nobody reaped yet), within `limit`.
bool ProcessGone(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// What an end program finds when it starts, whatever this program changed for itself: it
// ignores SIGPIPE, blocks a signal on the running thread and holds a file open without
// close-on-exec.
TEST(EndProgram, StartsClean) {
    TempDir dir;
    dir.WriteFile("ours.txt", "not for the end program");
    const int ours = ::open(dir.File("ours.txt").c_str(), O_RDONLY); // no O_CLOEXEC
    ASSERT_GE(ours, 0);
    const auto pipeBefore = std::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1, maskBefore;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &maskBefore);
    struct Case {
        const char* name;
        std::string body;
        std::string output;
    };
    // Read by the shell's own builtins, so that what is read is the shell's.
    const std::string statusLine =
        "while read -r k v; do [ \"$k\" = %s: ] && echo $((0x$v & %s)); done < /proc/self/status\nexit 0\n";
    const auto status = [&statusLine](const char* key, const char* mask) {
        std::string line = statusLine;
        line.replace(line.find("%s"), 2, key);
        line.replace(line.find("%s"), 2, mask);
        return line;
    };
    const Case cases[] = {
        // glibc's posix_spawn leaves its own two signals (32 and 33) ignored; a program using
        // them sets them itself.
        {"every signal at its default", status("SigIgn", "0x7fffffff"), "0\n"},
        {"no signal blocked", status("SigBlk", "-1"), "0\n"},
        // The shell's own descriptor of the script aside; the glob's own is gone once read.
        {"only its standard streams open",
         "for f in /proc/self/fd/*; do\n"
         "  [ -e \"$f\" ] || continue\n"
         "  [ \"$f\" -ef \"$0\" ] && continue\n"
         "  if [ -p \"$f\" ]; then echo \"${f##*/} pipe\"; else echo \"${f##*/} other\"; fi\n"
         "done\n",
         "0 pipe\n1 pipe\n2 pipe\n"},
    };
    for (const Case& c : cases) {
        EndProgramRun run;
        run.program = Script(dir, "clean.sh", c.body);
        run.record = SampleRecord();
        std::string result, output;
        EXPECT_TRUE(RunEndProgramNow(run, result, output)) << c.name << ": " << result;
        EXPECT_EQ(output, c.output) << c.name;
    }
    pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr);
    std::signal(SIGPIPE, pipeBefore);
    ::close(ours);
}

// What an end program leaves running when it exits goes with its process group.
TEST(EndProgram, WhatItLeavesRunningIsKilled) {
    TempDir dir;
    EndProgramRun run;
    run.program = Script(dir, "daemon.sh", "sleep 30 &\necho $!\n");
    run.record = SampleRecord();
    std::string result, output;
    EXPECT_TRUE(RunEndProgramNow(run, result, output));
    EXPECT_EQ(result, "exit status 0, what it left running killed");
    const pid_t child = std::atoi(output.c_str());
    ASSERT_GT(child, 0) << output;
    EXPECT_TRUE(ProcessGone(child, 10s));
}

// Its end cannot be waited for when the system takes its exit status (SIGCHLD ignored): the
// run ends instead of asking for ever.
TEST(EndProgram, AWaitThatFailsEndsTheRun) {
    TempDir dir;
    const auto before = std::signal(SIGCHLD, SIG_IGN);
    EndProgramRun run;
    run.program = Script(dir, "quick.sh", "exit 0\n");
    run.record = SampleRecord();
    auto ended = std::async(std::launch::async, [&run] {
        std::string result, output;
        RunEndProgramNow(run, result, output);
        return result;
    });
    const bool done = ended.wait_for(20s) == std::future_status::ready;
    std::signal(SIGCHLD, before);
    ASSERT_TRUE(done) << "the run waits for ever";
    EXPECT_EQ(ended.get(), "its end cannot be waited for: No child processes");
}

// ONEND= names the program where the settings file lies, never where we were started.
TEST(EndProgram, ARelativeOnEndIsTakenFromTheSettingsFilesFolder) {
    TempDir dir;
    const std::string folder = std::filesystem::path(dir.File("x")).parent_path().string();
    struct Case {
        std::string line;
        std::string program;
    };
    const Case cases[] = {
        {"ONEND=label.sh", folder + "/label.sh"},
        {"ONEND=bin/label.sh", folder + "/bin/label.sh"},
        {"ONEND=../label.sh", std::filesystem::path(folder).parent_path().string() + "/label.sh"},
        {"ONEND=/usr/local/bin/label", "/usr/local/bin/label"},
        {"ONEND=", ""},
        {"COM7=/dev/ttyUSB0", ""},
    };
    for (const Case& c : cases) {
        dir.WriteFile("station.ini", c.line + "\r\n");
        EXPECT_EQ(EndProgramOf(dir.File("station.ini")), c.program) << c.line;
    }
}

// The programs as a listener of a session's events: the start program (a relative ONSTART=
// from the settings file's folder) runs as the session starts, the end program once it is
// handed back, and never before the start program has ended, however slow that one is; what
// came of each is told to the stream.
TEST(EndProgram, TheStartProgramRunsAtTheStartAndEndsBeforeTheEndProgramBegins) {
    class Heard : public SessionListener {
    public:
        void ProgramRan(const std::string& what, const std::string& result,
                        const std::string&) override {
            const std::lock_guard lock(mutex);
            lines.push_back(what.substr(0, what.find(' ')) + ": " + result);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    TempDir dir;
    Script(dir, "lamp.sh",
           "[ \"$NVX_EVENT\" = start ] && sleep 1\n"
           "echo \"$NVX_EVENT $NVX_SLOT $NVX_OUTCOME\" >> \"$(dirname \"$0\")/lamp.txt\"\n");
    dir.WriteFile("station.ini", "ONSTART=lamp.sh\r\n");
    auto events = std::make_shared<SessionEvents>();
    auto heard = std::make_shared<Heard>();
    events->Attach(std::make_shared<ProgramListener>(events, dir.File("station.ini"),
                                                     dir.File("lamp.sh"), "", nullptr));
    events->Attach(heard);
    SessionStart start;
    start.facts.port = "COM7";
    start.facts.slot = "Bay 3";
    events->Started(start);
    UpgradeRecord record = SampleRecord();
    record.outcome = "failed";
    events->HandedBack(record); // at once, as for a port that would not open
    EXPECT_TRUE(WaitForHandBacks(20s));
    EXPECT_EQ(dir.ReadFile("lamp.txt"), "start Bay 3 \nend Bay 3 failed\n");
    EXPECT_EQ(heard->lines, (std::vector<std::string>{"start: exit status 0", "end: exit status 0"}));
}

} // namespace
