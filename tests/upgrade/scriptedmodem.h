#pragma once
// A scripted NVX-310 on the master side of a pseudo-terminal, for the exchange and
// sequencer tests: it splits what the program sends into commands (a three-byte binary
// command 0x01 x 0x04, a lone 0x1A, or an AT text ended by CR; CAN and BS between them are
// dropped, as a device with no transfer running ignores a sender's cancel) and answers each
// from a table. Runs on its own thread from Start() until Stop() or destruction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"

// A thread playing the device with a free-form body; the body must return soon after
// `stop` turns true.
class PeerThread {
public:
    explicit PeerThread(std::function<void(const std::atomic<bool>& stop)> body);
    ~PeerThread();
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class ScriptedModem {
public:
    explicit ScriptedModem(PtyPair& pty) : m_pty(pty) {}
    ~ScriptedModem() { Stop(); }
    ScriptedModem(const ScriptedModem&) = delete;
    ScriptedModem& operator=(const ScriptedModem&) = delete;

    // The n-th arrival of `command` (AT text without its CR, or the binary bytes) is
    // answered with replies[n]; the last reply repeats. An empty reply is silence.
    // Later calls for the same command replace the earlier ones.
    void On(const std::string& command, std::vector<std::string> replies);
    void Start();
    void Stop();

    std::vector<std::string> Commands() const;
    std::string Received() const;
    int Count(const std::string& command) const;
    // Waits (real time) until at least `count` commands came.
    bool WaitForCommands(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits (real time) until `command` came at least once.
    bool WaitFor(const std::string& command, std::chrono::milliseconds timeout) const;

private:
    void Run(const std::atomic<bool>& stop);
    void Handle(const std::string& command);

    PtyPair& m_pty;
    std::map<std::string, std::vector<std::string>> m_rules;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<std::string> m_commands;
    std::string m_received;
    std::unique_ptr<PeerThread> m_thread;
};

// Printable form of bytes for assertion messages: control bytes as <xx>.
std::string Visible(const std::string& bytes);
// A test name made of a case description: letters and digits kept, the rest as '_'.
std::string CaseName(const std::string& text);
