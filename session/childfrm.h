#pragma once
// TChildFrm: one connection to one device, a child window of the main frame.
//
// It owns the connection's profile, its serial port, the terminal view on that port, the
// transfer component with its progress window, and the upgrade sequencer with the timer that
// runs it. Opening the window opens the port and, when that succeeds, starts the upgrade at
// once; closing it always destroys it, which cancels a running transfer and closes the port.
//
// Everything here runs on the user-interface thread, which never waits for the device: the
// sequencer runs on a worker thread of its own (upgrade/sequencerthread.h) and reaches this
// window only through posted calls (SequencerFront). Its boxes are window-modal and answer
// through callbacks, so no nested event loop runs inside the window's own code.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "serial/clock.h"
#include "session/upgraderecorder.h"
#include "upgrade/sequencerthread.h"

class ConnectionProfile;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class TScComPort;
class TScProtocol;
class TScProtocolStatus;
class TScTerminal;

class TChildFrm : public QWidget, private SequencerFront {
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
        // Advice on the opened device shown with the confirmation ("" for none); asked on the
        // sequencer's thread. Empty: whether ModemManager uses the device.
        std::function<std::string(const std::string& device)> portAdvice;
    };

    // Builds the window, takes the profile and opens the connection.
    TChildFrm(std::unique_ptr<ConnectionProfile> profile, Environment environment,
              QWidget* parent = nullptr);
    ~TChildFrm() override;

    // Creates a session window inside `area`, shown, destroyed when closed.
    static QMdiSubWindow* Create(QMdiArea& area, std::unique_ptr<ConnectionProfile> profile,
                                 Environment environment);

    // What the sequencer, the tests and the main window look at.
    TScTerminal* ScTerminal() const { return m_terminal; }
    TScComPort& ScComPort() const { return *m_port; }
    TScProtocol& ScProtocol() const { return *m_protocol; }
    TScProtocolStatus* ScProtocolStatus1() const { return m_progress; }
    QLabel* StatusLab() const { return m_statusLab; }
    QLabel* ErrorLab() const { return m_errorLab; }
    SequencerThread& Sequencer() const { return *m_sequencer; }
    const ConnectionProfile& Profile() const { return *m_profile; }
    const std::string& StatusPrefix() const { return m_statusPrefix; }
    std::uint8_t LastChar() const { return m_lastChar; }
    int State() const;
    // Between the technician's Yes and the upgrade's outcome: closing would leave the modem
    // half cleared or half written. The main window asks these through Qt's meta-object.
    Q_INVOKABLE bool ModemAtStake() const;
    // The technician agreed to close although the modem is at stake: no second question.
    Q_INVOKABLE void ConfirmClose() { m_closeConfirmed = true; }

protected:
    // Closing destroys the window, which ends the session at once. While the modem is at
    // stake the technician is asked first, and No keeps everything running.
    void closeEvent(QCloseEvent* event) override;

private:
    void buildForm();
    void configureProtocol();
    void FormCreate();
    void OpenConnection();
    void ScProtocolProtocolFinish(int errorCode);
    // The settings file and the history: the environment's, else the program's.
    std::string SettingsFile() const;
    std::string HistoryFile() const;
    // A window-modal box of this window; `done` gets the button pressed.
    // `advice`, when given, stands below the text.
    void OpenBox(QMessageBox::Icon icon, const std::string& text,
                 QMessageBox::StandardButtons buttons,
                 std::function<void(QMessageBox::StandardButton)> done,
                 const std::string& advice = {});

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

    std::unique_ptr<ConnectionProfile> m_profile;
    Environment m_environment;
    std::unique_ptr<TScComPort> m_port;
    TScProtocol* m_protocol = nullptr;       // child QObject
    TScProtocolStatus* m_progress = nullptr; // child QObject
    TScTerminal* m_terminal = nullptr;
    QLabel* m_statusLab = nullptr;
    QLabel* m_errorLab = nullptr;
    std::unique_ptr<SequencerThread> m_sequencer;
    std::unique_ptr<UpgradeRecorder> m_recorder; // once the port is open
    std::string m_appDir;
    std::string m_statusPrefix;
    std::string m_transferPath; // the one file the running transfer may send
    std::uint8_t m_lastChar = 0;
    std::string m_portAdvice; // shown with the confirmation
    bool m_closing = false;
    bool m_closeConfirmed = false;
    bool m_closeAsked = false; // the question is open
};
