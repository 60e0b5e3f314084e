#pragma once
// Sessions the program did not live to record: taken up from their traces at the next start.
//
// A session writes its trace as it goes (session/sessiontrace.h), its facts first as a
// "record:" line (the history record as it would read if the session stopped there), again
// whenever the modem told more of itself, and a line "record written" (the whole of the line
// after its time column: session/sessiontrace.h) once its record is in the history, or
// "record not written" once it gave the record up. A record the session could not write
// because another program held the history's lock stands in a "record due:" line: the next
// start writes it as it is, outcome and all. A program killed, crashed or without power in between
// leaves a trace with facts and without that line, and a history without the session.
// TakeUpInterruptedSessions, called once as the desktop, batch mode or a bench starts, finds such
// traces and gives each its record: the facts of its last "record:" line, outcome "interrupted",
// the error "the program stopped during this session" with the last state it reached, and the end
// time of its last line. The trace then gets its "record written" line, so it is not taken up
// again.
//
// A session a stop ended (SIGTERM, a closed window) has its record, "aborted"; when its modem
// had been changed by then (its flash cleared: ModemLeftChanged), its trace says so with a mark
// of its own (SessionTrace::kModemLeftChanged) and the next start takes its device up as an
// interrupted session's: listed in leftChanged, and marked taken up.
//
// Exactly once. A trace that a running session holds (it keeps an exclusive lock on its file)
// is left alone, so two programs sharing one history never take up each other's live
// sessions; the lock also keeps two programs starting at once from taking up one trace twice.
// A record already in the history that names the trace (written, then the program stopped
// before the trace said so) is not written again.
//
// Threads: blocks its caller for a read of the traces folder (the tail of each trace, the
// whole of those cut off) and one history append per session taken up; call it at start,
// before the sessions begin.

#include <string>
#include <string_view>
#include <vector>

#include "history/upgradehistory.h"

struct InterruptedSession {
    UpgradeRecord record; // as written to the history
    std::string trace;    // the trace it was taken from
};

struct TakeUpResult {
    // Recorded now as interrupted, oldest first (a record due, written now, is not among them).
    std::vector<InterruptedSession> sessions;
    // Sessions a stop ended after their modem was changed (ModemLeftChanged), oldest first:
    // recorded already ("aborted"), so nothing is recorded or told again; only their devices,
    // still in their slots, are upgraded again as an interrupted session's are. Each is
    // taken up once: its trace then says so ("taken up at the next start").
    std::vector<InterruptedSession> leftChanged;
    std::vector<std::string> problems; // records that could not be written
    // The sessions whose devices are upgraded again: both lists, oldest first.
    std::vector<InterruptedSession> ToResume() const;
};

// What an aborted session's error ends with when the modem's flash had been cleared.
inline constexpr std::string_view kFlashClearedAdvice =
    " - the modem's flash was cleared: run the upgrade again";

// True for the record of a session stopped after its modem's flash was cleared: the modem may
// be left without firmware until an upgrade completes.
bool ModemLeftChanged(const UpgradeRecord& record);

// The error text of an interrupted session that had reached `lastState` ("" when unknown).
std::string InterruptedError(const std::string& lastState);

TakeUpResult TakeUpInterruptedSessions(const std::string& historyPath);
