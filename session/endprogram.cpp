#include "session/endprogram.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "profile/connectionprofile.h"
#include "session/handback.h"
#include "upgrade/cleanspawn.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Set once, when the program exits; never cleared (a thread of a run may outlive main).
std::atomic<bool>& exiting() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

struct Pipe {
    int fd[2] = {-1, -1};
    bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void Close(int end) {
        if (fd[end] >= 0)
            ::close(fd[end]);
        fd[end] = -1;
    }
    ~Pipe() {
        Close(0);
        Close(1);
    }
};

std::string Seconds(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

// SIGPIPE held back on this thread while the record is written to a program that may have
// closed its input; one that came is taken off again.
class NoBrokenPipeSignal {
public:
    NoBrokenPipeSignal() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~NoBrokenPipeSignal() {
        const timespec now{0, 0};
        while (::sigtimedwait(&m_pipe, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }

private:
    sigset_t m_pipe, m_before;
};

bool RunEndProgramNow(const EndProgramRun& run, std::string& result, std::string& output) {
    output.clear();
    const NoBrokenPipeSignal noPipeSignal;
    Pipe in, out;
    if (!in.Open() || !out.Open()) {
        result = std::string("cannot be run: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("NVX_", 0) != 0)
            variables.push_back(text);
    }
    const UpgradeRecord& r = run.record;
    variables.push_back("NVX_EVENT=" + run.event);
    variables.push_back("NVX_OUTCOME=" + r.outcome);
    variables.push_back("NVX_PORT=" + r.port);
    variables.push_back("NVX_SLOT=" + r.slot.value_or(""));
    variables.push_back("NVX_MODEM_SERIAL=" + r.modem_serial.value_or(""));
    variables.push_back("NVX_RELEASE=" + r.release_wanted);
    variables.push_back("NVX_TRACE=" + r.trace.value_or(""));
    if (run.event != "end" && run.event != "start") // the line's own events
        variables.push_back("NVX_REASON=" + run.reason);
    variables.push_back("NVX_IMAGE_SHA256=" + r.image_sha256.value_or(""));
    variables.push_back("NVX_SIGNER=" + r.signer.value_or(""));
    std::vector<char*> envp;
    for (std::string& text : variables)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = run.program;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDERR_FILENO);
    // Whatever of ours is open without close-on-exec (a settings file's temporary copy, a
    // stream, a port) is none of its business.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Its own process group, every signal as a shell would leave it (upgrade/cleanspawn.h).
    const CleanSpawnAttributes attributes;
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, attributes.Get(), argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    in.Close(0);
    out.Close(1);
    if (spawned != 0) {
        result = std::string("cannot be run: ") + std::strerror(spawned);
        return false;
    }

    // The record goes in whole or not at all: a program that does not read it is no fault.
    // A start program, or one the line runs, has no record to read: its input ends at once.
    const std::string line = run.event == "end" ? RecordToJsonLine(r) + "\n" : std::string();
    if (line.empty())
        in.Close(1);
    else
        ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + run.limit;
    enum class Stop { None, Limit, Exit } stopped = Stop::None;
    std::optional<std::chrono::steady_clock::time_point> killAt;
    int status = 0;
    int waitError = 0;
    bool exited = false;
    std::string kept;
    while (!exited && waitError == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (stopped == Stop::None && (now >= deadline || exiting())) {
            stopped = now >= deadline ? Stop::Limit : Stop::Exit;
            ::kill(-pid, SIGTERM);
            killAt = now + kEndProgramGrace;
        }
        if (killAt && now >= *killAt) {
            ::kill(-pid, SIGKILL);
            killAt.reset();
        }
        pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        const nfds_t count = in.fd[1] >= 0 ? 2 : 1;
        if (out.fd[0] < 0)
            fds[0].fd = -1;
        ::poll(fds, count, 50);
        if (out.fd[0] >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[512];
            const ssize_t n = ::read(out.fd[0], buffer, sizeof buffer);
            if (n > 0) {
                if (kept.size() < kEndProgramOutputKept)
                    kept.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                              kEndProgramOutputKept - kept.size()));
            } else if (n == 0 || errno != EINTR) {
                out.Close(0);
            }
        }
        if (in.fd[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in.fd[1], line.data() + written, line.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                in.Close(1); // it closed its input: it does not want the record
            else if (written == line.size())
                in.Close(1);
        }
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid)
            exited = true;
        else if (waited < 0 && errno != EINTR)
            waitError = errno; // its end can never be seen: no use asking again
    }
    // What it left running (a daemon, a job in the background) goes with its group (after a
    // stop, what SIGTERM has not ended yet). Its group's number stays taken while any member
    // lives, so this reaches no one else.
    const bool leftSomething = exited && ::kill(-pid, SIGKILL) == 0;
    // What it wrote just before it ended; a child it left behind may hold the pipe open,
    // so this takes only what is there now.
    if (out.fd[0] >= 0) {
        ::fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
        char buffer[512];
        ssize_t n;
        while (kept.size() < kEndProgramOutputKept &&
               (n = ::read(out.fd[0], buffer, sizeof buffer)) > 0)
            kept.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                      kEndProgramOutputKept - kept.size()));
    }
    output = kept;
    const std::string left = leftSomething ? ", what it left running killed" : "";
    switch (stopped) {
    case Stop::Limit:
        result = "stopped after " + Seconds(run.limit);
        return false;
    case Stop::Exit:
        result = "stopped at the program's exit";
        return false;
    case Stop::None:
        break;
    }
    if (waitError != 0) {
        result = std::string("its end cannot be waited for: ") + std::strerror(waitError);
        return false;
    }
    if (WIFEXITED(status)) {
        result = "exit status " + std::to_string(WEXITSTATUS(status)) + left;
        return WEXITSTATUS(status) == 0;
    }
    result = std::string("ended by signal ") + std::to_string(WTERMSIG(status)) + left;
    return false;
}

std::string EndProgramOf(const std::string& settingsFile) {
    return SettingsPathOf(settingsFile, "ONEND");
}

std::string SettingsPathOf(const std::string& settingsFile, const std::string& key) {
    const std::string program = LoadSettingsOrEmpty(settingsFile).ReadText(key);
    if (program.empty() || program.front() == '/')
        return program;
    // The settings file names it where the settings file lies, wherever we were started.
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::absolute(settingsFile, error).parent_path();
    return error ? std::string() : (folder / program).lexically_normal().string();
}

void StopEndProgramsForExit() {
    exiting() = true;
}

void RunEndProgram(EndProgramRun run) {
    if (run.program.empty())
        return;
    const std::string what = run.record.port + ": " + run.event + " program " + run.program;
    RunInBackground(what, [run = std::move(run)] {
        if (run.before)
            run.before();
        std::string result, output;
        const bool ok = RunEndProgramNow(run, result, output);
        if (run.done)
            run.done(result, output);
        if (!ok && run.failed)
            run.failed(run.event + " program " + run.program + ": " + result);
    });
}

struct ProgramListener::StartDone {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    void Done() {
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
    }
    // At most as long as a start program may take to be stopped.
    void Wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        ended.wait_for(lock, limit + kEndProgramGrace + 1s, [this] { return done; });
    }
};

ProgramListener::ProgramListener(std::weak_ptr<SessionListener> events, std::string settingsFile,
                                 std::string endProgram, std::string startProgram,
                                 std::function<void(const std::string&)> problem)
    : m_events(std::move(events)), m_settingsFile(std::move(settingsFile)),
      m_endProgram(std::move(endProgram)), m_startProgram(std::move(startProgram)),
      m_problem(std::move(problem)) {}

void ProgramListener::Started(SessionStart& start) {
    m_started = true;
    if (m_endProgram.empty())
        m_endProgram = EndProgramOf(m_settingsFile);
    if (m_startProgram.empty())
        m_startProgram = SettingsPathOf(m_settingsFile, "ONSTART");
    if (m_startProgram.empty())
        return;
    const SessionFacts& facts = start.facts;
    EndProgramRun run;
    run.program = m_startProgram;
    run.event = "start";
    run.record.port = facts.port;
    run.record.device = facts.device;
    run.record.slot = facts.slot;
    run.record.trace = facts.trace;
    run.record.release_wanted = facts.release;
    run.record.device_type = facts.deviceType;
    run.failed = m_problem;
    m_startDone = std::make_shared<StartDone>();
    run.done = [events = m_events.lock(), program = m_startProgram,
                startDone = m_startDone](const std::string& what, const std::string& output) {
        if (events)
            events->ProgramRan("start program " + program, what, output);
        startDone->Done();
    };
    RunEndProgram(std::move(run));
}

void ProgramListener::HandedBack(const UpgradeRecord& record) {
    // A session taken up from its trace was never started here: its end program is the one
    // the settings name now.
    if (!m_started && m_endProgram.empty())
        m_endProgram = EndProgramOf(m_settingsFile);
    EndProgramRun run;
    run.program = m_endProgram;
    run.record = record;
    run.failed = m_problem;
    if (m_startDone)
        run.before = [startDone = m_startDone, limit = run.limit] { startDone->Wait(limit); };
    run.done = [events = m_events.lock(), program = m_endProgram](const std::string& what,
                                                                  const std::string& output) {
        if (events)
            events->ProgramRan("end program " + program, what, output);
    };
    RunEndProgram(std::move(run));
}
