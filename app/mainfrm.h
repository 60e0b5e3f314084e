#pragma once
// TMainFrm: the multi-document frame. It opens the connection dialog by itself once, right
// after start-up, turns every confirmed dialog into a session window (once the firmware
// folder holds the release chosen: otherwise it says why, before any port is opened, and
// shows the dialog again), closes the active
// one on request, arranges them, and keeps the commands enabled only while a session
// window exists. Below the session windows it holds the bench view, and it sets bench mode
// up (dialog and confirmation) for whoever runs the bench.
//
// Threads. The frame lives on the user-interface thread, and so does all it does but one
// check: with trusted keys set (FIRMWAREKEYS=), Connect's check of the release (every file
// read and hashed, gpgv run: at most kSignatureToolLimit for each run) runs on a thread of its
// own (session/handback.h, RunInBackground), while the window goes on answering; Connect is
// disabled until its verdict is back. The verdict is posted to the frame and taken only while
// the frame is open: closing or destroying it drops the check (it ends on its own thread
// with nothing to tell), and no session opens after. Without keys the check reads nothing
// and is made at once.

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>

#include "app/benchview.h"
#include "session/interrupted.h"
#include "setup/benchdlg.h"

class ProblemSink;
class SessionOutputs;
class StationOutputs;

class ConnectionProfile;
class HistoryWindow;
class QAction;
class QMdiArea;
#include <QMdiSubWindow>
class QMenu;
class QTimer;

class TMainFrm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainFrm(QWidget* parent = nullptr);
    ~TMainFrm() override;

    QMdiArea* mdiArea() const { return m_mdiArea; }
    QTimer* StartTimer() const { return m_startTimer; }
    QAction* MnuNewCOM() const { return m_mnuNewCOM; }
    // A confirmed Connect's firmware check is running (see Threads above).
    bool CheckingFirmware() const { return m_pendingConnect != nullptr; }
    QAction* mnuClose() const { return m_mnuClose; }
    QAction* mnuExit() const { return m_mnuExit; }
    QAction* mnuCascade() const { return m_mnuCascade; }
    QAction* mnuHorizontal() const { return m_mnuHorizontal; }
    QAction* mnuVertical() const { return m_mnuVertical; }
    QAction* mnuMinimize() const { return m_mnuMinimize; }
    QAction* mnuArrange() const { return m_mnuArrange; }
    QAction* mnuHistory() const { return m_mnuHistory; }
    QAction* mnuBenchMode() const { return m_mnuBenchMode; }
    QAction* mnuStopBench() const { return m_mnuStopBench; }
    QAction* mnuBenchView() const { return m_mnuBenchView; }
    BenchView* benchView() const { return m_benchView; }
    // The history window while it is open, else null.
    HistoryWindow* historyWindow() const;

    // What a confirmed Connect creates: a session window inside the frame that takes over
    // the profile. Replaceable so the frame can be tested without a serial port.
    using SessionFactory =
        std::function<QMdiSubWindow*(TMainFrm&, std::unique_ptr<ConnectionProfile>)>;
    void SetSessionFactory(SessionFactory factory) { m_sessionFactory = std::move(factory); }

    // What a confirmed bench mode starts: true when the bench runs (then "Stop bench mode"
    // is offered until SetBenchModeRunning(false)). By default a BenchMode
    // (app/benchmode.h) of this frame's files; without one, bench mode starts nothing.
    using BenchStarter = std::function<bool(TMainFrm&, const BenchSettings&)>;
    void SetBenchStarter(BenchStarter starter) { m_benchStarter = std::move(starter); }
    // What "Stop bench mode" does: no new sessions; running ones finish.
    using BenchStopper = std::function<void(TMainFrm&)>;
    void SetBenchStopper(BenchStopper stopper) { m_benchStopper = std::move(stopper); }
    void SetBenchModeRunning(bool running);
    bool BenchModeRunning() const;

    // The settings file Connect reads and writes (the one beside the executable).
    void SetSettingsFile(std::string path) { m_settingsFile = std::move(path); }
    const std::string& SettingsFile() const { return m_settingsFile; }
    void SetHistoryFile(std::string path) { m_historyFile = std::move(path); }
    const std::string& HistoryFile() const { return m_historyFile; }
    // The firmware folder when the settings name none (FIRMWAREDIR).
    void SetFirmwareDir(std::string path) { m_firmwareDir = std::move(path); }
    // Opens where the window was closed last (the settings file's WINDOWPLACE=) and keeps
    // its size and place there when it closes.
    void RestorePlace();
    // Every output of this window's sessions and its bench (station/sessionoutputs.h): the
    // start and end programs, the journal, the figures.
    void SetOutputs(std::shared_ptr<SessionOutputs> outputs) { m_outputs = std::move(outputs); }
    // The outputs set; without any, a session's own (its trace, its record, the settings
    // file's programs).
    std::shared_ptr<SessionOutputs> OutputsOrOwn() const;
    SessionOutputs& Outputs() const { return *m_outputs; }
    // Sessions the program did not live to record, taken up as it started
    // (session/interrupted.h): a bench started later upgrades again a device still in the
    // slot of one, and takes it off this list.
    void SetInterrupted(std::vector<InterruptedSession> sessions) {
        m_interrupted = std::move(sessions);
    }
    std::vector<InterruptedSession>& Interrupted() { return m_interrupted; }
    // The station-wide outputs (the bench's journal entries); null when none were set.
    StationOutputs* Station() const;
    const std::string& FirmwareDir() const { return m_firmwareDir; }
    // Where a session tells a problem found after its window has gone (its record not
    // written): this window's status bar.
    const std::shared_ptr<ProblemSink>& Problems() const { return m_problems; }

public slots:
    void StartTimerTimer();
    void MnuNewCOMClick();
    void mnuCloseClick();
    void mnuExitClick();
    void mnuCascadeClick();
    void mnuHorizontalClick();
    void mnuVerticalClick();
    void mnuMinimizeClick();
    void mnuArrangeClick();
    void mnuHistoryClick();
    void mnuBenchModeClick();
    void mnuStopBenchClick();
    // Shows the bench view (as bench mode starts).
    void ShowBenchView();
    // The session window of the bench view's row `key` (the row's latest session).
    void SetBenchRowWindow(BenchKey key, QMdiSubWindow* window);
    // Brings the session window of the bench view's row `key` to the front.
    void RaiseSession(BenchKey key);
    // "Name slot..." on the bench view's row `key`.
    void NameBenchSlot(BenchKey key);
    void UpdateCommandStates();

protected:
    // Asks once before closing while any session's modem is being upgraded.
    void closeEvent(QCloseEvent* event) override;

private:
    // Connect's steps: the dialog (again after a refusal, with the choices made), the check of
    // the firmware folder, then the refusal's box or the session.
    void AskConnection(std::unique_ptr<ConnectionProfile> profile);
    void FirmwareChecked(std::unique_ptr<ConnectionProfile> profile, const std::string& keys,
                         const std::string& refusal);
    // Forgets the running check, if any: its verdict is never taken.
    void DropFirmwareCheck();
    struct PendingConnect;
    std::shared_ptr<PendingConnect> m_pendingConnect;

    void buildMenu();
    void FormCreate();
    void FormDestroy();
    void tile(Qt::Orientation orientation);

    QMdiArea* m_mdiArea = nullptr;
    QTimer* m_startTimer = nullptr;
    QMenu* m_mnuFile = nullptr;
    QMenu* m_mnuWindow = nullptr;
    QAction* m_mnuNewCOM = nullptr;
    QAction* m_mnuClose = nullptr;
    QAction* m_N4 = nullptr;
    QAction* m_mnuExit = nullptr;
    QAction* m_mnuCascade = nullptr;
    QAction* m_mnuHorizontal = nullptr;
    QAction* m_mnuVertical = nullptr;
    QAction* m_mnuMinimize = nullptr;
    QAction* m_mnuArrange = nullptr;
    QMenu* m_mnuHistoryMenu = nullptr;
    QAction* m_mnuHistory = nullptr;
    QAction* m_mnuBenchMode = nullptr;
    QAction* m_mnuStopBench = nullptr;
    QAction* m_mnuBenchView = nullptr;
    BenchView* m_benchView = nullptr;
    BenchStarter m_benchStarter;
    BenchStopper m_benchStopper;
    QPointer<HistoryWindow> m_historyWindow;
    SessionFactory m_sessionFactory;
    std::string m_settingsFile;
    std::string m_historyFile;
    std::string m_firmwareDir;
    std::shared_ptr<ProblemSink> m_problems;
    std::map<BenchKey, QPointer<QMdiSubWindow>> m_benchRowWindows;
    std::shared_ptr<SessionOutputs> m_outputs;
    std::vector<InterruptedSession> m_interrupted;
    bool m_rememberPlace = false;
    static constexpr const char* kPlaceKey = "WINDOWPLACE";
    void SavePlace() const;
    QMetaObject::Connection m_activeWindowNotification;
};

#include "app/childfrm.h"
// What every session window of `frame` shares, Connect's and a bench's alike: the settings
// file, the history, the default firmware folder, the menu rule and where problems go.
TChildFrm::Environment SessionEnvironment(TMainFrm& frame);
