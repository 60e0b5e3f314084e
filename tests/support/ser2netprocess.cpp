/*
 * Starts ser2net on two free loopback ports and waits until the kernel lists both as listening.
 * Listening reads /proc/net/tcp instead of connecting, and FreeTcpPort lets the kernel choose a
 * port. Stop sends SIGTERM, waits, then sends SIGKILL and reaps; it is also used when start-up
 * times out.
 */
#include "support/ser2netprocess.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so ser2net inherits the test's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Whether something listens on 127.0.0.1:port (read from the kernel's table: a probing
// connection would take the served device for a moment).
bool Listening(int port) {
    // The first line is a header, skipped below.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is TCP LISTEN.
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

} // namespace

// Binding to port 0 lets the kernel pick one; the socket is closed before returning, so the port
// is only free at that moment.
int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free TCP port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

Ser2netProcess::Ser2netProcess(const std::string& device) {
    // Each call closes its socket, so two calls may return the same port; the loop draws again
    // until they differ.
    m_rfc2217Port = FreeTcpPort();
    do
        m_socketPort = FreeTcpPort();
    while (m_socketPort == m_rfc2217Port);
    const std::string config = m_dir.File("ser2net.yaml");
    {
        std::ofstream out(config);
        out << "connection: &remote\n"
               "  accepter: telnet(rfc2217),tcp,127.0.0.1,"
            << m_rfc2217Port
            << "\n"
               "  connector: serialdev,"
            << device
            << ",19200n81,local\n"
               "  options:\n"
               "    kickolduser: false\n"
               "connection: &raw\n"
               "  accepter: tcp,127.0.0.1,"
            << m_socketPort
            << "\n"
               "  connector: serialdev,"
            << device
            << ",19200n81,local,rtscts\n"
               "  options:\n"
               "    kickolduser: false\n";
    }
    // -n keeps ser2net in the foreground, so m_pid is the server itself and can be waited for.
    std::vector<std::string> args = {NVX_SER2NET_PATH, "-n", "-d", "-c", config};
    // argv points into `args`, which must outlive the spawn.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // ser2net's own chatter (mDNS and the like) goes to its log file, not into the test's.
    ::posix_spawn_file_actions_addopen(&actions, 1, m_dir.File("ser2net.log").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH; rc is an error number, not -1 with errno.
    const int rc = ::posix_spawn(&m_pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start ser2net at " + args[0]);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Checks every 20 ms, for up to 10 seconds.
    while (!(Listening(m_rfc2217Port) && Listening(m_socketPort))) {
        int status = 0;
        // The exit is reaped here; m_pid is set to -1 so Stop does not signal a reaped process.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("ser2net ended: " + m_dir.ReadFile("ser2net.log"));
        }
        if (Clock::now() > deadline) {
            // Stopped before throwing, because the destructor does not run when the constructor
            // throws.
            Stop();
            throw std::runtime_error("ser2net does not listen");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Ser2netProcess::~Ser2netProcess() {
    Stop();
}

void Ser2netProcess::Stop() {
    // Does nothing after a stop or after an exit during start-up.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Gives SIGTERM 5 seconds, checked every 10 ms, before SIGKILL and a blocking wait that reaps
    // the process.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}
