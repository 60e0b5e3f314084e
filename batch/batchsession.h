#pragma once
// BatchSession: one device of a batch run - the command line's face of a SessionCore
// (session/sessioncore.h), which owns the port, the sequence, the transfer and the record.
//
// Status and error texts become lines of the reporter, information boxes are printed and
// closed at once, the confirmation is answered by --yes or asked on the terminal, and the
// progress of a transfer is printed once a second. Whether ModemManager uses the device is
// asked as the desktop asks it (discovery/portadvice.h): its warning is a warning line on
// standard error before the question, or, answered by --yes (a bench's sessions), when the
// answer is given; a service's journal keeps it as a warning. When the session has ended,
// its port is handed back and the device's outcome reported (ended()).
//
// Threads. Everything here runs on the run's thread (the concurrency of a session is
// described in session/sessioncore.h).

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "batch/batchoptions.h"
#include "batch/outcome.h"
#include "batch/reporter.h"
#include "session/sessioncore.h"

class ProblemSink;

class TerminalQuestions;

class BatchSession : public QObject, private SessionFace {
    Q_OBJECT
public:
    struct Environment {
        std::string settingsFile; // COMn= lines and the other settings
        std::string historyFile;  // empty: beside the settings file
        std::string appDir;       // where the firmware files lie
        // Told what goes wrong after a session's end (its record not written).
        std::shared_ptr<ProblemSink> problems;
        // Every output of each session (station/sessionoutputs.h: the run's).
        SessionWiring outputs;
    };

    BatchSession(const BatchPort& port, const BatchOptions& options, Environment environment,
                 BatchReporter& reporter, TerminalQuestions& questions, QObject* parent = nullptr);
    ~BatchSession() override;

    // Opens the port and starts the upgrade. When the port cannot be opened the device
    // has ended ("failed", with the port's message) and false is returned.
    bool Start();
    // Stops the device at once (a signal): the session's one teardown - a running transfer
    // is cancelled with the cancel sequence, the sequence stops, and the device is handed
    // back (a quiet line as upgrade/devicereturn.h times it, 0x1A, the port closed) off this
    // thread; the outcome is "aborted".
    // Nothing happens once the device has ended.
    void Abort(const std::string& reason);
    // The device went away (a bench saw its link go): the session ends at once with
    // "Device removed", recorded "failed". Nothing happens once the device has ended.
    void DeviceRemoved();

    const std::string& Port() const { return m_target.Name; }
    bool Opened() const { return m_core.Opened(); }
    bool Ended() const { return m_ended; }
    const DeviceResult& Result() const { return m_result; }

signals:
    void ended();

private:
    // SessionFace
    void ShowStatus(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ShowInfoBox(const std::string& text, std::function<void()> closed) override;
    void AskYesNo(const std::string& text, const std::string& detail,
                  std::function<void(bool)> answer) override;
    void Answered(const std::string& text, bool yes, const std::string& why) override;
    void TransferStarted(const std::string& path, std::int64_t size) override;
    void TransferEnded(int code) override;
    void ShowUnhandledError(const std::string& text) override;
    void ShowProblem(const std::string& text) override;
    void PortOpened() override;

    void ReportProgress(bool finished);
    // One line per change of what the device shows.
    void Say(const std::string& text);
    // The session has ended: the outcome is reported.
    void SessionEnded();

    BatchPort m_target;
    BatchOptions m_options;
    BatchReporter& m_reporter;
    TerminalQuestions& m_questions;
    SessionCore m_core;

    std::string m_transferPath; // the file the running transfer sends
    std::int64_t m_transferSize = 0;
    QElapsedTimer m_transferClock; // since the file started: the rate until one is measured
    QTimer m_progressTimer;

    std::string m_lastSaid;
    bool m_ended = false;
    DeviceResult m_result;
};
