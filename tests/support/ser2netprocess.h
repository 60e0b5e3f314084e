#pragma once
// Runs the real ser2net (NVX_SER2NET_PATH) in the foreground for one test, on 127.0.0.1
// with a configuration file of its own, serving a device (the simulator's pseudo-terminal).
//
// The constructor picks free TCP ports, writes the YAML file, starts `ser2net -n -d -c FILE`
// and returns once every port listens. Stop() (and the destructor) end it with SIGTERM, then
// SIGKILL. Not thread-safe: one test thread owns an instance.

#include <chrono>
#include <string>
#include <sys/types.h>

#include "support/pty.h"

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int FreeTcpPort();

class Ser2netProcess {
public:
    // Serves `device` at rfc2217://127.0.0.1:Rfc2217Port() and socket://127.0.0.1:SocketPort()
    // (the raw port's line: 19200 8N1 with RTS/CTS). Throws std::runtime_error when ser2net
    // does not start.
    explicit Ser2netProcess(const std::string& device);
    ~Ser2netProcess();
    Ser2netProcess(const Ser2netProcess&) = delete;
    Ser2netProcess& operator=(const Ser2netProcess&) = delete;

    int Rfc2217Port() const { return m_rfc2217Port; }
    int SocketPort() const { return m_socketPort; }
    std::string Rfc2217Url() const {
        return "rfc2217://127.0.0.1:" + std::to_string(m_rfc2217Port);
    }
    std::string SocketUrl() const { return "socket://127.0.0.1:" + std::to_string(m_socketPort); }
    void Stop();

private:
    TempDir m_dir;
    int m_rfc2217Port = 0;
    int m_socketPort = 0;
    pid_t m_pid = -1;
};
