#pragma once
// TChildFrm: one connection to one device, a child window of the main frame.
//
// It owns the connection's profile, its serial port, the terminal view on that port, the
// transfer component with its progress window, and the upgrade sequencer with the timer that
// runs it. Opening the window opens the port and, when that succeeds, starts the upgrade at
// once; closing it always destroys it, which cancels a running transfer and closes the port.
//
// Everything here runs on the user-interface thread. The sequencer's ticks block that thread
// while they wait for the device; that is why ShowStatus repaints before returning.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "serial/clock.h"
#include "upgrade/sequencer.h"

class ConnectionProfile;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QTimer;
class TScComPort;
class TScProtocol;
class TScProtocolStatus;
class TScTerminal;

class TChildFrm : public QWidget, private SequencerHost {
    Q_OBJECT
public:
    struct Environment {
        Clock* clock = &systemClock(); // time base of the port, the exchange and the pauses
        std::string settingsFile;      // COMn= lines; empty: the one beside the executable
        std::string appDir;            // firmware files; empty: the executable's directory
        std::function<void()> updateCommandStates; // the main window's menu rule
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
    QTimer* StateTimer() const { return m_stateTimer; }
    QLabel* StatusLab() const { return m_statusLab; }
    QLabel* ErrorLab() const { return m_errorLab; }
    UpgradeSequencer& Sequencer() const { return *m_sequencer; }
    const ConnectionProfile& Profile() const { return *m_profile; }
    const std::string& StatusPrefix() const { return m_statusPrefix; }
    std::uint8_t LastChar() const { return m_lastChar; }
    int State() const;

protected:
    // Closing always destroys the window; a close asked for while a tick or a transfer's
    // finish is running (a modal box is open inside it) waits until that has returned.
    void closeEvent(QCloseEvent* event) override;

private:
    // Marks the window busy while the sequencer runs, so it is not destroyed under it.
    class BusyScope;

    void buildForm();
    void configureProtocol();
    void FormCreate();
    void OpenConnection();
    void StateTimerTimer();
    void ScProtocolProtocolFinish(int errorCode);

    // SequencerHost
    void ShowStatus(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ShowInfoBox(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void SetTerminalActive(bool active) override;
    void EchoReceivedByte(std::uint8_t byte) override;
    void ClearTerminal() override;
    void SetStateTimerEnabled(bool enabled) override;
    void StartFileTransfer(const std::string& path) override;
    void UpdateCommandStates() override;

    std::unique_ptr<ConnectionProfile> m_profile;
    Environment m_environment;
    std::unique_ptr<TScComPort> m_port;
    TScProtocol* m_protocol = nullptr;       // child QObject
    TScProtocolStatus* m_progress = nullptr; // child QObject
    TScTerminal* m_terminal = nullptr;
    QLabel* m_statusLab = nullptr;
    QLabel* m_errorLab = nullptr;
    QTimer* m_stateTimer = nullptr;
    std::unique_ptr<UpgradeSequencer> m_sequencer;
    std::string m_appDir;
    std::string m_statusPrefix;
    std::string m_transferPath; // the one file the running transfer may send
    std::uint8_t m_lastChar = 0;
    int m_busy = 0;
    bool m_closePending = false;
    bool m_closing = false;
};
