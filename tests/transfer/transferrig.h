#pragma once
// What the transfer tests share: a port on a pseudo-terminal (or another device) named COM7
// through a settings file, a TScProtocol configured as the session window configures it,
// a record of its events, and a scripted XMODEM receiver that plays the device on the
// master side of the pseudo-terminal from its own thread.
//
// The events arrive through the Qt event loop, so a test spins it (SpinUntil, WaitFinish)
// while the receiver thread talks to the transmitter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial/clock.h"
#include "serial/comport.h"
#include "support/pty.h"
#include "transfer/scprotocol.h"

using namespace std::chrono_literals;

// CRC-16/XMODEM computed bit by bit, independent of the engine's table.
std::uint16_t ReferenceCrc(const std::string& bytes);
// A file's bytes: a repeating pattern that differs from block to block.
std::string Pattern(std::size_t size, unsigned seed = 1);

struct TransferRig {
    // device: the path COM7 maps to; empty for the rig's own pseudo-terminal.
    explicit TransferRig(Clock& clock = systemClock(), const std::string& device = {});
    ~TransferRig();

    // The session window's configuration of its ScProtocol.
    void ConfigureAsSession();
    // Writes a file into the rig's directory and returns its path.
    std::string AddFile(const std::string& name, const std::string& bytes) const;
    // Sets the mask and starts the transfer.
    void Send(const std::string& path);
    // Spins the event loop until pred holds or the real-time deadline passes.
    bool SpinUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 30s);
    bool WaitFinish(std::chrono::milliseconds deadline = 60s);
    int FinishCode() const { return finishes.empty() ? 1 : finishes.front(); }

    static constexpr int ComNumber = 7;
    PtyPair pty;
    TempDir dir;
    std::string settings;
    TScComPort port;
    TScProtocol protocol;
    std::vector<int> finishes;
    std::vector<int> errors;
    std::vector<std::uint16_t> statusOptions;
    std::vector<std::uint16_t> logs;
    // "status:N", "error:N", "finish:N" in the order they were raised.
    std::vector<std::string> eventOrder;
};

// One unit on the wire as a receiver sees it.
struct Frame {
    std::uint8_t Start = 0; // SOH, STX, EOT or CAN
    std::uint8_t Number = 0;
    std::uint8_t Complement = 0;
    std::string Data;  // the block's data; for CAN the rest of what came
    std::string Check; // CRC (2 bytes) or checksum (1 byte)
};

class ScriptedReceiver {
public:
    explicit ScriptedReceiver(PtyPair& pty) : m_pty(pty) {}
    void Put(std::uint8_t byte) { m_pty.Write(std::string(1, static_cast<char>(byte))); }
    // The next frame; nullopt when nothing (or only part of a frame) came in time.
    std::optional<Frame> Next(bool crc, std::chrono::milliseconds timeout = 10s);
    // Whatever arrives until `quiet` passes without a byte.
    std::string Rest(std::chrono::milliseconds quiet = 300ms) { return m_pty.Drain(quiet); }
    // Whether a block frame is intact (number, complement, check).
    static bool Intact(const Frame& frame, bool crc);

private:
    PtyPair& m_pty;
};

// Runs a receiver script on its own thread; joined on destruction.
class ReceiverThread {
public:
    explicit ReceiverThread(std::function<void()> script) : m_thread(std::move(script)) {}
    ~ReceiverThread() { Join(); }
    void Join() {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};
