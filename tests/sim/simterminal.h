#pragma once
// The test's side of the simulator's line: its pseudo-terminal opened as a terminal in raw
// mode, as the upgrader opens it. Plus an XMODEM block builder and an lrzsz sender, so the
// receiver can be driven both by hand (to the byte) and by a real third-party sender.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

class SimTerminal {
public:
    explicit SimTerminal(const std::string& devicePath); // throws std::runtime_error
    ~SimTerminal();
    SimTerminal(const SimTerminal&) = delete;
    SimTerminal& operator=(const SimTerminal&) = delete;

    void Write(std::string_view bytes);
    // Reads until `count` bytes came or `timeout` passed.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout);
    // Reads byte by byte until `needle` was seen or `timeout` passed, so nothing after the
    // needle is taken from the line.
    std::string ReadUntil(std::string_view needle,
                          std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Reads whatever arrives until `quiet` passes without a byte.
    std::string Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
    // Sends `command` and CR, returns everything up to and including the final result
    // code ("OK" or "ERROR", in either case), or what came within the time-out.
    std::string Command(const std::string& command,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Sends a command and expects the single byte 0x15 (after the echo); true when it came.
    bool StartDownload();
    // Whether the other side has hung up (a read reports end of file or EIO).
    bool HungUp(std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
};

// One XMODEM block on the wire: SOH for 128 data bytes, STX for 1024, then the number, its
// complement, the data and CRC-16 (high byte first) or the 8-bit checksum.
std::string XmodemBlock(unsigned number, std::string_view data, bool crc);
// The first `count` bytes of a repeatable pseudo-random sequence.
std::string TestBytes(std::size_t count, unsigned seed);

// Runs lrzsz `sx` with `args` on the simulator's device as its stdin and stdout; returns its
// exit status, or -1 when it did not end within `timeout` (it is then killed).
int RunSx(const std::string& devicePath, const std::vector<std::string>& args,
          std::chrono::milliseconds timeout);
