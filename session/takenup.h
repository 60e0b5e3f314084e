#pragma once
// The outputs a face hands every session beyond its own trace and record - the station's
// start and end programs and the face's listeners (the journal, the dashboard's figures) -
// and the sessions an earlier run did not live to record (session/interrupted.h), told to
// those same outputs the way any session's end is told.
//
// A taken-up session's record and trace were written by the take-up; what is told here is its
// end: Ended with its last state (outcome "interrupted", its error, its releases, its trace),
// then HandedBack with its record as written. The journal gets its entry, the figures count
// it, and the end program runs for it (NVX_EVENT=end, NVX_OUTCOME=interrupted, the record on
// its standard input); no start program runs, for the session is long over. Each session gets
// a stream of its own, as a live one does; its listeners come from the same factory.
//
// Threads: call it on the thread of the run's event loop (the figures are that thread's), once
// the outputs exist and the termination signals are blocked (the end programs run on threads
// of their own, which the program's exit waits for: session/handback.h).

#include <memory>
#include <string>
#include <vector>

#include "session/interrupted.h"
#include "session/sessionevents.h"

class ProblemSink;

struct SessionOutputs {
    std::string settingsFile;
    std::string endProgram;           // --on-end's; "" for the settings file's ONEND=
    std::string startProgram;         // --on-start's; "" for ONSTART=
    SessionListenerFactory listeners; // the face's own: the journal, the figures
    std::shared_ptr<ProblemSink> problems;
};

// The last snapshot a taken-up session would have shown, from its record.
SessionSnapshot SnapshotOfTakenUp(const UpgradeRecord& record);

void TellTakenUp(const std::vector<InterruptedSession>& sessions, const SessionOutputs& outputs);
