#include "app/mainfrm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <mutex>

#include "app/application.h"
#include "app/benchmode.h"
#include "app/childfrm.h"
#include "app/historywindow.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "session/endprogram.h"
#include "session/handback.h"
#include "session/problemsink.h"
#include "setup/compropdlg.h"
#include "station/sessionoutputs.h"
#include "transfer/filesource.h"
#include "upgrade/firmwarefolder.h"

namespace {

QMdiSubWindow* createSessionWindow(TMainFrm& frame, std::unique_ptr<ConnectionProfile> profile) {
    return TChildFrm::Create(*frame.mdiArea(), std::move(profile), SessionEnvironment(frame));
}

} // namespace

TChildFrm::Environment SessionEnvironment(TMainFrm& frame) {
    TChildFrm::Environment environment;
    environment.settingsFile = frame.SettingsFile();
    environment.historyFile = frame.HistoryFile();
    environment.appDir = frame.FirmwareDir();
    environment.outputs = frame.OutputsOrOwn()->Wiring();
    TMainFrm* menus = &frame;
    environment.updateCommandStates = [menus] { menus->UpdateCommandStates(); };
    environment.problems = frame.Problems();
    return environment;
}

namespace {

QAction* addItem(QMenu* menu, const QString& caption, const QString& hint, QObject* receiver,
                 void (TMainFrm::*handler)()) {
    QAction* action = menu->addAction(caption);
    if (!hint.isEmpty()) {
        action->setStatusTip(hint);
        action->setToolTip(hint);
    }
    QObject::connect(action, &QAction::triggered, static_cast<TMainFrm*>(receiver), handler);
    return action;
}

} // namespace

TMainFrm::TMainFrm(QWidget* parent)
    : QMainWindow(parent), m_sessionFactory(createSessionWindow),
      m_settingsFile(ProgramFileLocations().settingsFile),
      m_historyFile(ProgramFileLocations().historyFile),
      m_firmwareDir(ProgramFileLocations().firmwareDir) {
    setWindowTitle("NVX-310 MODEM FIRMWARE UPGRADER (R7.47)");
    // Room for the bench view's slot, state, progress and error at a glance, within the
    // screen.
    QSize size(1100, 720);
    if (QScreen* place = screen())
        size = size.boundedTo(place->availableGeometry().size() * 9 / 10);
    resize(size.expandedTo(QSize(820, 604)));
    setMinimumSize(800, 300);

    m_mdiArea = new QMdiArea(this);
    setCentralWidget(m_mdiArea);
    m_benchView = new BenchView(this);
    addDockWidget(Qt::BottomDockWidgetArea, m_benchView);
    m_benchView->hide();
    connect(m_benchView, &BenchView::raiseSessionRequested, this, &TMainFrm::RaiseSession);
    connect(m_benchView, &BenchView::nameSlotRequested, this, &TMainFrm::NameBenchSlot);
    buildMenu();
    m_benchStarter = BenchMode::StartOn;
    m_benchStopper = BenchMode::StopOn;
    m_problems = std::make_shared<ProblemSink>(
        this, [this](const std::string& port, const std::string& text) {
            statusBar()->showMessage(QString::fromStdString(port + ": " + text));
        });

    m_startTimer = new QTimer(this);
    m_startTimer->setInterval(10);
    connect(m_startTimer, &QTimer::timeout, this, &TMainFrm::StartTimerTimer);

    FormCreate();
}

TMainFrm::~TMainFrm() {
    DropFirmwareCheck();
    if (m_problems)
        m_problems->Detach();
    FormDestroy();
}

std::shared_ptr<SessionOutputs> TMainFrm::OutputsOrOwn() const {
    if (m_outputs)
        return m_outputs;
    return SessionOutputs::Own(m_settingsFile, m_problems);
}

StationOutputs* TMainFrm::Station() const {
    return m_outputs ? &m_outputs->Station() : nullptr;
}

void TMainFrm::buildMenu() {
    m_mnuFile = menuBar()->addMenu("&NVX-310");
    m_mnuFile->setObjectName("mnuFile");
    m_mnuNewCOM = addItem(m_mnuFile, "&Connect", {}, this, &TMainFrm::MnuNewCOMClick);
    m_mnuClose = addItem(m_mnuFile, "&Disconnect", {}, this, &TMainFrm::mnuCloseClick);
    m_mnuClose->setEnabled(false);
    m_mnuBenchMode = addItem(m_mnuFile, "&Bench mode...", {}, this, &TMainFrm::mnuBenchModeClick);
    m_mnuStopBench = addItem(m_mnuFile, "Stop bench mode", {}, this, &TMainFrm::mnuStopBenchClick);
    m_mnuStopBench->setEnabled(false);
    m_N4 = m_mnuFile->addSeparator();
    m_mnuExit = addItem(m_mnuFile, "E&xit", {}, this, &TMainFrm::mnuExitClick);

    m_mnuWindow = menuBar()->addMenu("&Window");
    m_mnuWindow->setObjectName("mnuWindow");
    m_mnuWindow->setToolTipsVisible(true);
    m_mnuCascade =
        addItem(m_mnuWindow, "&Cascade", "Cascade windows", this, &TMainFrm::mnuCascadeClick);
    m_mnuHorizontal = addItem(m_mnuWindow, "Tile &Horizontal", "Tile windows horizontal", this,
                              &TMainFrm::mnuHorizontalClick);
    m_mnuVertical = addItem(m_mnuWindow, "Tile &Vertical", "Tile windows vertical", this,
                            &TMainFrm::mnuVerticalClick);
    m_mnuMinimize = addItem(m_mnuWindow, "Minimize All", "Minimize all windows", this,
                            &TMainFrm::mnuMinimizeClick);
    m_mnuArrange = addItem(m_mnuWindow, "&Arrange Icons", "Arrange iconized windows", this,
                           &TMainFrm::mnuArrangeClick);
    m_mnuWindow->addSeparator();
    // The dock's own action, so the tick follows the dock however it is closed.
    m_mnuBenchView = m_benchView->toggleViewAction();
    m_mnuBenchView->setText("&Bench view");
    m_mnuBenchView->setStatusTip("Show or hide the table of every session");
    m_mnuBenchView->setToolTip(m_mnuBenchView->statusTip());
    m_mnuWindow->addAction(m_mnuBenchView);

    // A menu of its own after the original two, so their items keep captions and places.
    m_mnuHistoryMenu = menuBar()->addMenu("&History");
    m_mnuHistoryMenu->setObjectName("mnuHistoryMenu");
    m_mnuHistory =
        addItem(m_mnuHistoryMenu, "&Upgrade history...", {}, this, &TMainFrm::mnuHistoryClick);
}

void TMainFrm::FormCreate() {
    // The process has one main window, and it holds the one active-window notification.
    m_activeWindowNotification = connect(qApp, &QApplication::focusChanged, this,
                                         [this](QWidget*, QWidget*) { UpdateCommandStates(); });
    connect(m_mdiArea, &QMdiArea::subWindowActivated, this, &TMainFrm::UpdateCommandStates);
    m_startTimer->start();
}

void TMainFrm::FormDestroy() {
    disconnect(m_activeWindowNotification);
    // The session windows go before the rest of the frame, each running its own teardown,
    // and none of them may call back into a frame that is half gone.
    disconnect(m_mdiArea, nullptr, this, nullptr);
    // A bench must not start a session in an area that is being destroyed.
    qDeleteAll(findChildren<BenchMode*>(Qt::FindDirectChildrenOnly));
    delete m_mdiArea;
    m_mdiArea = nullptr;
}

void TMainFrm::StartTimerTimer() {
    m_startTimer->stop();
    MnuNewCOMClick();
}

// A Connect waiting for its firmware check. The profile is the window's thread's alone; the
// check's thread looks only at `frame`, under the lock, to post its verdict.
struct TMainFrm::PendingConnect {
    std::unique_ptr<ConnectionProfile> profile;
    std::string keys;
    std::mutex mutex;
    TMainFrm* frame = nullptr; // null once the check is dropped
};

void TMainFrm::MnuNewCOMClick() {
    if (m_pendingConnect)
        return; // one check at a time; the menu item is disabled meanwhile
    // An unreadable settings file leaves the dialog to its defaults.
    AskConnection(std::make_unique<ConnectionProfile>(LoadSettingsOrEmpty(m_settingsFile)));
}

void TMainFrm::AskConnection(std::unique_ptr<ConnectionProfile> profile) {
    bool accepted = false;
    {
        std::vector<PortListEntry> ports;
        ListSerialPorts(ports, m_settingsFile);
        TCOMPropDlg dialog(this, *profile, ports);
        dialog.SetDefaultFirmwareFolder(m_firmwareDir, m_settingsFile);
        accepted = dialog.exec() == QDialog::Accepted;
    }
    if (!accepted)
        return;
    // A relative FIRMWAREKEYS= counts from the settings file's folder, as batch mode takes it.
    const std::string keys = SettingsPathOf(m_settingsFile, kFirmwareKeysKey);
    const FirmwareFolder folder(FirmwareDirOf(*profile, m_settingsFile, m_firmwareDir), keys);
    const std::string release = profile->ReadText("FWV");
    if (!folder.KeysSet()) {
        // Nothing is read: whether the release's files are there.
        const std::string refusal = folder.CheckStart(release, MaxTransferFileLength);
        FirmwareChecked(std::move(profile), keys, refusal);
        return;
    }
    // With trusted keys set, the whole release is read and its signature checked: off this
    // thread, the window answering meanwhile.
    auto pending = std::make_shared<PendingConnect>();
    pending->profile = std::move(profile);
    pending->keys = keys;
    pending->frame = this;
    m_pendingConnect = pending;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    statusBar()->showMessage(QString::fromStdString("Checking release " + release +
                                                    " and its signature in " +
                                                    folder.Directory() + "..."));
    UpdateCommandStates();
    RunInBackground("the firmware check of a Connect has not ended", [pending, folder, release] {
        const std::string refusal = folder.CheckStart(release, MaxTransferFileLength);
        const std::lock_guard lock(pending->mutex);
        // DropFirmwareCheck takes the same lock: the frame cannot go between the look and
        // the post, and a post to a frame that goes later is discarded with it.
        if (!pending->frame)
            return;
        QMetaObject::invokeMethod(
            pending->frame,
            [frame = pending->frame, pending, refusal] {
                if (frame->m_pendingConnect != pending)
                    return; // dropped meanwhile
                std::unique_ptr<ConnectionProfile> checked = std::move(pending->profile);
                frame->DropFirmwareCheck();
                frame->FirmwareChecked(std::move(checked), pending->keys, refusal);
            },
            Qt::QueuedConnection);
    });
}

void TMainFrm::DropFirmwareCheck() {
    if (!m_pendingConnect)
        return;
    {
        const std::lock_guard lock(m_pendingConnect->mutex);
        m_pendingConnect->frame = nullptr;
    }
    m_pendingConnect.reset();
    QApplication::restoreOverrideCursor();
    statusBar()->clearMessage();
    UpdateCommandStates();
}

void TMainFrm::FirmwareChecked(std::unique_ptr<ConnectionProfile> profile,
                               const std::string& keys, const std::string& refusal) {
    if (!refusal.empty()) {
        // A release it cannot serve is told before the port is opened and the device touched,
        // and the dialog comes back with the choices made, to pick another release or folder.
        QMessageBox::warning(this, QApplication::applicationName(),
                             QString::fromStdString(refusal));
        AskConnection(std::move(profile));
        return;
    }
    try {
        // An installed copy's settings folder does not exist before the first save.
        MakeParentFolder(m_settingsFile);
        profile->SaveFile(m_settingsFile);
    } catch (...) {
        // A read-only program directory must not keep the technician from connecting.
    }
    // The session's own check of the files it sends takes the keys the check above took; the
    // settings file keeps them as written.
    if (!keys.empty())
        profile->WriteText(kFirmwareKeysKey, keys);
    m_sessionFactory(*this, std::move(profile));
    UpdateCommandStates();
}

void TMainFrm::mnuCloseClick() {
    QMdiSubWindow* active = m_mdiArea->activeSubWindow();
    if (active && active->property("sessionWindow").toBool())
        active->close();
}

void TMainFrm::closeEvent(QCloseEvent* event) {
    QList<QWidget*> atStake;
    QStringList ports;
    for (QMdiSubWindow* window : m_mdiArea->subWindowList()) {
        bool stake = false;
        QWidget* session = window->widget();
        if (session && QMetaObject::invokeMethod(session, "ModemAtStake", Qt::DirectConnection,
                                                 Q_RETURN_ARG(bool, stake)) &&
            stake) {
            atStake.push_back(session);
            ports.push_back(window->windowTitle());
        }
    }
    if (!atStake.isEmpty()) {
        const auto answer = QMessageBox::warning(
            this, QApplication::applicationName(),
            "The modem on " + ports.join(", ") +
                " is being upgraded. Closing now stops the upgrade and may leave the modem "
                "without firmware. Close anyway?",
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        for (QWidget* session : atStake)
            QMetaObject::invokeMethod(session, "ConfirmClose", Qt::DirectConnection);
    }
    // A Connect still checking its release opens nothing once the window is closed.
    DropFirmwareCheck();
    if (m_rememberPlace)
        SavePlace();
    event->accept();
}

void TMainFrm::RestorePlace() {
    m_rememberPlace = true;
    // No settings file yet: the first start's size.
    const ConnectionProfile profile = LoadSettingsOrEmpty(m_settingsFile);
    const QByteArray place =
        QByteArray::fromBase64(QByteArray::fromStdString(profile.ReadText(kPlaceKey)));
    if (!place.isEmpty())
        restoreGeometry(place);
}

void TMainFrm::SavePlace() const {
    // No settings file yet: a file of its own; one that cannot be read is left as it is.
    std::string unreadable;
    ConnectionProfile profile = LoadSettingsOrEmpty(m_settingsFile, &unreadable);
    if (!unreadable.empty())
        return;
    profile.WriteText(kPlaceKey, saveGeometry().toBase64().toStdString());
    try {
        profile.SaveFile(m_settingsFile);
    } catch (const std::exception&) {
        // a folder that cannot be written keeps no place, as it keeps no settings
    }
}

void TMainFrm::mnuExitClick() {
    close();
}

void TMainFrm::mnuCascadeClick() {
    m_mdiArea->cascadeSubWindows();
}

void TMainFrm::mnuHorizontalClick() {
    tile(Qt::Horizontal);
}

void TMainFrm::mnuVerticalClick() {
    tile(Qt::Vertical);
}

void TMainFrm::tile(Qt::Orientation orientation) {
    const auto windows = m_mdiArea->subWindowList();
    for (QMdiSubWindow* window : windows)
        window->showNormal();
    if (windows.isEmpty())
        return;
    // Horizontal tiling stacks full-width windows from top to bottom; vertical tiling puts
    // full-height windows side by side.
    const QRect area = m_mdiArea->viewport()->rect();
    const int n = static_cast<int>(windows.size());
    for (int i = 0; i < n; ++i) {
        QRect cell;
        if (orientation == Qt::Horizontal) {
            int top = area.height() * i / n;
            cell = QRect(0, top, area.width(), area.height() * (i + 1) / n - top);
        } else {
            int left = area.width() * i / n;
            cell = QRect(left, 0, area.width() * (i + 1) / n - left, area.height());
        }
        windows[i]->setGeometry(cell);
    }
}

void TMainFrm::mnuMinimizeClick() {
    const auto windows = m_mdiArea->subWindowList();
    for (qsizetype i = windows.size() - 1; i >= 0; --i)
        windows[i]->showMinimized();
}

void TMainFrm::mnuArrangeClick() {
    // Minimised windows line up along the bottom edge, left to right.
    const QRect area = m_mdiArea->viewport()->rect();
    int x = 0;
    int y = area.bottom();
    for (QMdiSubWindow* window : m_mdiArea->subWindowList()) {
        if (!window->isMinimized())
            continue;
        const QSize size = window->size();
        if (x > 0 && x + size.width() > area.width()) {
            x = 0;
            y -= size.height();
        }
        window->move(x, y - size.height() + 1);
        x += size.width();
    }
}

HistoryWindow* TMainFrm::historyWindow() const {
    return m_historyWindow.data();
}

void TMainFrm::mnuHistoryClick() {
    // One history window at a time; asking again brings it forward with fresh records.
    if (!m_historyWindow) {
        m_historyWindow = new HistoryWindow(m_historyFile, this);
        m_historyWindow->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        m_historyWindow->Refresh();
    }
    m_historyWindow->show();
    m_historyWindow->raise();
    m_historyWindow->activateWindow();
}

void TMainFrm::mnuBenchModeClick() {
    // An unreadable settings file leaves the dialog to its defaults.
    const ConnectionProfile profile = LoadSettingsOrEmpty(m_settingsFile);
    BenchSettings settings;
    {
        BenchDlg dialog(this, BenchDlg::DefaultsFrom(profile));
        if (dialog.exec() != QDialog::Accepted)
            return;
        settings = dialog.Settings();
    }
    // The one question for the whole bench; no device is asked about on its own.
    const auto answer = QMessageBox::question(this, QApplication::applicationName(),
                                              BenchDlg::BenchQuestion(settings),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    ShowBenchView();
    if (m_benchStarter && m_benchStarter(*this, settings))
        SetBenchModeRunning(true);
}

void TMainFrm::mnuStopBenchClick() {
    if (!BenchModeRunning())
        return;
    if (m_benchStopper)
        m_benchStopper(*this);
    SetBenchModeRunning(false);
}

void TMainFrm::SetBenchModeRunning(bool running) {
    m_mnuStopBench->setEnabled(running);
    m_mnuBenchMode->setEnabled(!running); // one bench at a time
}

bool TMainFrm::BenchModeRunning() const {
    return m_mnuStopBench->isEnabled();
}

void TMainFrm::ShowBenchView() {
    m_benchView->show();
    m_benchView->raise();
}

void TMainFrm::SetBenchRowWindow(BenchKey key, QMdiSubWindow* window) {
    m_benchRowWindows[key] = window;
}

void TMainFrm::RaiseSession(BenchKey key) {
    const auto found = m_benchRowWindows.find(key);
    if (found == m_benchRowWindows.end() || !found->second)
        return; // the window was closed
    QMdiSubWindow* window = found->second;
    if (window->isMinimized())
        window->showNormal();
    m_mdiArea->setActiveSubWindow(window);
    window->raise();
}

void TMainFrm::NameBenchSlot(BenchKey key) {
    for (BenchMode* bench : findChildren<BenchMode*>(Qt::FindDirectChildrenOnly))
        if (bench->HasRow(key)) {
            bench->NameSlot(key);
            return;
        }
}

void TMainFrm::UpdateCommandStates() {
    m_mnuNewCOM->setEnabled(!m_pendingConnect);
    const bool any = !m_mdiArea->subWindowList().isEmpty();
    for (QAction* item :
         {m_mnuClose, m_mnuCascade, m_mnuHorizontal, m_mnuVertical, m_mnuMinimize, m_mnuArrange})
        item->setEnabled(any);
}
