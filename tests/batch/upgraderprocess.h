#pragma once
// Runs the built program as a child process in batch mode, the way a script would: a copy
// of the program in a temporary directory (so its settings file and firmware files lie
// beside it, as the demo has them), standard input from /dev/null, standard output read
// line by line, standard error kept in a file of that directory.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/pty.h"

class UpgraderProcess {
public:
    // `dir` holds the copy, its settings file and the firmware files; it must outlive this.
    // With `backgroundTerminal` (a pseudo-terminal's path) standard input is that terminal
    // instead, and the program runs outside its foreground process group, as `program &` in
    // a shell does.
    UpgraderProcess(const TempDir& dir, const std::vector<std::string>& arguments,
                    const std::string& backgroundTerminal = {});
    ~UpgraderProcess(); // kills the program if it still runs
    UpgraderProcess(const UpgraderProcess&) = delete;
    UpgraderProcess& operator=(const UpgraderProcess&) = delete;

    // Reads output until a line satisfies `wanted`; that line, or nothing after `timeout`
    // or at the end of the output.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& wanted,
                                           std::chrono::milliseconds timeout);
    // Reads output to its end and waits for the program to exit; its exit code (128 + the
    // signal when killed), or nothing after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int signal);
    // Stops reading standard output and closes it, as `head -n 1` does after its line.
    void CloseOutput();

    const std::vector<std::string>& Lines() const { return m_lines; }
    std::string Errors() const; // what it wrote on standard error

private:
    void StartInBackgroundOf(const std::string& terminal, std::vector<char*>& argv,
                             const int (&out)[2], const std::string& errors);
    // Reads what is there within `slice`; false at the end of the output.
    bool ReadSome(std::chrono::milliseconds slice);

    const TempDir& m_dir;
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_partial;
    std::vector<std::string> m_lines;
    std::optional<int> m_status;
};
