#include "session/childfrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "serial/comport.h"
#include "session/terminalhandlers.h"
#include "terminal/scterminal.h"
#include "transfer/scprotocol.h"
#include "transfer/scprotocolstatus.h"

class TChildFrm::BusyScope {
public:
    explicit BusyScope(TChildFrm& window) : m_window(window) { ++m_window.m_busy; }
    ~BusyScope() {
        if (--m_window.m_busy == 0 && m_window.m_closePending) {
            m_window.m_closePending = false;
            QWidget* frame = m_window.parentWidget() ? m_window.parentWidget() : &m_window;
            QTimer::singleShot(0, frame, &QWidget::close);
        }
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    TChildFrm& m_window;
};

TChildFrm::TChildFrm(std::unique_ptr<ConnectionProfile> profile, Environment environment,
                     QWidget* parent)
    : QWidget(parent), m_profile(std::move(profile)), m_environment(std::move(environment)) {
    if (!m_environment.clock)
        m_environment.clock = &systemClock();
    buildForm();
    setWindowTitle(QString::fromStdString("COM" + m_profile->ReadText("COMPORT")));
    m_appDir = m_environment.appDir.empty() ? ExecutableDir() : m_environment.appDir;
    if (m_appDir.back() != '/')
        m_appDir += '/';
    m_sequencer = std::make_unique<UpgradeSequencer>(static_cast<SequencerHost&>(*this), *m_port,
                                                     *m_environment.clock, *m_profile, m_appDir);
    FormCreate();
}

TChildFrm::~TChildFrm() {
    // Teardown: no tick after this, a running transfer cancelled before the port closes,
    // and neither failure may keep the window from closing.
    m_stateTimer->stop();
    try {
        if (m_protocol->InProgress())
            m_protocol->CancelProtocol();
    } catch (...) {
    }
    try {
        if (m_port->IsOpen())
            m_port->Close();
    } catch (...) {
    }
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
    auto* session = new TChildFrm(std::move(profile), std::move(environment));
    QMdiSubWindow* window = area.addSubWindow(session);
    // Closing a session window always destroys it (and with it the connection).
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setProperty("sessionWindow", true);
    window->resize(800, 540);
    window->show();
    return window;
}

int TChildFrm::State() const {
    return m_sequencer->State();
}

void TChildFrm::buildForm() {
    m_port = std::make_unique<TScComPort>(*m_environment.clock);
    m_port->SetInSize(8192);
    m_port->SetOutSize(8192);
    // The technician's COMn= lines win over the port's fixed rule.
    m_port->SetDeviceResolver(SettingsFileResolver(
        m_environment.settingsFile.empty() ? SettingsFilePath() : m_environment.settingsFile));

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
    statusPanel->setFixedHeight(25);
    auto* panelLayout = new QGridLayout(statusPanel);
    panelLayout->setContentsMargins(4, 0, 4, 0);
    // Both lines share the panel: the status reads from the left, the error is right-aligned
    // across the whole width.
    m_statusLab = new QLabel("-", statusPanel);
    m_statusLab->setObjectName("StatusLab");
    m_errorLab = new QLabel(statusPanel);
    m_errorLab->setObjectName("ErrorLab");
    m_errorLab->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_errorLab->setAttribute(Qt::WA_TranslucentBackground);
    QPalette red = m_errorLab->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    m_errorLab->setPalette(red);
    panelLayout->addWidget(m_statusLab, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    panelLayout->addWidget(m_errorLab, 0, 0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_terminal, 1);
    layout->addStretch(0);
    layout->addWidget(statusPanel);

    m_stateTimer = new QTimer(this);
    m_stateTimer->setObjectName("StateTimer");
    m_stateTimer->setInterval(2);
    connect(m_stateTimer, &QTimer::timeout, this, &TChildFrm::StateTimerTimer);

    configureProtocol();
}

void TChildFrm::configureProtocol() {
    m_protocol = new TScProtocol(this);
    m_progress = new TScProtocolStatus(this);
    m_protocol->SetComPort(m_port.get());
    m_protocol->SetProtocolType(ptXmodem1K);
    m_protocol->SetFileMask("*.*");
    m_protocol->SetBlockCheckMethod(bcmCrc16);
    m_protocol->SetHandshakeRetry(12);
    m_protocol->SetHandshakeWait(91);
    m_protocol->SetFinishWait(0);
    m_protocol->SetTurnDelay(1000);
    m_protocol->SetOverhead(5);
    m_protocol->SetWriteFailAction(wfWriteAnyway);
    m_protocol->SetStatusDisplay(m_progress);
    m_protocol->SetStatusInterval(10);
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
    m_sequencer->SetTypeIIDevice(UpgradeSequencer::IsTypeIIDevice(*m_profile));

    m_port->SetDeviceLayer(dlWin32);
    m_port->SetComNumber(m_profile->ReadInt("COMPORT", 1));
    m_port->SetBaud(m_profile->ReadInt("BAUDRATE", 9600));
    m_port->SetDataBits(m_profile->ReadInt("DATABITS", 8));
    m_port->SetStopBits(m_profile->ReadInt("STOPBITS", 1));

    char prefix[160];
    std::snprintf(prefix, sizeof prefix, "COM%d,%d,%d,%s", m_port->ComNumber(), m_port->Baud(),
                  m_port->DataBits(), m_profile->ReadText("STOPBITS").c_str());
    m_statusPrefix = prefix;

    const int parity = m_profile->ReadInt("PARITY", 0);
    m_port->SetParity(parity >= pNone && parity <= pSpace ? static_cast<TParity>(parity) : pNone);
    if (parity == 0)
        m_statusPrefix += ",None";

    if (m_profile->ReadInt("FLOWCONTROL", 0) == 2) {
        m_port->SetHWFlowOptions(m_port->HWFlowOptions() | hwfUseRTS | hwfRequireCTS);
        m_statusPrefix += ",RTS/CTS";
    }

    try {
        m_port->Open();
        m_terminal->SetActive(true);
        m_terminal->show();
        m_statusLab->setText(QString::fromStdString(m_statusPrefix + " [CONNECTED]"));
        ShowError("");
        m_sequencer->StartUpgrade();
    } catch (const std::exception& e) {
        m_statusLab->setText(QString::fromStdString(m_statusPrefix + " [NOT CONNECTED]"));
        ShowError(e.what());
    }
}

void TChildFrm::closeEvent(QCloseEvent* event) {
    if (m_busy > 0) {
        m_closePending = true;
        event->ignore();
        return;
    }
    m_closing = true;
    m_stateTimer->stop();
    event->accept();
}

void TChildFrm::StateTimerTimer() {
    if (m_closing)
        return;
    BusyScope busy(*this);
    m_sequencer->StateTimerTimer();
}

void TChildFrm::ScProtocolProtocolFinish(int errorCode) {
    m_transferPath.clear();
    if (m_closing)
        return;
    BusyScope busy(*this);
    m_sequencer->ScProtocolProtocolFinish(errorCode);
}

void TChildFrm::ShowStatus(const std::string& text) {
    m_statusLab->setText(QString::fromStdString(text));
    m_statusLab->repaint();
}

void TChildFrm::ShowError(const std::string& text) {
    m_errorLab->setText(QString::fromStdString(text));
    m_errorLab->repaint();
}

void TChildFrm::ShowInfoBox(const std::string& text) {
    QMessageBox::information(this, QApplication::applicationName(), QString::fromStdString(text));
}

bool TChildFrm::AskYesNo(const std::string& text) {
    return QMessageBox::question(this, QApplication::applicationName(),
                                 QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TChildFrm::SetTerminalActive(bool active) {
    m_terminal->SetActive(active);
}

void TChildFrm::EchoReceivedByte(std::uint8_t byte) {
    m_terminal->WriteChar(byte);
    m_terminal->Update();
}

void TChildFrm::ClearTerminal() {
    m_terminal->Screen().ClearScreen();
    m_terminal->Screen().Home();
    m_terminal->viewport()->update();
}

void TChildFrm::SetStateTimerEnabled(bool enabled) {
    if (enabled)
        m_stateTimer->start();
    else
        m_stateTimer->stop();
}

void TChildFrm::StartFileTransfer(const std::string& path) {
    m_transferPath = path;
    m_protocol->SetFileMask(path);
    m_protocol->StartTransmit();
}

void TChildFrm::UpdateCommandStates() {
    if (m_environment.updateCommandStates)
        m_environment.updateCommandStates();
}
