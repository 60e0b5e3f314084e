#pragma once
// BatchRun: the upgrade of several devices at once from the command line, one
// BatchSession per --port, all on the run's thread with an event loop of their own
// (QCoreApplication: no window is ever created).
//
// The run ends when every device has ended, with the exit code of the whole batch:
// 0 when every device was upgraded or already up to date, 1 for any other outcome, 3 when
// no port could be opened. SIGINT, SIGTERM and SIGHUP abort every device that is still
// running (BatchSession::Abort) and end the run at once with 130, 143 or 129; the program
// exits once every device has been handed back. The journal and the figures (--log journal,
// --metrics) hear every session as a bench's do (batch/benchrun.h).

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/batchoptions.h"
#include "batch/batchsession.h"
#include "batch/reporter.h"
#include "batch/terminalquestions.h"
#include "session/interrupted.h"

class ProblemSink;
class SessionOutputs;

class BatchRun : public QObject {
    Q_OBJECT
public:
    struct Environment {
        std::string settingsFile; // empty: the program's (profile/filelocations.h)
        std::string historyFile;  // empty: beside settingsFile when given, else the program's
        std::string appDir;       // the default firmware folder; empty: the program's
    };

    BatchRun(const BatchOptions& options, Environment environment, QObject* parent = nullptr);
    ~BatchRun() override;

    // Sessions an earlier run did not live to record (taken up before the run was made):
    // told at Start to the journal, the figures and the end program, as a session's end is.
    void SetInterrupted(std::vector<InterruptedSession> sessions) {
        m_interrupted = std::move(sessions);
    }
    // Opens every port and starts every upgrade; finished() may follow at once.
    void Start();
    // A termination signal: every running device is aborted and the run ends.
    void Interrupt(int signal);
    int ExitCode() const { return m_exitCode; }

signals:
    void finished(int exitCode);

private:
    void DeviceEnded();
    void Finish(int exitCode);

    BatchOptions m_options;
    BatchReporter m_reporter;
    TerminalQuestions m_questions;
    std::shared_ptr<ProblemSink> m_problems;
    std::shared_ptr<SessionOutputs> m_outputs;
    std::vector<InterruptedSession> m_interrupted;
    std::vector<std::unique_ptr<BatchSession>> m_sessions;
    bool m_started = false;
    bool m_finished = false;
    int m_exitCode = ExitCode::NotDone;
};

// The environment filled in: the program's files where `given` leaves them empty, and the
// firmware folder (--firmware-dir, the settings' FIRMWAREDIR, the default) in appDir.
BatchRun::Environment CompleteBatchEnvironment(const BatchOptions& options,
                                               BatchRun::Environment given);

// The release to upgrade to when the command line names none: the only release whose
// image lies in `firmwareDir`; nullopt with `error` set when there is none or several.
std::optional<std::string> OnlyReleaseIn(const std::string& firmwareDir, std::string* error);

// What a station's settings file adds to the options (its DEVICETYPE= without --type, its
// FWV= without --release, its WATCH= for --watch without a folder, its STOPAFTER= for a bench
// without --stop-after; relative paths, WATCH= and
// FIRMWAREKEYS= as METRICS= and FIRMWAREDIR=, count from the settings file's folder), and
// what it has to say about the file.
struct SettingsTaken {
    // "" when the run may go on; else why not, and the run ends with ExitCode::Usage: the file
    // cannot be read, no --type and no DEVICETYPE=, a STOPAFTER= that is no count, or a
    // DEVICETYPE= that names no generation
    // ("station.ini line 3: DEVICETYPE=III is no device type: DEVICETYPE= takes 0 ... or 1 ...").
    std::string error;
    bool usage = false; // the error is the command line's (no --type anywhere): usage follows it
    // Where the device type came from when the settings file gave it; "" otherwise.
    std::string note;
    // The lines no reader takes, each with its line ("station.ini line 12: unknown key METRIC=
    // (did you mean METRICS=?)", profile/settingskeys.h): said, and the run goes on.
    std::vector<std::string> warnings;
};
SettingsTaken TakeStationSettings(BatchOptions& options, const std::string& settingsFile);
// The same, for a caller that needs only the error ("" for none) and the type's note.
std::string TakeSettings(BatchOptions& options, const std::string& settingsFile,
                         std::string* note = nullptr);

// The batch mode of the program: a QCoreApplication, the run (a BatchRun once the firmware
// folder was found to hold the release, upgrade/firmwarecheck.h, or with --watch a BenchRun
// after its firmware check, batch/benchrun.h) and the signals. Returns the exit code; 4
// before any port is opened when the firmware check fails. What it says before the run
// starts goes to standard error, and under a service's journal each line with its priority
// (errors/journalstream.h): a refused setting, a firmware check that fails as errors, a
// settings line no one reads and a session recorded as interrupted as warnings.
int RunBatch(int argc, char** argv, BatchOptions options, BatchRun::Environment environment = {});
