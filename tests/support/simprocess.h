#pragma once
// Runs the device simulator nvx310-sim (NVX_SIM_PATH) as a child process for one test.
//
// The simulator gets a private record file and store directory (unless the arguments name
// their own) and --stdin-quit with a pipe we hold, so it also ends when the test process
// dies. The constructor returns once the simulator has printed its "PTY /dev/pts/N" line
// (or "DEVICE PATH" with --device); DevicePath() is then the device to open. The destructor stops
// the simulator (SIGTERM, then SIGKILL if it does not end within a few seconds) and reaps it.
//
// Not thread-safe: one test thread owns an instance.

#include "support/pty.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class SimProcess {
public:
    // Throws std::runtime_error when the simulator cannot be started or prints no PTY line
    // within `startTimeout`.
    explicit SimProcess(std::vector<std::string> args = {},
                        std::chrono::milliseconds startTimeout = std::chrono::seconds(10));
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& DevicePath() const { return m_devicePath; }
    const std::string& RecordPath() const { return m_recordPath; }
    const std::string& StoreDir() const { return m_storeDir; }
    pid_t Pid() const { return m_pid; }

    // Every line of the record so far, without line ends.
    std::vector<std::string> RecordLines() const;
    // Waits until a record line starts with `prefix`; returns that line, or nothing when
    // `timeout` passed first.
    std::optional<std::string> WaitForRecord(const std::string& prefix,
                                             std::chrono::milliseconds timeout) const;
    // The n-th received file as stored (file<n>.bin); nothing when it was not stored.
    std::optional<std::string> StoredFile(int n) const;

    // True while the simulator runs (reaps it when it has ended on its own).
    bool Running();
    // Waits up to `timeout` for the simulator to end on its own; true when it has.
    bool WaitForExit(std::chrono::milliseconds timeout);
    // SIGTERM and wait; returns the exit status (128 + signal when killed by a signal).
    // Later calls return the same status.
    int Stop();

private:
    bool Reap(bool block);

    TempDir m_dir;
    std::string m_recordPath;
    std::string m_storeDir;
    std::string m_devicePath;
    pid_t m_pid = -1;
    int m_stdin = -1; // write end of the simulator's stdin; closing it ends the simulator
    std::optional<int> m_status;
};
