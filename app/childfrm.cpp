#include "app/childfrm.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "app/standarddisplay.h"
#include "app/terminalhandlers.h"
#include "discovery/portadvice.h"
#include "history/upgradehistory.h"
#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "serial/comport.h"
#include "session/sessionsetup.h"
#include "station/sessionoutputs.h"
#include "terminal/scterminal.h"
#include "transfer/filesource.h"
#include "transfer/scprotocol.h"
#include "transfer/scprotocolstatus.h"

TChildFrm::TChildFrm(std::unique_ptr<ConnectionProfile> profile, Environment environment,
                     QWidget* parent)
    : QWidget(parent), m_environment(std::move(environment)) {
    if (!m_environment.clock)
        m_environment.clock = &systemClock();
    setWindowTitle(QString::fromStdString(m_environment.portName.empty()
                                              ? "COM" + profile->ReadText("COMPORT")
                                              : m_environment.portName));
    OpenConnection(std::move(profile));
}

TChildFrm::~TChildFrm() {
    // The session ends first (its port handed back off this thread, its record written);
    // the view and the progress window let go of the port and the transfer on the way.
    m_core.reset();
    delete m_progress;
    m_progress = nullptr;
}

QMdiSubWindow* TChildFrm::Create(QMdiArea& area, std::unique_ptr<ConnectionProfile> profile,
                                 Environment environment) {
    // Where the newest window stands: the next one opens a step down and to the right.
    QPoint origin(0, 0);
    const QList<QMdiSubWindow*> existing = area.subWindowList(QMdiArea::CreationOrder);
    if (!existing.isEmpty())
        origin = existing.back()->pos() + QPoint(kCascadeStep, kCascadeStep);

    auto* session = new TChildFrm(std::move(profile), std::move(environment));
    QMdiSubWindow* window = area.addSubWindow(session);
    // Closing a session window always destroys it (and with it the connection).
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setProperty("sessionWindow", true);
    window->show();
    // The form is 800 x 540 inside the sub-window's frame.
    const QSize frame = window->size() - session->size();
    window->resize(QSize(kFormWidth, kFormHeight) + frame);
    // Cascade within the area: a window that would reach past the area's right or bottom
    // edge starts again at the top left.
    const QRect room = area.viewport()->rect();
    if (origin.x() + window->width() > room.width() ||
        origin.y() + window->height() > room.height())
        origin = QPoint(0, 0);
    window->move(origin);
    return window;
}

void TChildFrm::SetLine(QLabel* line, const QString& text) {
    if (line->text() == text)
        return;
    line->setText(text);
    // Assistive technology hears the change without the technician looking for it: the
    // state and result as a changed name, an error as an alert.
    QAccessibleEvent changed(line, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    emit announced(line, QAccessible::NameChanged);
    if (line == m_errorLab && !text.isEmpty()) {
        QAccessibleEvent alert(line, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
        emit announced(line, QAccessible::Alert);
    }
}

int TChildFrm::State() const {
    return m_core->State();
}

bool TChildFrm::Connected() const {
    return m_core->Opened();
}

void TChildFrm::buildForm() {
    m_terminal = new TScTerminal(this);
    m_terminal->setObjectName("ScTerminal");
    m_terminal->setAccessibleName("Terminal");
    m_terminal->setAccessibleDescription(
        "What the device sends; what is typed here goes to the device");
    m_terminal->SetComPort(m_core->Port());
    m_terminal->SetActive(false);
    m_terminal->hide();
    m_terminal->SetOnProcessChar([this](std::uint8_t c, std::string& replacement) {
        ScTTYEmulatorProcessChar(c, replacement, m_lastChar, m_terminal->Screen());
    });
    m_terminal->SetOnKeyPress([this](std::uint8_t& key) {
        ScTerminalKeyPress(key, m_terminal->Screen(),
                           [this](std::uint8_t byte) { m_terminal->SendToPort(byte); });
    });

    auto* statusPanel = new QWidget(this);
    statusPanel->setObjectName("StatusPanel");
    auto* panelLayout = new QVBoxLayout(statusPanel);
    panelLayout->setContentsMargins(4, 2, 4, 2);
    panelLayout->setSpacing(0);
    // The status reads from the left; the error line, right-aligned, has a line of its own
    // below it, so a long text of one never hides the other.
    m_statusLab = new QLabel("-", statusPanel);
    m_statusLab->setObjectName("StatusLab");
    // A long status text must not widen the window; it is cut at the window's edge.
    m_statusLab->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_errorLab = new QLabel(statusPanel);
    m_errorLab->setObjectName("ErrorLab");
    m_errorLab->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_errorLab->setWordWrap(true);
    QFont small = m_errorLab->font();
    small.setPointSize(8);
    m_errorLab->setFont(small);
    QPalette red = m_errorLab->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    m_errorLab->setPalette(red);
    // Where the upgrade's files stand, from the first file to the end: the progress window
    // is gone between files, this line is not. Not announced at every second it counts.
    m_upgradeLab = new QLabel(statusPanel);
    m_upgradeLab->setObjectName("UpgradeLab");
    m_upgradeLab->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_upgradeLab->hide();
    m_upgradeTimer = new QTimer(this);
    m_upgradeTimer->setInterval(1000);
    connect(m_upgradeTimer, &QTimer::timeout, this, &TChildFrm::ShowUpgradeProgress);
    panelLayout->addWidget(m_statusLab);
    panelLayout->addWidget(m_upgradeLab);
    panelLayout->addWidget(m_errorLab);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_terminal, 1);
    layout->addStretch(0);
    layout->addWidget(statusPanel);

    m_progress = new TScProtocolStatus(this, MakeStandardDisplay);
    m_progress->SetPosition(TPosition::poMainFormCenter);
    m_progress->SetVisible(false);
    m_progress->SetProtocol(m_core->Protocol());
    m_progress->SetCaption("Transfer progress");
    if (m_environment.progressWindow)
        m_core->Protocol()->SetStatusDisplay(m_progress);
}

void TChildFrm::OpenConnection(std::unique_ptr<ConnectionProfile> profile) {
    SessionCore::Options options;
    options.clock = m_environment.clock;
    options.settingsFile = SettingsFile();
    options.historyFile = HistoryFile();
    options.appDir = FirmwareDirOf(*profile, options.settingsFile,
                                   m_environment.appDir.empty() ? ProgramFileLocations().firmwareDir
                                                                : m_environment.appDir);
    options.portAdvice = m_environment.portAdvice;
    options.portName = m_environment.portName;
    options.slot = m_environment.slot;
    options.interruptedSession = m_environment.interruptedSession;
    options.answer = m_environment.answer;
    options.closeWhenFinished = m_environment.closeWhenFinished;
    options.deviceGone = m_environment.deviceGone;
    options.problems = m_environment.problems;
    options.outputs = m_environment.outputs ? m_environment.outputs
                                            : SessionOutputs::Own(options.settingsFile,
                                                                  m_environment.problems)
                                                  ->Wiring();
    if (!m_environment.devicePath.empty())
        // A device path names its device whatever the number: the port only needs one.
        options.assignDevice = [device = m_environment.devicePath,
                                name = m_environment.portName](TScComPort& port) {
            port.SetDeviceResolver([device](int) { return device; });
            port.SetComNumber(1);
            port.SetPortName(name.empty() ? device : name);
        };
    if (!options.portAdvice)
        options.portAdvice = [settingsFile = options.settingsFile](const std::string& device) {
            return PortAdvice(device, settingsFile);
        };
    m_core = std::make_unique<SessionCore>(std::move(profile), std::move(options),
                                           static_cast<SessionFace&>(*this));
    connect(m_core.get(), &SessionCore::ended, this, &TChildFrm::SessionEnded);
    connect(m_core.get(), &SessionCore::changed, this, &TChildFrm::SnapshotChanged);
    buildForm();

    const ConnectionProfile& line = m_core->Profile();
    const TScComPort& port = *m_core->Port();
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, ",%d,%d,%s", port.Baud(), port.DataBits(),
                  line.ReadText("STOPBITS").c_str());
    m_statusPrefix = (m_environment.devicePath.empty() ? "COM" + std::to_string(port.ComNumber())
                                                       : m_core->PortName()) +
                     prefix;
    if (line.ReadInt("PARITY", 0) == 0)
        m_statusPrefix += ",None";
    if (line.ReadInt("FLOWCONTROL", 0) == 2)
        m_statusPrefix += ",RTS/CTS";

    ShowError("");
    // The open runs off this thread; PortOpened or SessionEnded follows.
    m_core->Start();
}

void TChildFrm::PortOpened() {
    m_terminal->SetActive(true);
    m_terminal->show();
    SetLine(m_statusLab, QString::fromStdString(m_statusPrefix + " [CONNECTED]"));
}

void TChildFrm::TransferStarted(const std::string& /*path*/, std::int64_t /*size*/) {
    // The files go one after another and a failed one ends the sequence: the one starting
    // follows those sent.
    m_fileNumber = m_core->FilesSent() + 1;
    m_sending = true;
    m_upgradeTimer->start();
    ShowUpgradeProgress();
}

void TChildFrm::TransferEnded(int /*code*/) {
    m_sending = false;
    ShowUpgradeProgress();
}

void TChildFrm::SnapshotChanged(const SessionSnapshot& snapshot) {
    if (snapshot.upgradeTimeLeft) {
        m_upgradeLeft = snapshot.upgradeTimeLeft;
        m_upgradeLeftAt = std::chrono::steady_clock::now();
    }
    if (m_fileNumber > 0)
        ShowUpgradeProgress();
}

void TChildFrm::ShowUpgradeProgress() {
    if (m_fileNumber == 0 || m_core->Ended()) {
        m_upgradeTimer->stop();
        m_upgradeLab->hide();
        return;
    }
    std::optional<std::chrono::milliseconds> left;
    if (m_upgradeLeft) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_upgradeLeftAt);
        left = std::max(*m_upgradeLeft - since, std::chrono::milliseconds(0));
    }
    const std::string text =
        UpgradeProgressText(m_fileNumber, SessionCore::kFilesOfAnUpgrade, m_sending, left);
    m_upgradeLab->setText(QString::fromStdString("Upgrade: " + text));
    m_upgradeLab->show();
    if (TStandardDisplay* display = m_progress ? StandardDisplayOf(*m_progress) : nullptr)
        display->ShowUpgrade(text);
}

void TChildFrm::SessionEnded() {
    ShowUpgradeProgress();
    if (m_core->Started() && !m_core->Opened()) {
        SetLine(m_statusLab, QString::fromStdString(m_statusPrefix + " [NOT CONNECTED]"));
        m_errorLab->setToolTip(m_errorLab->text());
        return;
    }
    // The sequence's last state empties the status line: the result stands there instead.
    if (m_core->Started())
        SetLine(m_statusLab, QString::fromStdString(
                                 ResultLine(m_core->Result(), m_core->Profile().ReadText("FWV"))));
}

bool TChildFrm::ModemAtStake() const {
    return m_core->ModemAtStake();
}

void TChildFrm::closeEvent(QCloseEvent* event) {
    if (!m_closeConfirmed && m_core->ModemAtStake()) {
        event->ignore();
        if (m_closeAsked)
            return;
        m_closeAsked = true;
        const std::string port = m_core->PortName();
        OpenBox(QMessageBox::Warning,
                "The modem on " + port +
                    " is being upgraded. Closing now stops the upgrade "
                    "and may leave the modem without firmware. Close anyway?",
                QMessageBox::Yes | QMessageBox::No, [this](QMessageBox::StandardButton button) {
                    m_closeAsked = false;
                    if (button != QMessageBox::Yes)
                        return;
                    m_closeConfirmed = true;
                    // The sub-window closes its widget; a bare widget closes itself.
                    QWidget* frame = parentWidget() ? parentWidget() : this;
                    QMetaObject::invokeMethod(frame, &QWidget::close, Qt::QueuedConnection);
                });
        return;
    }
    event->accept();
}

void TChildFrm::OpenBox(QMessageBox::Icon icon, const std::string& text,
                        QMessageBox::StandardButtons buttons,
                        std::function<void(QMessageBox::StandardButton)> done,
                        const std::string& detail) {
    // Window-modal and answered through a signal: the event loop keeps running for every
    // other session while the technician reads, and a window closed meanwhile takes its box.
    auto* box = new QMessageBox(icon, QApplication::applicationName(), QString::fromStdString(text),
                                buttons, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // A stray or doubled Return answers No: a Yes here clears or stops a modem, so it takes
    // the Y key (the button's "&Yes") or a click.
    if (buttons & QMessageBox::No)
        box->setDefaultButton(QMessageBox::No);
    if (!detail.empty())
        box->setInformativeText(QString::fromStdString(detail));
    connect(box, &QMessageBox::finished, this, [box, done = std::move(done)](int) {
        QAbstractButton* clicked = box->clickedButton();
        done(clicked ? box->standardButton(clicked) : QMessageBox::NoButton);
    });
    box->open();
}

void TChildFrm::ShowStatus(const std::string& text) {
    SetLine(m_statusLab, QString::fromStdString(text));
}

void TChildFrm::ShowError(const std::string& text) {
    SetLine(m_errorLab, QString::fromStdString(text));
}

void TChildFrm::ShowInfoBox(const std::string& text, std::function<void()> closed) {
    OpenBox(QMessageBox::Information, text, QMessageBox::Ok,
            [closed = std::move(closed)](QMessageBox::StandardButton) { closed(); });
}

void TChildFrm::AskYesNo(const std::string& text, const std::string& detail,
                         std::function<void(bool)> answer) {
    OpenBox(
        QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
        [answer = std::move(answer)](QMessageBox::StandardButton button) {
            answer(button == QMessageBox::Yes);
        },
        detail);
}

void TChildFrm::SetTerminalActive(bool active) {
    m_terminal->SetActive(active);
}

void TChildFrm::EchoReceived(const std::string& bytes) {
    // Queued in the view and painted once per run, at the screen's pace.
    for (const char c : bytes)
        m_terminal->WriteChar(static_cast<std::uint8_t>(c));
}

void TChildFrm::ClearTerminal() {
    m_terminal->Screen().ClearScreen();
    m_terminal->Screen().Home();
    m_terminal->viewport()->update();
}

void TChildFrm::UpdateCommandStates() {
    if (m_environment.updateCommandStates)
        m_environment.updateCommandStates();
}

void TChildFrm::ReleasePort() {
    m_terminal->SetActive(false);
    m_terminal->SetComPort(nullptr);
    if (m_progress)
        m_progress->SetVisible(false);
}

void TChildFrm::ShowProblem(const std::string& text) {
    const QString shown = m_errorLab->text();
    SetLine(m_errorLab, shown.isEmpty() ? QString::fromStdString(text)
                                        : shown + "  " + QString::fromStdString(text));
}

std::string TChildFrm::SettingsFile() const {
    return m_environment.settingsFile.empty() ? ProgramFileLocations().settingsFile
                                              : m_environment.settingsFile;
}

std::string TChildFrm::HistoryFile() const {
    if (!m_environment.historyFile.empty())
        return m_environment.historyFile;
    return m_environment.settingsFile.empty() ? ProgramFileLocations().historyFile
                                              : HistoryPathFor(m_environment.settingsFile);
}

void TChildFrm::ShowUnhandledError(const std::string& text) {
    if (m_environment.answer) {
        // A session that asks nothing shows nothing that waits.
        ShowError(text);
        return;
    }
    OpenBox(QMessageBox::Critical, text, QMessageBox::Ok, [](QMessageBox::StandardButton) {});
}
