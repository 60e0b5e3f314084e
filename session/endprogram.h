#pragma once
// The end program: a program a station runs once for every session that ended (--on-end
// PROGRAM, or ONEND=PROGRAM in the settings file, a relative path there taken from the
// settings file's folder): to print a label, light a lamp or send the result on. The start
// program (--on-start PROGRAM, ONSTART=PROGRAM) is the same kind of program, run when a
// session reaches its device: to light the slot's lamp while it runs.
//
// It is run without a shell, as the path it is named by, on a thread of its own (never the
// window's), with NVX_EVENT ("end" or "start"; a bench's line runs the start program with
// "stop", "hold" and "resume" too: bench/lineguard.h), NVX_OUTCOME, NVX_PORT, NVX_SLOT,
// NVX_MODEM_SERIAL, NVX_RELEASE, NVX_TRACE (NVX_REASON for the line's events),
// NVX_IMAGE_SHA256 and NVX_SIGNER (the image's SHA-256 and the fingerprint of the key that
// signed the release; empty when unknown or not signed) added to its environment (any of ours it
// inherited taken out; at the start NVX_OUTCOME and NVX_MODEM_SERIAL are empty). The end
// program gets the session's history record as one JSON line on its standard input; the start
// program's standard input is at its end at once. A start program runs beside the session and
// never holds it up. It starts clean: every signal at the
// system's default and none blocked, no descriptor of ours open but its standard input, output
// and error, in a process group of its own. What it leaves running when it exits is killed with
// its group. One that runs longer than its limit (30 s) is stopped: SIGTERM to its group, and
// SIGKILL kEndProgramGrace later; so is one still running when the program exits
// (session/handback.h). What came of it never changes the session's outcome.
//
// ProgramListener is the station's programs as one listener of a session's events
// (session/sessionevents.h): it runs the start program when the session starts and the end
// program when the session is handed back, with the record as written, and tells the stream
// ProgramRan when each is over. A session taken up from its trace (session/takenup.h) is only
// handed back: its end program runs, no start program. A session's end program starts only once its start program
// has ended (on the end program's own thread, bounded by the start program's limit).

#include <chrono>
#include <functional>
#include <string>

#include "history/upgradehistory.h"
#include "session/sessionevents.h"

struct EndProgramRun {
    std::string program;                    // as given; "" runs nothing
    // NVX_EVENT: "end"; "start"; or the line's "stop", "hold" and "resume" (bench/lineguard.h,
    // with NVX_REASON). Only "end" has the record on its input.
    std::string event = "end";
    UpgradeRecord record;                   // what the session recorded (so far, at the start)
    std::string reason;                     // NVX_REASON: why the line stopped or a slot is held
    std::chrono::milliseconds limit{30000}; // how long it may run
    // Told once it is over: what came of it ("exit status 0", "stopped after 30 s",
    // "stopped at the program's exit", "cannot be run: ...", an exit status or signal with
    // ", what it left running killed" when its group still had members once it ended) and the
    // first lines it wrote (stdout and stderr together).
    std::function<void(const std::string& result, const std::string& output)> done;
    // Told when it failed: its path and what came of it.
    std::function<void(const std::string& problem)> failed;
    // Runs on the program's thread before it starts (an end program waits there for its
    // session's start program, so a lamp's last word is the end's).
    std::function<void()> before;
};

// After SIGTERM, how long an end program has to go before SIGKILL.
inline constexpr std::chrono::milliseconds kEndProgramGrace{2000};

// Starts the program; returns at once. The program's exit is waited for off the caller's
// thread (the program's own exit waits for it as it waits for a hand-back).
void RunEndProgram(EndProgramRun run);

// Runs the program and waits for it (what RunEndProgram does on its thread). Returns true
// when it exited with status 0.
bool RunEndProgramNow(const EndProgramRun& run, std::string& result, std::string& output);

// The ONEND= line of the settings file at `path`, a relative path made absolute from the
// settings file's folder; "" when it has none or cannot be read.
std::string EndProgramOf(const std::string& settingsFile);
// The same for any key naming a file (ONSTART=, METRICS=).
std::string SettingsPathOf(const std::string& settingsFile, const std::string& key);

// The program exits: every end program still running is stopped at once (SIGTERM to its
// group, SIGKILL after kEndProgramGrace), and one that starts later as soon as it has started;
// each tells "stopped at the program's exit". For the exit only (session/handback.h): it is
// never taken back.
void StopEndProgramsForExit();

// How much of the program's output is kept.
inline constexpr std::size_t kEndProgramOutputKept = 2000;

class ProgramListener final : public SessionListener {
public:
    // `events`: the stream this listener is attached to. `endProgram`: --on-end's, or "" for
    // the ONEND= of `settingsFile` as it reads when the session starts; `startProgram` the
    // same with --on-start and ONSTART=. `problem`: told, on the program's thread, when a
    // program failed.
    ProgramListener(std::weak_ptr<SessionListener> events, std::string settingsFile,
                    std::string endProgram, std::string startProgram,
                    std::function<void(const std::string&)> problem);

    void Started(SessionStart& start) override;
    void HandedBack(const UpgradeRecord& record) override;

private:
    std::weak_ptr<SessionListener> m_events;
    std::string m_settingsFile;
    std::string m_endProgram; // once started: the one run, "" for none
    bool m_started = false;   // Started came (a session taken up from its trace has none)
    std::string m_startProgram;
    struct StartDone;
    std::shared_ptr<StartDone> m_startDone; // while a start program may run
    std::function<void(const std::string&)> m_problem;
};
