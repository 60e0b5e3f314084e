#pragma once
// BatchSession: one device of a batch run - the command line's counterpart of a session
// window, without a widget.
//
// It owns the device's profile, its serial port, a transfer component and the upgrade
// sequencer's thread (upgrade/sequencerthread.h), all configured as a session window
// configures its own, and it is the sequence's front: status and error texts become
// lines of the reporter, information boxes are printed and closed at once, the
// confirmation is answered by --yes or asked on the terminal, file transfers run here and
// their progress is printed once a second. When the sequence has finished, the port is
// closed and the device's outcome reported (ended()).
//
// Threads. Everything here runs on the run's thread; the sequencer reaches it only
// through SequencerFront calls posted to that thread.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "batch/batchoptions.h"
#include "batch/outcome.h"
#include "batch/reporter.h"
#include "profile/connectionprofile.h"
#include "session/upgraderecorder.h"
#include "upgrade/sequencerthread.h"

class TerminalQuestions;
class TScComPort;
class TScProtocol;

class BatchSession : public QObject, private SequencerFront {
    Q_OBJECT
public:
    struct Environment {
        std::string settingsFile; // COMn= lines and the other settings
        std::string historyFile;  // empty: beside the settings file
        std::string appDir;       // where the firmware files lie
    };

    BatchSession(const BatchPort& port, const BatchOptions& options, Environment environment,
                 BatchReporter& reporter, TerminalQuestions& questions, QObject* parent = nullptr);
    ~BatchSession() override;

    // Opens the port and starts the upgrade. When the port cannot be opened the device
    // has ended ("failed", with the port's message) and false is returned.
    bool Start();
    // Stops the device at once (a signal): a running transfer is cancelled with the cancel
    // sequence, the sequence stops, the device is sent back to its own mode (0x1A) and
    // the port closed; the outcome is "aborted". Nothing happens once the device has ended.
    void Abort(const std::string& reason);

    const std::string& Port() const { return m_target.Name; }
    bool Opened() const { return m_opened; }
    bool Ended() const { return m_ended; }
    const DeviceResult& Result() const { return m_result; }

signals:
    void ended();

private:
    // SequencerFront
    void ShowStatus(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ShowInfoBox(const std::string& text, std::function<void()> closed) override;
    void AskYesNo(const std::string& text, std::function<void(bool)> answer) override;
    void SetTerminalActive(bool active) override;
    void EchoReceived(const std::string& bytes) override;
    void ClearTerminal() override;
    void StartFileTransfer(const std::string& path, std::int64_t size,
                           const std::string& sha256) override;
    void UpdateCommandStates() override;
    void ShowUnhandledError(const std::string& text) override;
    void ShowHistoryProblem(const std::string& text) override;
    void SequenceFinished() override;

    void ScProtocolProtocolFinish(int errorCode);
    void ReportProgress(bool finished);
    // Appends the device's history record unless the sequence already did.
    void WriteRecord();
    // One line per change of what the device shows.
    void Say(const std::string& text);
    // Ends the device: the sequence stops, the port closes, the outcome is reported.
    void End();

    BatchPort m_target;
    BatchOptions m_options;
    Environment m_environment;
    BatchReporter& m_reporter;
    TerminalQuestions& m_questions;
    ConnectionProfile m_profile;
    std::unique_ptr<TScComPort> m_port;
    TScProtocol* m_protocol = nullptr; // child QObject
    std::unique_ptr<SequencerThread> m_sequencer;
    std::unique_ptr<UpgradeRecorder> m_recorder; // once the port is open

    std::string m_transferPath; // the one file the running transfer may send
    std::int64_t m_transferSize = 0;
    QElapsedTimer m_transferClock;
    QTimer m_progressTimer;

    SequenceObservation m_seen;
    std::string m_lastSaid;
    bool m_opened = false;
    bool m_ended = false;
    DeviceResult m_result;
};
