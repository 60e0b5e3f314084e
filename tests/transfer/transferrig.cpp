/*
 * Provides the shared harness for the transfer tests: a bit-by-bit CRC and a repeatable byte
 * pattern to build and check files, a rig that maps COM7 through its settings file and port
 * resolver and wires the protocol's events into plain vectors, and a receiver that parses frames
 * from the pty master. A test opens the port, calls Send, then spins the Qt event loop with
 * SpinUntil or WaitFinish so queued protocol events reach the vectors. The receiver runs on a
 * second thread, so the vectors must only be read from the test thread.
 */
#include "transferrig.h"

#include <QCoreApplication>
#include <QThread>

#include "session/sessionsetup.h"
#include "transfer/xmodem.h"

// Shifts most significant bit first with polynomial 0x1021 from a zero start: each byte is XORed
// into the high 8 bits, then shifted eight times. The masks keep the value within 16 bits because
// unsigned is wider. An empty string gives 0.
std::uint16_t ReferenceCrc(const std::string& bytes) {
    unsigned crc = 0;
    for (unsigned char byte : bytes) {
        crc ^= static_cast<unsigned>(byte) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

// The result depends only on size and seed, so a test can rebuild expected contents by calling it
// again. The seed is scrambled first so that nearby seeds start from unrelated states. Each byte
// is bits 16 to 23 of the state after one linear congruential step. Size 0 gives an empty string.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((x >> 16) & 0xFF);
    }
    return bytes;
}

TransferRig::TransferRig(Clock& clock, const std::string& device) : port(clock) {
    settings = dir.File("nvx310-upgrader.ini");
    dir.WriteFile("nvx310-upgrader.ini",
                  "COM" + std::to_string(ComNumber) + "=" + (device.empty() ? pty.SlavePath() : device) + "\r\n");
    // Resolves the same path the settings file names, captured by value so the lambda does not
    // refer to the device argument after the constructor returns. Any other COM number resolves to
    // an empty string.
    port.SetDeviceResolver([mapped = device.empty() ? pty.SlavePath() : device](int n) {
        return n == ComNumber ? mapped : std::string();
    });
    port.SetLockDirectory(dir.Path());
    port.SetComNumber(ComNumber);
    port.SetBaud(19200);
    port.SetDataBits(8);
    port.SetStopBits(1);
    port.SetParity(pNone);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    // The handlers are installed after the port settings, and the port stays closed until a test
    // opens it.
    ConfigureAsSession();
}

TransferRig::~TransferRig() {
    // The session closes its port before its components go.
    port.Close();
}

void TransferRig::ConfigureAsSession() {
    ConfigureUpgradeProtocol(protocol, port);
    // Finish, error and status each go to their own vector and to eventOrder. Log codes go only to
    // logs, so eventOrder never holds them. FinishCode reads the first finish, so a test that runs
    // twice must clear finishes in between.
    protocol.OnProtocolFinish = [this](TScCustomProtocol&, int code) {
        finishes.push_back(code);
        eventOrder.push_back("finish:" + std::to_string(code));
    };
    protocol.OnProtocolError = [this](TScCustomProtocol&, int code) {
        errors.push_back(code);
        eventOrder.push_back("error:" + std::to_string(code));
    };
    protocol.OnProtocolStatus = [this](TScCustomProtocol&, std::uint16_t options) {
        statusOptions.push_back(options);
        eventOrder.push_back("status:" + std::to_string(options));
    };
    protocol.OnProtocolLog = [this](TScCustomProtocol&, std::uint16_t code) { logs.push_back(code); };
}

std::string TransferRig::AddFile(const std::string& name, const std::string& bytes) const {
    dir.WriteFile(name, bytes);
    return dir.File(name);
}

// The finish arrives only once the event loop is spun, so a caller follows this with WaitFinish.
void TransferRig::Send(const std::string& path) {
    protocol.SetFileMask(path);
    protocol.StartTransmit();
}

// The predicate is tested before the clock, so one that already holds returns true even with a
// zero deadline. It uses real time from steady_clock, not the rig's Clock. Each pass handles
// events for up to 10 ms, then sleeps 1 ms.
bool TransferRig::SpinUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool TransferRig::WaitFinish(std::chrono::milliseconds deadline) {
    return SpinUntil([this] { return !finishes.empty(); }, deadline);
}

// EOT returns with only Start set. CAN, or any start byte other than STX or SOH, swallows what
// follows until 300 ms of quiet into Data. A block needs number, complement, data and check. For
// example, STX with CRC needs 2 + 1024 + 2 = 1028 more bytes. A short read returns nullopt, and
// those bytes are dropped.
std::optional<Frame> ScriptedReceiver::Next(bool crc, std::chrono::milliseconds timeout) {
    const std::string head = m_pty.Read(1, timeout);
    if (head.empty())
        return std::nullopt;
    Frame frame;
    frame.Start = static_cast<std::uint8_t>(head[0]);
    if (frame.Start == cEot)
        return frame;
    if (frame.Start == cCan) {
        frame.Data = m_pty.Drain(300ms);
        return frame;
    }
    const std::size_t length = frame.Start == cStx ? 1024 : frame.Start == cSoh ? 128 : 0;
    if (length == 0) {
        frame.Data = m_pty.Drain(300ms);
        return frame;
    }
    const std::size_t rest = 2 + length + (crc ? 2 : 1);
    const std::string body = m_pty.Read(rest, timeout);
    if (body.size() != rest)
        return std::nullopt;
    frame.Number = static_cast<std::uint8_t>(body[0]);
    frame.Complement = static_cast<std::uint8_t>(body[1]);
    frame.Data = body.substr(2, length);
    frame.Check = body.substr(2 + length);
    return frame;
}

// Number and complement are promoted to int, so they must sum to exactly 255. For example, block 1
// needs 254, and block 0 needs 255. The CRC is expected high byte first. The checksum is the low 8
// bits of the byte sum.
bool ScriptedReceiver::Intact(const Frame& frame, bool crc) {
    if (frame.Number + frame.Complement != 255)
        return false;
    if (crc) {
        const std::uint16_t expected = ReferenceCrc(frame.Data);
        return frame.Check.size() == 2 && static_cast<std::uint8_t>(frame.Check[0]) == (expected >> 8) &&
               static_cast<std::uint8_t>(frame.Check[1]) == (expected & 0xFF);
    }
    unsigned sum = 0;
    for (unsigned char byte : frame.Data)
        sum += byte;
    return frame.Check.size() == 1 && static_cast<std::uint8_t>(frame.Check[0]) == (sum & 0xFF);
}
