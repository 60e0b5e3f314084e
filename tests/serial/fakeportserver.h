#pragma once
// Small stand-ins for a port server, on 127.0.0.1, for what the real ser2net never does.
//
// FakePortServer takes one connection on a thread of its own. It agrees to every telnet
// option and answers each COM-PORT-OPTION command by echoing its value, except as
// `answer` changes it; or says nothing at all when `silent`. Once it has answered the
// PURGE-DATA command an opening ends with, `afterOpen` (when given) takes over the
// connection on the server's thread; it should return soon after `stop` is set, and the
// server closes the connection when it returns.
//
// BlackHole is a listening address whose queue is full: a connect to it gets no answer,
// as from a machine that is switched off.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

class FakePortServer {
public:
    using Answer = std::function<Bytes(std::uint8_t command, Bytes value)>;
    using AfterOpen = std::function<void(int fd, const std::atomic<bool>& stop)>;

    FakePortServer(Answer answer, bool silent, AfterOpen afterOpen = {});
    ~FakePortServer();
    FakePortServer(const FakePortServer&) = delete;
    FakePortServer& operator=(const FakePortServer&) = delete;

    int Port() const { return m_port; }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    // Whether the server has closed its side of the connection (it does when the client
    // did, or when `afterOpen` returned).
    bool Closed() const { return m_closed; }

    // Echoes every value.
    static Bytes Echo(std::uint8_t, Bytes value) { return value; }
    // Sends all of `bytes`, waiting for room as long as it takes or until `stop`; false when
    // the connection broke or stop came first.
    static bool SendAll(int fd, const Bytes& bytes, const std::atomic<bool>& stop);
    // Keeps the connection open without reading until `stop`.
    static void Hold(const std::atomic<bool>& stop);

private:
    void serve();

    Answer m_answer;
    bool m_silent;
    AfterOpen m_afterOpen;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::thread m_thread;
};

class BlackHole {
public:
    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    int Port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};
