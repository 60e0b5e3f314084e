#pragma once
// BatchRun: the upgrade of several devices at once from the command line, one
// BatchSession per --port, all on the run's thread with an event loop of their own
// (QCoreApplication: no window is ever created).
//
// The run ends when every device has ended, with the exit code of the whole batch:
// 0 when every device was upgraded or already up to date, 1 for any other outcome, 3 when
// no port could be opened. SIGINT, SIGTERM and SIGHUP abort every device that is still
// running (BatchSession::Abort) and end the run at once with 130, 143 or 129; the program
// exits once every device has been handed back.

#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "batch/batchoptions.h"
#include "batch/batchsession.h"
#include "batch/reporter.h"
#include "batch/terminalquestions.h"

class BatchRun : public QObject {
    Q_OBJECT
public:
    struct Environment {
        std::string settingsFile; // empty: the one beside the executable
        std::string appDir;       // empty: the executable's directory
    };

    BatchRun(const BatchOptions& options, Environment environment, QObject* parent = nullptr);
    ~BatchRun() override;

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
    std::vector<std::unique_ptr<BatchSession>> m_sessions;
    bool m_started = false;
    bool m_finished = false;
    int m_exitCode = ExitCode::NotDone;
};

// The batch mode of the program: a QCoreApplication, the run and the signals. Returns the
// exit code.
int RunBatch(int argc, char** argv, const BatchOptions& options);
