/*
 * Starts the simulator with posix_spawn, with one pipe on its stdin and one on its stdout. Record
 * and store arguments are added unless given, --stdin-quit is always added, and the first stdout
 * line gives the device path. Running, WaitForExit and Stop all go through Reap, which caches the
 * exit status in m_status, so later calls see the same status.
 */
#include "support/simprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The value after the first occurrence of `name`; empty when it is absent or last, as in
// {"--record", "r.txt"} giving "r.txt".
std::string ArgValue(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return {};
}

// Owns a pipe's two ends until they are handed over or the constructor fails.
struct Pipe {
    // -1 marks an end no longer owned.
    int fds[2] = {-1, -1};
    Pipe() {
        // O_CLOEXEC keeps the pipe ends out of the child; the dup2 actions give it clean stdin and
        // stdout copies.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    // Hands the descriptor to the caller, so the destructor no longer closes it.
    int Take(int end) {
        int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

// Destroys the actions even when the spawn throws.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

// Reads the first line the child prints, up to `timeout`.
std::string ReadFirstLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = Clock::now() + timeout;
    // A read may go past the line feed; those bytes are dropped.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // An interrupted poll is retried.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file (the child ended) or an error stops reading.
        if (n <= 0)
            break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    auto end = line.find('\n');
    // Without a line feed the result is empty, even when partial text arrived.
    return end == std::string::npos ? std::string() : line.substr(0, end);
}

} // namespace

SimProcess::SimProcess(std::vector<std::string> args, std::chrono::milliseconds startTimeout) {
    m_recordPath = ArgValue(args, "--record");
    if (m_recordPath.empty()) {
        m_recordPath = m_dir.File("record.txt");
        args.insert(args.end(), {"--record", m_recordPath});
    }
    m_storeDir = ArgValue(args, "--store");
    if (m_storeDir.empty()) {
        m_storeDir = m_dir.Path();
        args.insert(args.end(), {"--store", m_storeDir});
    }
    // Always added, after any defaults.
    args.push_back("--stdin-quit");

    std::vector<std::string> argvStore;
    // argv[0] is the program path itself.
    argvStore.push_back(NVX_SIM_PATH);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The Pipe destructors close every end not taken, in the parent, when the constructor ends or
    // throws.
    Pipe in;
    Pipe out;
    {
        SpawnActions sa;
        ::posix_spawn_file_actions_adddup2(&sa.actions, in.fds[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&sa.actions, out.fds[1], STDOUT_FILENO);
        // rc is an error number, hence strerror(rc).
        int rc = ::posix_spawn(&m_pid, argv[0], &sa.actions, nullptr, argv.data(), environ);
        if (rc != 0)
            throw std::runtime_error(std::string("cannot start ") + NVX_SIM_PATH + ": " +
                                     std::strerror(rc));
    }
    // The parent keeps stdin's write end; closing it is what --stdin-quit watches.
    m_stdin = in.Take(1);
    ::close(out.Take(1)); // so the read below sees end of file if the child dies early

    // Waits at most startTimeout for the first line.
    std::string line = ReadFirstLine(out.fds[0], startTimeout);
    // "PTY /dev/pts/N", or "DEVICE PATH" when the arguments attach it to a device.
    for (const std::string tag : {"PTY ", "DEVICE "})
        if (line.rfind(tag, 0) == 0)
            m_devicePath = line.substr(tag.size());
    // Stopped before throwing, because the destructor does not run when the constructor throws.
    if (m_devicePath.empty()) {
        Stop();
        throw std::runtime_error("nvx310-sim printed no PTY line (got \"" + line + "\")");
    }
}

SimProcess::~SimProcess() {
    Stop();
}

// Reads the whole file again on each call.
std::vector<std::string> SimProcess::RecordLines() const {
    std::vector<std::string> lines;
    std::ifstream in(m_recordPath);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::optional<std::string> SimProcess::WaitForRecord(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // Rereads every 10 ms; the first matching line in file order is returned, possibly one written
    // before the call.
    for (;;) {
        for (const auto& line : RecordLines())
            if (line.rfind(prefix, 0) == 0)
                return line;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> SimProcess::StoredFile(int n) const {
    // n = 3 reads file3.bin in the store directory.
    std::ifstream in(m_storeDir + "/file" + std::to_string(n) + ".bin", std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool SimProcess::Reap(bool block) {
    // Once reaped, the cached status answers every later call.
    if (m_status)
        return true;
    // No child was started.
    if (m_pid <= 0)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // WNOHANG and the child is still running.
    if (r == 0)
        return false;
    if (r < 0) {
        // A failed waitpid is recorded as status -1.
        m_status = -1;
        return true;
    }
    // Example: ended by SIGTERM (15) gives 143.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool SimProcess::Running() {
    return !Reap(false);
}

bool SimProcess::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Polls every 5 ms.
    while (!Reap(false)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int SimProcess::Stop() {
    // Signals only a child not yet reaped.
    if (!Reap(false)) {
        ::kill(m_pid, SIGTERM);
        if (!WaitForExit(std::chrono::seconds(5))) {
            ::kill(m_pid, SIGKILL);
            Reap(true);
        }
    }
    // Closed after the child is reaped.
    if (m_stdin >= 0) {
        ::close(m_stdin);
        m_stdin = -1;
    }
    // -1 when there was never a child.
    return m_status.value_or(-1);
}
