#include "session/childfrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "serial/comport.h"
#include "session/sessionsetup.h"
#include "session/terminalhandlers.h"
#include "setup/portadvice.h"
#include "terminal/scterminal.h"
#include "transfer/filesource.h"
#include "transfer/scprotocol.h"
#include "transfer/scprotocolstatus.h"

TChildFrm::TChildFrm(std::unique_ptr<ConnectionProfile> profile, Environment environment,
                     QWidget* parent)
    : QWidget(parent), m_profile(std::move(profile)), m_environment(std::move(environment)) {
    if (!m_environment.clock)
        m_environment.clock = &systemClock();
    buildForm();
    setWindowTitle(QString::fromStdString("COM" + m_profile->ReadText("COMPORT")));
    m_appDir = FirmwareDirOf(*m_profile, SettingsFile(),
                             m_environment.appDir.empty() ? ProgramFileLocations().firmwareDir
                                                          : m_environment.appDir);
    m_sequencer = std::make_unique<SequencerThread>(static_cast<SequencerFront&>(*this), *this,
                                                    *m_port, *m_environment.clock, *m_profile,
                                                    m_appDir);
    FormCreate();
}

TChildFrm::~TChildFrm() {
    EndSessionWork(*m_sequencer, *m_protocol, *m_port);
    // A session closed before its outcome was known leaves an "aborted" record.
    if (m_recorder && !m_recorder->Written())
        m_recorder->Write(m_sequencer->Sequencer().Result());
    // The view, the transfer component and its progress window refer to the port, which is
    // a member and would go before them.
    delete m_terminal;
    delete m_progress;
    delete m_protocol;
    m_sequencer.reset();
    m_port.reset();
    m_profile.reset();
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
    if (origin.x() + window->width() > room.width() || origin.y() + window->height() > room.height())
        origin = QPoint(0, 0);
    window->move(origin);
    return window;
}

int TChildFrm::State() const {
    return m_sequencer->State();
}

void TChildFrm::buildForm() {
    m_port = std::make_unique<TScComPort>(*m_environment.clock);
    // The technician's COMn= lines win over the port's fixed rule.
    m_port->SetDeviceResolver(SettingsFileResolver(SettingsFile()));

    m_terminal = new TScTerminal(this);
    m_terminal->setObjectName("ScTerminal");
    m_terminal->SetComPort(m_port.get());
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
    panelLayout->addWidget(m_statusLab);
    panelLayout->addWidget(m_errorLab);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_terminal, 1);
    layout->addStretch(0);
    layout->addWidget(statusPanel);

    configureProtocol();
}

void TChildFrm::configureProtocol() {
    m_protocol = new TScProtocol(this);
    m_progress = new TScProtocolStatus(this);
    ConfigureUpgradeProtocol(*m_protocol, *m_port);
    m_protocol->SetStatusDisplay(m_progress);
    m_protocol->OnProtocolFinish = [this](TScCustomProtocol&, int errorCode) {
        ScProtocolProtocolFinish(errorCode);
    };
    // The sequencer checked one file before handing it over; exactly that file is sent,
    // whatever characters its name holds (no search, no wildcards).
    m_protocol->OnProtocolNextFile = [this](TScCustomProtocol&, std::string& name) {
        name = m_transferPath;
    };

    m_progress->SetPosition(TPosition::poMainFormCenter);
    m_progress->SetVisible(false);
    m_progress->SetProtocol(m_protocol);
    m_progress->SetCaption("Transfer progress");
}

void TChildFrm::FormCreate() {
    OpenConnection();
}

void TChildFrm::OpenConnection() {
    ShowError("");
    m_statusPrefix.clear();
    m_lastChar = 0;
    m_sequencer->Sequencer().SetTypeIIDevice(UpgradeSequencer::IsTypeIIDevice(*m_profile));
    m_sequencer->Sequencer().SetMaxFileSize(MaxTransferFileLength);

    ConfigureSessionPort(*m_port, *m_profile);

    char prefix[160];
    std::snprintf(prefix, sizeof prefix, "COM%d,%d,%d,%s", m_port->ComNumber(), m_port->Baud(),
                  m_port->DataBits(), m_profile->ReadText("STOPBITS").c_str());
    m_statusPrefix = prefix;

    if (m_profile->ReadInt("PARITY", 0) == 0)
        m_statusPrefix += ",None";
    if (m_profile->ReadInt("FLOWCONTROL", 0) == 2)
        m_statusPrefix += ",RTS/CTS";

    try {
        m_port->Open();
        m_terminal->SetActive(true);
        m_terminal->show();
        m_statusLab->setText(QString::fromStdString(m_statusPrefix + " [CONNECTED]"));
        ShowError("");
        m_recorder = std::make_unique<UpgradeRecorder>(
            UpgradeRecorder::Describe(HistoryFile(), "COM" + std::to_string(m_port->ComNumber()),
                                      m_port->DevicePath(), *m_profile));
        m_sequencer->SetOutcomeSink(
            [this](const UpgradeResult& result) { return m_recorder->Write(result); });
        // Asking ModemManager may take a second while it probes: done on the sequencer's
        // thread before its first state, and posted here ahead of everything the sequence
        // posts, so it is known when the question comes.
        auto advice = m_environment.portAdvice;
        if (!advice)
            advice = [settingsFile = SettingsFile()](const std::string& device) {
                return ModemManagerWarning(device, settingsFile);
            };
        m_sequencer->RunOnWorker([this, advice, device = m_port->DevicePath()] {
            std::string text = advice(device);
            if (!text.empty())
                QMetaObject::invokeMethod(this, [this, text] { m_portAdvice = text; });
        });
        m_sequencer->StartUpgrade();
    } catch (const std::exception& e) {
        m_statusLab->setText(QString::fromStdString(m_statusPrefix + " [NOT CONNECTED]"));
        ShowError(e.what());
        m_errorLab->setToolTip(QString::fromLocal8Bit(e.what()));
    }
}

bool TChildFrm::ModemAtStake() const {
    return m_sequencer->ModemAtStake();
}

void TChildFrm::closeEvent(QCloseEvent* event) {
    if (!m_closeConfirmed && m_sequencer->ModemAtStake()) {
        event->ignore();
        if (m_closeAsked)
            return;
        m_closeAsked = true;
        const std::string port = "COM" + std::to_string(m_port->ComNumber());
        OpenBox(QMessageBox::Warning,
                "The modem on " + port + " is being upgraded. Closing now stops the upgrade "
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
    m_closing = true;
    event->accept();
}

void TChildFrm::ScProtocolProtocolFinish(int errorCode) {
    m_transferPath.clear();
    if (!m_closing)
        m_sequencer->ProtocolFinished(errorCode, m_protocol->SentSha256());
}

void TChildFrm::OpenBox(QMessageBox::Icon icon, const std::string& text,
                        QMessageBox::StandardButtons buttons,
                        std::function<void(QMessageBox::StandardButton)> done,
                        const std::string& advice) {
    // Window-modal and answered through a signal: the event loop keeps running for every
    // other session while the technician reads, and a window closed meanwhile takes its box.
    auto* box = new QMessageBox(icon, QApplication::applicationName(),
                                QString::fromStdString(text), buttons, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    if (!advice.empty())
        box->setInformativeText(QString::fromStdString(advice));
    connect(box, &QMessageBox::finished, this, [box, done = std::move(done)](int) {
        QAbstractButton* clicked = box->clickedButton();
        done(clicked ? box->standardButton(clicked) : QMessageBox::NoButton);
    });
    box->open();
}

void TChildFrm::ShowStatus(const std::string& text) {
    m_statusLab->setText(QString::fromStdString(text));
}

void TChildFrm::ShowError(const std::string& text) {
    m_errorLab->setText(QString::fromStdString(text));
}

void TChildFrm::ShowInfoBox(const std::string& text, std::function<void()> closed) {
    OpenBox(QMessageBox::Information, text, QMessageBox::Ok,
            [closed = std::move(closed)](QMessageBox::StandardButton) { closed(); });
}

void TChildFrm::AskYesNo(const std::string& text, std::function<void(bool)> answer) {
    OpenBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
            [answer = std::move(answer)](QMessageBox::StandardButton button) {
                answer(button == QMessageBox::Yes);
            },
            m_portAdvice);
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

void TChildFrm::StartFileTransfer(const std::string& path, std::int64_t size,
                                  const std::string& sha256) {
    m_transferPath = path;
    m_protocol->SetFileMask(path);
    // The modem gets exactly the bytes that were checked, or a failed transfer.
    m_protocol->SetExpectedContent(size, sha256);
    // The sequence starts a file only after the previous one has finished, so a refusal
    // means the component is not ready: the sequence ends rather than wait for nothing.
    if (!m_protocol->StartTransmit())
        m_sequencer->ProtocolFinished(ecInternal);
}

void TChildFrm::UpdateCommandStates() {
    if (m_environment.updateCommandStates)
        m_environment.updateCommandStates();
}

void TChildFrm::ShowHistoryProblem(const std::string& text) {
    const QString shown = m_errorLab->text();
    m_errorLab->setText(shown.isEmpty() ? QString::fromStdString(text)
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
    OpenBox(QMessageBox::Critical, text, QMessageBox::Ok, [](QMessageBox::StandardButton) {});
}
