/*
 * Starts a copy of the built program as a child process with standard output on a pipe and
 * standard error in a file, then collects its output lines and exit code. The constructor spawns
 * the program directly, or through a forked session leader when a background terminal is given.
 * ReadSome is the only method that reads the pipe: it splits bytes into m_lines and keeps an
 * unfinished line in m_partial. WaitForLine and Wait both drive it. Once Wait has stored m_status,
 * the destructor no longer kills the process.
 */
#include "upgraderprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

} // namespace

UpgraderProcess::UpgraderProcess(const TempDir& dir, const std::vector<std::string>& arguments,
                                 const std::string& backgroundTerminal)
    : m_dir(dir) {
    // overwrite_existing lets one TempDir host several runs in turn, as tests that call SetUp
    // again with the same directory do.
    const std::string program = dir.File("nvx310-upgrader");
    std::filesystem::copy_file(NVX_BUILD_DIR "/nvx310-upgrader", program,
                               std::filesystem::copy_options::overwrite_existing);

    // argv points into the strings of `store`, so `store` must stay unchanged until spawn or exec;
    // argv[0] is the copy's path and the list ends in nullptr.
    std::vector<std::string> store{program};
    store.insert(store.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // O_CLOEXEC keeps both pipe ends out of the program; the dup2 onto standard output gives a
    // descriptor without that flag, so only that copy stays open in it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    // Truncated at each start, so Errors() shows only this run.
    const std::string errors = dir.File("stderr.txt");
    if (!backgroundTerminal.empty()) {
        StartInBackgroundOf(backgroundTerminal, argv, fds, errors);
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The program starts with the signal dispositions a shell gives it, whatever ours are.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // Ignored dispositions survive exec, so without resetting these a test that ignores SIGINT
    // would hand the program an ignored SIGINT and Wait would not see 130.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, s);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    // An empty mask unblocks every signal in the child.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns its error code rather than setting errno, hence strerror(rc).
    const int rc = ::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    m_out = fds[0];
    // A throwing constructor runs no destructor, so the read end is closed here.
    if (rc != 0) {
        ::close(m_out);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
}

// A new session whose controlling terminal is `terminal`; in it the program runs in a process
// group of its own, as a shell's `program &` does. Between fork and exec only calls that are
// safe in the child of a threaded process.
void UpgraderProcess::StartInBackgroundOf(const std::string& terminal, std::vector<char*>& argv,
                                          const int (&out)[2], const std::string& errors) {
    m_pid = ::fork();
    if (m_pid == 0) {
        ::setsid();
        const int tty = ::open(terminal.c_str(), O_RDWR); // becomes the controlling terminal
        // O_CLOEXEC keeps this descriptor out of the program except as its dup2 copy on standard
        // error.
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (tty < 0 || err < 0)
            ::_exit(126);
        // The program gets a process group of its own, separate from the leader's group, which the
        // terminal took as its foreground group when the leader opened it.
        const pid_t program = ::fork();
        if (program == 0) {
            ::setpgid(0, 0);
            ::dup2(tty, STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The session's leader stays until the program ends and hands on how it ended.
        int status = 0;
        // Retried on EINTR so the exit status is not lost to an interrupted wait.
        while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(out[1]);
    m_out = out[0];
    if (m_pid < 0) {
        ::close(m_out);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
}

UpgraderProcess::~UpgraderProcess() {
    // Only a process whose status was never collected is killed, and it is reaped so no zombie is
    // left.
    if (!m_status && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
}

// True also when nothing arrived within `slice` or poll failed; false only once the pipe is closed
// or at end of output.
bool UpgraderProcess::ReadSome(std::chrono::milliseconds slice) {
    if (m_out < 0)
        return false;
    pollfd p{m_out, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (r <= 0)
        return true;
    char buffer[4096];
    const ssize_t n = ::read(m_out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0) {
        ::close(m_out);
        m_out = -1;
        return false;
    }
    m_partial.append(buffer, static_cast<std::size_t>(n));
    // For example, "a\nb" adds "a" and keeps "b" until its newline arrives; a final line without a
    // newline never reaches Lines().
    for (auto end = m_partial.find('\n'); end != std::string::npos; end = m_partial.find('\n')) {
        m_lines.push_back(m_partial.substr(0, end));
        m_partial.erase(0, end + 1);
    }
    return true;
}

std::optional<std::string>
UpgraderProcess::WaitForLine(const std::function<bool(const std::string&)>& wanted,
                             std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    // Counting from 0, lines read by an earlier Wait or WaitForLine can also satisfy `wanted`.
    std::size_t seen = 0;
    for (;;) {
        for (; seen < m_lines.size(); ++seen)
            if (wanted(m_lines[seen]))
                return m_lines[seen];
        if (SteadyClock::now() >= deadline || !ReadSome(std::chrono::milliseconds(50)))
            break;
    }
    for (; seen < m_lines.size(); ++seen)
        if (wanted(m_lines[seen]))
            return m_lines[seen];
    return std::nullopt;
}

std::optional<int> UpgraderProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!m_status) {
        // Reading while waiting keeps the pipe from filling, which would block a chatty program
        // before it could exit.
        ReadSome(std::chrono::milliseconds(20));
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // For example, SIGINT (2) gives 130.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // On timeout the program keeps running; the destructor kills it.
        if (SteadyClock::now() >= deadline)
            return std::nullopt;
    }
    // Ends only at end of output, once every holder of the write end has closed it.
    while (ReadSome(std::chrono::milliseconds(100))) {
    }
    return m_status;
}

// After this, ReadSome returns false at once, so Wait skips draining and WaitForLine checks only
// lines already read.
void UpgraderProcess::CloseOutput() {
    if (m_out >= 0)
        ::close(m_out);
    m_out = -1;
}

void UpgraderProcess::Signal(int signal) {
    ::kill(m_pid, signal);
}

// Reads the file anew on each call, so while the program runs it shows what has been written so
// far.
std::string UpgraderProcess::Errors() const {
    return m_dir.ReadFile("stderr.txt");
}
