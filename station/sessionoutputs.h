#pragma once
// SessionOutputs: every output of every session of one run (the desktop program, a batch
// run, a bench), attached to each session's stream in one place for every face:
//
//   the trace (session/tracelistener.h), the history record (session/upgraderecorder.h), the
//   station's start and end programs (session/endprogram.h), the journal and the dashboard's
//   figures (station/stationoutputs.h)
//
// in that order: the trace names its file in the facts the record carries, and the end
// program runs with the record as written. A face makes one SessionOutputs for its run and
// hands Wiring() to each of its sessions (SessionCore::Options::outputs); the sessions an
// earlier run did not live to record (session/interrupted.h) go through the same outputs
// (TellTakenUp), so whatever a session's end reaches, theirs reaches too.
//
// A taken-up session's record and trace were written by the take-up; what is told here is its
// end: Ended with its last state (outcome "interrupted", its error, its releases, its trace),
// then HandedBack with its record as written. The journal gets its entry, the figures count
// it, and the end program runs for it (NVX_EVENT=end, NVX_OUTCOME=interrupted, the record on
// its standard input); no start program runs, for the session is long over, and the trace and
// the record, which listen from a session's start, do nothing for it.
//
// Threads. Make it, attach sessions and tell the taken-up ones on the thread of the run's
// event loop (the figures are that thread's), once the termination signals are blocked (end
// programs run on threads of their own, which the program's exit waits for:
// session/handback.h).

#include <memory>
#include <string>
#include <vector>

#include "session/interrupted.h"
#include "session/sessionevents.h"
#include "station/stationoutputs.h"

class ProblemSink;

struct OutputSettings {
    std::string settingsFile; // ONEND= and ONSTART=, read as each session starts
    std::string endProgram;   // --on-end's; "" for the settings file's ONEND=
    std::string startProgram; // --on-start's; "" for ONSTART=
    StationSettings station;  // the journal and the figures (StationSettingsOf)
};

class SessionOutputs : public std::enable_shared_from_this<SessionOutputs> {
public:
    // `problems`: where a program that failed or a figure not written is told. `journal`:
    // where the journal's entries go (the system journal when null).
    static std::shared_ptr<SessionOutputs> Make(OutputSettings settings,
                                                std::shared_ptr<ProblemSink> problems,
                                                std::unique_ptr<JournalSink> journal = nullptr);

    // Outputs of no station: a session's trace and record, and the programs the settings file
    // names (the desktop's windows without a run's own, tests).
    static std::shared_ptr<SessionOutputs> Own(const std::string& settingsFile,
                                               std::shared_ptr<ProblemSink> problems);

    // Attaches every output of one more session on `port` to its stream.
    void Attach(const std::shared_ptr<SessionEvents>& events, const std::string& port) const;
    // Attach, for SessionCore::Options::outputs.
    SessionWiring Wiring() const;
    // Tells each session taken up at the run's start to every output, as its end.
    void TellTakenUp(const std::vector<InterruptedSession>& sessions) const;

    // The line's guard (bench/lineguard.h) changed the line: a person must look. Each has its
    // journal entry (with NVX_REASON, and NVX_SLOT for a slot), sets the figures' gauge, and
    // runs the start program with NVX_EVENT "stop", "hold" or "resume" (and NVX_REASON,
    // NVX_SLOT, NVX_PORT) so that a lamp shows it. `slot` and `port` name the slot held.
    void LineStopped(const std::string& reason) const;
    void SlotHeld(const std::string& slot, const std::string& port,
                  const std::string& reason) const;
    void LineResumed(const std::string& how) const;

    // The station-wide part: the bench's own journal entries, the figures.
    StationOutputs& Station() const { return *m_station; }

private:
    // Runs the start program for the line's `event`.
    void RunLineProgram(const std::string& event, const std::string& reason,
                        const std::string& slot, const std::string& port) const;

    SessionOutputs(OutputSettings settings, std::shared_ptr<ProblemSink> problems,
                   std::shared_ptr<StationOutputs> station);

    OutputSettings m_settings;
    std::shared_ptr<ProblemSink> m_problems;
    std::shared_ptr<StationOutputs> m_station;
};
