#pragma once
// A pseudo-terminal pair for tests: the program under test opens SlavePath() as its serial
// device, the test plays the device on the master side. Never a real serial port.

#include <chrono>
#include <cstdint>
#include <string>
#include <termios.h>

class PtyPair {
public:
    PtyPair();  // throws std::runtime_error when no pseudo-terminal can be had
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    int MasterFd() const { return m_master; }

    void Write(const std::string& bytes);
    // Reads until `count` bytes came or `timeout` passed; returns what came.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout);
    // Reads until `needle` was seen or `timeout` passed; returns everything read.
    std::string ReadUntil(const std::string& needle, std::chrono::milliseconds timeout);
    // Reads whatever arrives within `quiet` of silence.
    std::string Drain(std::chrono::milliseconds quiet);
    // The terminal attributes the program set on its side (read through the master).
    termios SlaveAttributes() const;
    // Closes the master side: the program's side sees a hang-up.
    void CloseMaster();

private:
    int m_master = -1;
    int m_keepSlave = -1; // keeps the slave side alive so the master does not hang up early
    std::string m_slavePath;
};

// A fresh empty directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    void WriteFile(const std::string& name, const std::string& bytes) const;
    std::string ReadFile(const std::string& name) const;

private:
    std::string m_path;
};
