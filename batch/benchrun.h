#pragma once
// BenchRun: batch mode's bench (--batch --watch DIR) - every serial device that appears in a
// folder of links to devices (/dev/serial/by-path by default: one link per USB socket) is upgraded
// at once, side by side, without a window and without a question per device, until a signal ends
// the run.
//
// The bench's one question ("Upgrade every device plugged in to R7.47.0?") is answered by
// --yes or asked once on the terminal; No, or no terminal to ask on, ends the run before
// anything is watched. Then BenchWatch (bench/benchwatch.h) decides when a device gets a
// session: one that appears is started, those present at the start only with
// --include-present, one whose session ended not again until it is unplugged and plugged in
// again. Each session is a BatchSession on the link's path, answered Yes; an unplug under a
// running session ends it with "Device removed". Every device event, every session's end and
// at last a summary of all sessions are reported (batch/reporter.h).
//
// SIGINT, SIGTERM and SIGHUP end the run as they end a batch run: every running session is
// aborted (cancel sequence, 0x1A, "aborted" records) and the exit code is 130, 143 or 129,
// whatever the sessions' outcomes; the summary line tells those.
//
// The line's guard (bench/lineguard.h), on with --stop-after K or the settings file's
// STOPAFTER=K: K sessions in a row that failed stop the line - the running sessions finish,
// every device that comes waits ("line stopped: 3 failures in a row: <the last error>"), the
// service's STATUS= says so, and the outputs hear it (station/sessionoutputs.h: the journal at
// err, the figures' nvx_station_stopped, the start program with NVX_EVENT=stop). One slot that
// failed K times in a row while others succeeded is held alone. SIGHUP (the unit's reload)
// then resumes the line instead of ending the run, and the devices waiting start in the order
// they came. A session that took up a cut-off one and could not open its device is started
// again while the device stays (bench/benchplan.h: StartAgainLater).
//
// A folder that cannot be watched ends the run with exit code 3 (a bench's "no port"): at
// the start before anything is watched, or later, when the watcher goes blind (its watch
// refused as the folder came, went or was replaced). A blind bench starts no new session and
// tells so (a diagnostic, and the watch event in JSON); the sessions running then go on to
// their end - an unplug is still seen as their port failing - and the run ends after the
// last, with 3 whatever their outcomes.
//
// The station's outputs (station/stationoutputs.h): with the journal (--log journal, or a
// service whose standard error is the journal) every session's start, states and end and the
// bench's own events (its start and stop, each device that appears or goes, a folder that can
// no longer be watched) are journal entries; with --metrics (METRICS=) the figures are written
// after every session's start and end. Under a service manager (NOTIFY_SOCKET,
// station/notify.h) the bench says READY=1 once its folder is watched (its firmware was checked
// before it was made), STATUS= with its counts as sessions start and end ("1 running, 41
// upgraded, 2 failed"), WATCHDOG=1 at the pace WATCHDOG_USEC asks from this thread's event
// loop, and STOPPING=1 when it ends.
//
// Threads. Everything here runs on the run's thread with its event loop: the folder watcher,
// the retry timer, the watchdog's pings and every session's face (a session's own threads are
// described in session/sessioncore.h).

#include <QObject>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch/batchoptions.h"
#include "batch/batchsession.h"
#include "batch/reporter.h"
#include "batch/terminalquestions.h"
#include "bench/lineguard.h"
#include "session/interrupted.h"
#include "station/notify.h"

class ProblemSink;
class SessionOutputs;

class BenchWatch;

class BenchRun : public QObject {
    Q_OBJECT
public:
    // `environment`: the files as the run has completed them (CompleteBatchEnvironment);
    // options.Release must be set.
    // `out` and `err` are where the reporter writes.
    BenchRun(const BatchOptions& options, BatchSession::Environment environment,
             QObject* parent = nullptr, std::FILE* out = stdout, std::FILE* err = stderr);
    ~BenchRun() override;

    // Asks the bench's question unless --yes, then watches; finished() may follow at once.
    void Start();
    // A termination signal: every running session is aborted and the run ends; with the
    // line's guard on, SIGHUP resumes the line instead.
    void Interrupt(int signal);
    // A person resumes the line (`how`: "SIGHUP"): it goes again, and the devices waiting
    // start in turn. Nothing happens while the line goes and no slot is held.
    void Resume(const std::string& how);
    const LineGuard& Guard() const { return m_guard; }
    int ExitCode() const { return m_exitCode; }
    const BenchCounts& Counts() const { return m_counts; }
    // The bench's watch on its folder.
    BenchWatch& DeviceWatch() const { return *m_watch; }

    // The bench's one question.
    static std::string Question(const std::string& release);
    // What the take-up at the run's start found (session/interrupted.h), set before Start:
    // the sessions the program did not live to record are told to the journal, the figures
    // and the end program at Start; a device still present in the slot of one of them, or of
    // one a stop ended after its modem was changed, is upgraded again, whether or not present
    // devices are.
    void SetTakenUp(const TakeUpResult& taken) {
        m_interrupted = taken.ToResume();
        m_toTell = taken.sessions;
    }

signals:
    void finished(int exitCode);

private:
    void Watch();
    // The slot of the device at `path`, as the settings file names it now.
    std::string SlotOf(const std::string& path) const;
    void StartSession(const std::string& path);
    // The interrupted session a device present at the start takes up again; "" for none.
    const InterruptedSession* InterruptedOn(const std::string& path) const;
    void Unplugged(const std::string& path);
    // The watcher went blind: nothing new starts, and the run ends with the last session.
    void WatchLost(const std::string& reason);
    void SessionEnded(BatchSession* session);
    // The guard hears a session's end; the line or the slot is held when it says so.
    void GuardEnd(const std::string& path, const DeviceResult& result);
    // A device that would start waits: the line or its slot is held.
    void Held(const std::string& path);
    void Finish(int exitCode);
    // The service manager's status line: the counts now.
    void TellStatus();

    BatchOptions m_options;
    BatchSession::Environment m_environment;
    BatchReporter m_reporter;
    TerminalQuestions m_questions;
    std::shared_ptr<ProblemSink> m_problems;
    std::shared_ptr<SessionOutputs> m_outputs;
    ServiceNotifier m_notifier;
    std::unique_ptr<BenchWatch> m_watch;
    std::map<std::string, std::unique_ptr<BatchSession>> m_running; // by the link's path
    std::vector<std::unique_ptr<BatchSession>> m_done; // ended; destroyed on the next turn
    BenchCounts m_counts;
    bool m_ask = true; // no --yes: the bench's question goes to the terminal
    bool m_finished = false;
    bool m_watchLost = false;
    int m_exitCode = ExitCode::NotDone;
    std::vector<InterruptedSession> m_interrupted; // whose devices are upgraded again
    std::vector<InterruptedSession> m_toTell;      // interrupted: told to the outputs at Start
    std::map<std::string, std::string> m_resumed;  // path -> the trace its first session takes up
    std::map<std::string, std::string> m_takingUp; // path -> the trace its running session takes up
    LineGuard m_guard;
    std::size_t m_resumedAtStart = 0;
};
