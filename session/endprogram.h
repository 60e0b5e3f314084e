#pragma once
// The program a station runs once for every session that ended (--on-end PROGRAM, or
// ONEND=PROGRAM in the settings file): to print a label, light a lamp or send the result on.
//
// It is run without a shell, as the path it is named by, on a thread of its own (never the
// window's), with the session's history record as one JSON line on its standard input and
// NVX_OUTCOME, NVX_PORT, NVX_SLOT, NVX_MODEM_SERIAL, NVX_RELEASE and NVX_TRACE added to its
// environment (any of ours it inherited taken out). One that runs longer than its limit (30 s) is
// stopped: SIGTERM, and SIGKILL a moment later. What came of it never changes the session's
// outcome.

#include <chrono>
#include <functional>
#include <string>

#include "history/upgradehistory.h"

struct EndProgramRun {
    std::string program;                    // as given; "" runs nothing
    UpgradeRecord record;                   // what the session recorded
    std::chrono::milliseconds limit{30000}; // how long it may run
    // Told once it is over: what came of it ("exit status 0", "stopped after 30 s",
    // "cannot be run: ...") and the first lines it wrote (stdout and stderr together).
    std::function<void(const std::string& result, const std::string& output)> done;
    // Told when it failed: its path and what came of it.
    std::function<void(const std::string& problem)> failed;
};

// Starts the program; returns at once. The program's exit is waited for off the caller's
// thread (the program's own exit waits for it as it waits for a hand-back).
void RunEndProgram(EndProgramRun run);

// Runs the program and waits for it (what RunEndProgram does on its thread). Returns true
// when it exited with status 0.
bool RunEndProgramNow(const EndProgramRun& run, std::string& result, std::string& output);

// The ONEND= line of the settings file at `path`; "" when it has none or cannot be read.
std::string EndProgramOf(const std::string& settingsFile);

// How much of the program's output is kept.
inline constexpr std::size_t kEndProgramOutputKept = 2000;
