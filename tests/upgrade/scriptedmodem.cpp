/*
 * A scripted modem for tests: a PeerThread runs Run, which polls the pty's master side, logs every
 * byte it reads into m_received, cuts the bytes into commands and passes each to Handle. Handle
 * records the command and writes the reply that On scripted for that arrival. The test thread
 * reads the log through Commands, Received, Count and the two waits, all under m_mutex, and
 * m_arrived wakes the waits after each command. m_rules is read by the thread without the mutex,
 * so every On call has to come before Start. Stop, or destruction, sets the stop flag and joins
 * the thread.
 */
#include "scriptedmodem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

PeerThread::PeerThread(std::function<void(const std::atomic<bool>& stop)> body)
    : m_thread([this, body = std::move(body)] { body(m_stop); }) {}

PeerThread::~PeerThread() {
    m_stop = true;
    // Join waits for the body to return, so a body that never checks `stop` blocks the destructor
    // for good.
    m_thread.join();
}

void ScriptedModem::On(const std::string& command, std::vector<std::string> replies) {
    m_rules[command] = std::move(replies);
}

void ScriptedModem::Start() {
    m_thread = std::make_unique<PeerThread>([this](const std::atomic<bool>& stop) { Run(stop); });
}

void ScriptedModem::Stop() {
    // Resetting the pointer runs ~PeerThread, which stops and joins the thread; with no thread
    // running it does nothing.
    m_thread.reset();
}

std::vector<std::string> ScriptedModem::Commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::string ScriptedModem::Received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

int ScriptedModem::Count(const std::string& command) const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count(m_commands.begin(), m_commands.end(), command));
}

bool ScriptedModem::WaitForCommands(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_commands.size() >= count; });
}

bool ScriptedModem::WaitFor(const std::string& command, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] {
        return std::find(m_commands.begin(), m_commands.end(), command) != m_commands.end();
    });
}

void ScriptedModem::Run(const std::atomic<bool>& stop) {
    std::string pending;
    while (!stop) {
        pollfd p{m_pty.MasterFd(), POLLIN, 0};
        // The 5 ms poll timeout bounds how long the loop goes without checking `stop`, which keeps
        // Stop quick.
        if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN))
            continue;
        char buffer[512];
        ssize_t n = ::read(m_pty.MasterFd(), buffer, sizeof buffer);
        if (n <= 0)
            continue;
        {
            std::lock_guard lock(m_mutex);
            m_received.append(buffer, static_cast<std::size_t>(n));
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // Takes out every complete command that `pending` holds; an incomplete one stays there and
        // is finished by a later read.
        for (;;) {
            std::string command;
            if (pending.empty()) {
                break;
            } else if (pending[0] == '\x18' || pending[0] == '\x08') {
                // A sender's cancel with no transfer running: line noise to this device.
                pending.erase(0, 1);
                continue;
            } else if (pending[0] == '\x01') {
                // Fewer than three bytes means the binary command is only partly read; a lone
                // "\x01" waits for the next read.
                if (pending.size() < 3)
                    break;
                command = pending.substr(0, 3);
                pending.erase(0, 3);
            } else if (pending[0] == '\x1A') {
                command = pending.substr(0, 1);
                pending.erase(0, 1);
            } else {
                // Text runs up to CR: "AT+WDWL\r\n" gives the command "AT+WDWL", and the LF left
                // behind starts the next text command.
                std::size_t cr = pending.find('\r');
                if (cr == std::string::npos)
                    break;
                command = pending.substr(0, cr);
                pending.erase(0, cr + 1);
            }
            Handle(command);
        }
    }
}

void ScriptedModem::Handle(const std::string& command) {
    std::size_t seen = 0;
    {
        std::lock_guard lock(m_mutex);
        // `seen` counts only the earlier arrivals, so the first arrival picks replies[0].
        seen = static_cast<std::size_t>(std::count(m_commands.begin(), m_commands.end(), command));
        m_commands.push_back(command);
    }
    m_arrived.notify_all();
    auto rule = m_rules.find(command);
    if (rule == m_rules.end() || rule->second.empty())
        return;
    // The last reply repeats: with replies {"\x15", "ERROR\r\n"}, the third arrival has seen = 2,
    // min(2, 1) = 1, so it is answered "ERROR\r\n" again.
    const std::string& reply = rule->second[std::min(seen, rule->second.size() - 1)];
    if (!reply.empty())
        m_pty.Write(reply);
}

std::string Visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", c);
            out += hex;
        }
    }
    return out;
}

std::string CaseName(const std::string& text) {
    std::string name;
    for (unsigned char c : text)
        name.push_back(std::isalnum(c) ? static_cast<char>(c) : '_');
    return name.empty() ? "empty" : name;
}
