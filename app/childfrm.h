#pragma once
// TChildFrm: one connection to one device, a child window of the main frame - the session
// window face of a SessionCore (session/sessioncore.h), which owns the port, the sequence,
// the transfer and the record.
//
// The window shows the terminal view on the port, the transfer's progress window, the
// status and error lines and the boxes; it answers the core's questions with window-modal
// boxes. Opening the window starts the session at once; closing it always destroys it,
// which ends the session (sessioncore.h: cancel, the hand-back off this thread - a quiet
// line as upgrade/devicereturn.h times it, then the 0x1A - and the record). After the sequence has finished, the status line keeps the session's result.
//
// Threads: everything here runs on the user-interface thread, which never waits for the
// device (the concurrency of a session is described in session/sessioncore.h).

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serial/clock.h"
#include "session/sessioncore.h"

class ConnectionProfile;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QTimer;
class TScComPort;
class TScProtocol;
class TScProtocolStatus;
class TScTerminal;

class TChildFrm : public QWidget, private SessionFace {
    Q_OBJECT
public:
    static constexpr int kFormWidth = 800;
    static constexpr int kFormHeight = 540;
    static constexpr int kCascadeStep = 24; // pixels between cascaded windows

    struct Environment {
        Clock* clock = &systemClock(); // time base of the port, the exchange and the pauses
        std::string settingsFile; // COMn= lines; empty: the program's (profile/filelocations.h)
        std::string
            historyFile;    // empty: beside settingsFile when that is given, else the program's
        std::string appDir; // default firmware folder (the profile's FIRMWAREDIR wins);
                            // empty: the program's
        std::function<void()> updateCommandStates; // the main window's menu rule
        // Advice on the opened device shown with the confirmation ("" for none); asked off
        // the user-interface thread. Empty: PortAdvice (whether ModemManager uses the
        // device, whether its adapter's latency timer slows the upload).
        std::function<std::string(const std::string& device)> portAdvice;
        // The device to open (a link in a watched folder) instead of the settings file's
        // COMn, and what the title, the texts and the record call it; "" for COMn.
        std::string devicePath;
        std::string portName;
        // Bench mode's slot of the device (bench/slots.h); "" otherwise.
        std::string slot;
        // The trace of an interrupted session on this device that this one takes up again
        // (session/interrupted.h); "" for none.
        std::string interruptedSession;
        // A pre-given answer to the confirmation (bench mode): the session then opens no box
        // at all - an error that escaped the sequence goes to the error line.
        std::optional<bool> answer;
        // The port is handed back as soon as the sequence finishes (sessioncore.h); the
        // window keeps the terminal's last screen and the result line.
        bool closeWhenFinished = false;
        // Whether the device went away (sessioncore.h); a bench's sessions ask their link.
        std::function<bool()> deviceGone;
        // Each transfer shows the progress window over the main window; a bench, whose
        // view shows every transfer's progress, turns it off.
        bool progressWindow = true;
        // Told what goes wrong after the window has gone (sessioncore.h).
        std::shared_ptr<ProblemSink> problems;
        // Every output of the session (station/sessionoutputs.h); empty: its own (its trace,
        // its record, the settings file's start and end programs).
        SessionWiring outputs;
    };

    // Builds the window, takes the profile and opens the connection.
    TChildFrm(std::unique_ptr<ConnectionProfile> profile, Environment environment,
              QWidget* parent = nullptr);
    ~TChildFrm() override;

    // Creates a session window inside `area`, shown, destroyed when closed.
    static QMdiSubWindow* Create(QMdiArea& area, std::unique_ptr<ConnectionProfile> profile,
                                 Environment environment);

    // What the tests and the main window look at.
    SessionCore& Core() const { return *m_core; }
    TScTerminal* ScTerminal() const { return m_terminal; }
    // The port while the session holds it, else null.
    TScComPort* ScComPort() const { return m_core->Port(); }
    // The transfer component; only while the session holds its port.
    TScProtocol& ScProtocol() const { return *m_core->Protocol(); }
    TScProtocolStatus* ScProtocolStatus1() const { return m_progress; }
    QLabel* StatusLab() const { return m_statusLab; }
    QLabel* ErrorLab() const { return m_errorLab; }
    // Where the upgrade's files stand ("Upgrade: file 2 of 3, 1:35 left"), from the first
    // transfer to the session's end, between files too, when the progress window is hidden.
    QLabel* UpgradeLab() const { return m_upgradeLab; }
    SequencerThread& Sequencer() const { return m_core->Sequencer(); }
    const ConnectionProfile& Profile() const { return m_core->Profile(); }
    const std::string& StatusPrefix() const { return m_statusPrefix; }
    std::uint8_t LastChar() const { return m_lastChar; }
    int State() const;
    // The port is open (its open runs off this thread after the window is built).
    bool Connected() const;
    // Between the technician's Yes and the upgrade's outcome: closing would leave the modem
    // half cleared or half written. The main window asks these through Qt's meta-object.
    Q_INVOKABLE bool ModemAtStake() const;
    // The technician agreed to close although the modem is at stake: no second question.
    Q_INVOKABLE void ConfirmClose() { m_closeConfirmed = true; }

signals:
    // A status or error line changed and assistive technology was told (`event` is the
    // QAccessible::Event sent: NameChanged, and Alert for an error).
    void announced(QLabel* line, int event);

protected:
    // Closing destroys the window, which ends the session at once. While the modem is at
    // stake the technician is asked first, and No keeps everything running.
    void closeEvent(QCloseEvent* event) override;

private:
    void buildForm();
    void OpenConnection(std::unique_ptr<ConnectionProfile> profile);
    void SessionEnded();
    // The settings file and the history: the environment's, else the program's.
    std::string SettingsFile() const;
    std::string HistoryFile() const;
    // A window-modal box of this window; `done` gets the button pressed.
    // `detail`, when given, stands below the text.
    void OpenBox(QMessageBox::Icon icon, const std::string& text,
                 QMessageBox::StandardButtons buttons,
                 std::function<void(QMessageBox::StandardButton)> done,
                 const std::string& detail = {});

    // SessionFace
    void ShowStatus(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ShowInfoBox(const std::string& text, std::function<void()> closed) override;
    void AskYesNo(const std::string& text, const std::string& detail,
                  std::function<void(bool)> answer) override;
    void SetTerminalActive(bool active) override;
    void EchoReceived(const std::string& bytes) override;
    void ClearTerminal() override;
    void UpdateCommandStates() override;
    void ShowUnhandledError(const std::string& text) override;
    void ShowProblem(const std::string& text) override;
    void ReleasePort() override;
    // Sets a status or error line and tells assistive technology of the change.
    void SetLine(QLabel* line, const QString& text);
    void PortOpened() override;
    void TransferStarted(const std::string& path, std::int64_t size) override;
    void TransferEnded(int code) override;
    // The upgrade line and the progress window's, from what is known now.
    void ShowUpgradeProgress();
    void SnapshotChanged(const SessionSnapshot& snapshot);

    Environment m_environment;
    TScProtocolStatus* m_progress = nullptr; // child QObject
    TScTerminal* m_terminal = nullptr;
    QLabel* m_statusLab = nullptr;
    QLabel* m_errorLab = nullptr;
    QLabel* m_upgradeLab = nullptr;
    // The file being sent or last sent (1 to 3; 0 before the first), and the whole upgrade's
    // time left as last known and when: counted down between the snapshots that know it.
    int m_fileNumber = 0;
    bool m_sending = false;
    std::optional<std::chrono::milliseconds> m_upgradeLeft;
    std::chrono::steady_clock::time_point m_upgradeLeftAt;
    QTimer* m_upgradeTimer = nullptr; // refreshes the countdown once a second
    std::unique_ptr<SessionCore> m_core;
    std::string m_statusPrefix;
    std::uint8_t m_lastChar = 0;
    bool m_closeConfirmed = false;
    bool m_closeAsked = false; // the question is open
};
