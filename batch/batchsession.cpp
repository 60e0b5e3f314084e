#include "batch/batchsession.h"

#include <QPointer>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "batch/devicesetup.h"
#include "batch/terminalquestions.h"
#include "serial/comport.h"
#include "transfer/scprotocol.h"

namespace {

constexpr std::uint8_t kReturnToDeviceMode = 0x1A;
constexpr std::string_view kCongratulation = "Congratulations";

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

BatchSession::BatchSession(const BatchPort& port, const BatchOptions& options,
                           Environment environment, BatchReporter& reporter,
                           TerminalQuestions& questions, QObject* parent)
    : QObject(parent), m_target(port), m_options(options), m_environment(std::move(environment)),
      m_reporter(reporter), m_questions(questions),
      m_profile(BatchProfile(m_environment.settingsFile, options, port)) {
    if (!m_environment.appDir.empty() && m_environment.appDir.back() != '/')
        m_environment.appDir += '/';
    m_port = std::make_unique<TScComPort>(systemClock());
    m_protocol = new TScProtocol(this);
    ConfigureUpgradeProtocol(*m_protocol, *m_port);
    m_protocol->OnProtocolFinish = [this](TScCustomProtocol&, int errorCode) {
        ScProtocolProtocolFinish(errorCode);
    };
    // The sequencer checked one file before handing it over; exactly that file is sent.
    m_protocol->OnProtocolNextFile = [this](TScCustomProtocol&, std::string& name) {
        name = m_transferPath;
    };
    m_progressTimer.setInterval(1000);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] { ReportProgress(false); });

    m_sequencer =
        std::make_unique<SequencerThread>(static_cast<SequencerFront&>(*this), *this, *m_port,
                                          systemClock(), m_profile, m_environment.appDir);
    m_sequencer->Sequencer().SetTypeIIDevice(UpgradeSequencer::IsTypeIIDevice(m_profile));
}

BatchSession::~BatchSession() {
    m_sequencer->Stop();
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
    // The transfer component refers to the port, which must outlive it.
    delete m_protocol;
    m_sequencer.reset();
    m_port.reset();
}

bool BatchSession::Start() {
    try {
        ConfigurePort(*m_port, m_profile);
        if (!m_target.DevicePath.empty()) {
            m_scratch = std::make_unique<QTemporaryDir>();
            if (!m_scratch->isValid())
                throw std::runtime_error("no temporary directory for the port mapping");
        }
        AssignPortDevice(*m_port, m_target, m_environment.settingsFile,
                         m_scratch ? m_scratch->path().toStdString() : std::string());
        m_port->Open();
    } catch (const std::exception& e) {
        m_seen.error = e.what();
        Say(m_seen.error);
        End();
        return false;
    }
    m_opened = true;
    Say("Connected (" + m_port->DevicePath() + ", 19200,8,1,None,RTS/CTS)");
    m_sequencer->StartUpgrade();
    return true;
}

void BatchSession::Abort(const std::string& reason) {
    if (m_ended)
        return;
    m_seen.aborted = true;
    m_seen.error = reason;
    m_progressTimer.stop();
    // The receiver hears the cancel sequence first, then the byte that returns the device.
    try {
        if (m_protocol->InProgress())
            m_protocol->CancelProtocol();
    } catch (const std::exception& e) {
        m_reporter.Diagnostic(Port() + ": cancelling the transfer: " + e.what());
    }
    m_sequencer->Stop();
    try {
        if (m_port->IsOpen())
            m_port->PutChar(kReturnToDeviceMode);
    } catch (const std::exception& e) {
        m_reporter.Diagnostic(Port() + ": returning the device: " + e.what());
    }
    Say(reason);
    End();
}

void BatchSession::End() {
    if (m_ended)
        return;
    m_ended = true;
    m_progressTimer.stop();
    m_questions.Forget(Port());
    m_sequencer->Stop();
    try {
        if (m_protocol->InProgress())
            m_protocol->CancelProtocol();
    } catch (...) {
    }
    try {
        if (m_port->IsOpen())
            m_port->Close();
    } catch (const std::exception& e) {
        m_reporter.Diagnostic(Port() + ": closing the port: " + e.what());
    }
    m_result.outcome = DeriveOutcome(m_seen);
    m_result.error = m_seen.error;
    if (m_result.outcome == UpgradeOutcome::Failed && m_result.error.empty())
        m_result.error = "The sequence ended without a result";
    m_reporter.End(Port(), m_result);
    emit ended();
}

void BatchSession::Say(const std::string& text) {
    // Calls the sequence posted before it was stopped may still arrive: the end is final.
    if (m_ended || text.empty() || text == m_lastSaid)
        return;
    m_lastSaid = text;
    m_reporter.State(Port(), text);
}

void BatchSession::ShowStatus(const std::string& text) {
    Say(text);
}

void BatchSession::ShowError(const std::string& text) {
    if (m_ended)
        return;
    m_seen.error = text;
    Say(text);
}

void BatchSession::ShowInfoBox(const std::string& text, std::function<void()> closed) {
    if (text.rfind(kCongratulation, 0) == 0)
        m_seen.congratulated = true;
    Say(text);
    closed();
}

void BatchSession::AskYesNo(const std::string& text, std::function<void(bool)> answer) {
    if (m_ended)
        return;
    if (m_options.Yes) {
        // Asked again after every file went out: the verification found the modem still
        // not on the release, and another round would only repeat the same upgrade.
        const bool yes = m_seen.filesSent < kFilesOfAnUpgrade;
        Say(text + (yes ? " - Yes (--yes)" : " - No (the upgrade did not take)"));
        Answered(yes);
        answer(yes);
        return;
    }
    Say(text);
    m_questions.Ask(Port(), text,
                    [self = QPointer<BatchSession>(this), answer = std::move(answer)](bool yes) {
                        if (self)
                            self->Answered(yes);
                        answer(yes);
                    });
}

void BatchSession::Answered(bool yes) {
    m_seen.declined = !yes;
    m_seen.filesSentWhenDeclined = m_seen.filesSent;
}

void BatchSession::SetTerminalActive(bool) {}

void BatchSession::EchoReceived(const std::string&) {}

void BatchSession::ClearTerminal() {}

void BatchSession::StartFileTransfer(const std::string& path) {
    if (m_ended)
        return;
    m_transferPath = path;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    m_transferSize = error ? 0 : static_cast<std::int64_t>(size);
    m_transferClock.start();
    try {
        m_protocol->SetFileMask(path);
        m_protocol->StartTransmit();
    } catch (const std::exception& e) {
        // The sequence waits for a finish that will not come.
        m_seen.error = e.what();
        Say(m_seen.error);
        End();
        return;
    }
    m_progressTimer.start();
}

void BatchSession::UpdateCommandStates() {}

void BatchSession::ShowUnhandledError(const std::string& text) {
    if (m_ended)
        return;
    m_seen.error = text;
    Say(text);
    End();
}

void BatchSession::SequenceFinished() {
    End();
}

void BatchSession::ScProtocolProtocolFinish(int errorCode) {
    m_progressTimer.stop();
    if (errorCode == 0) {
        ++m_seen.filesSent;
        ReportProgress(true);
    }
    m_transferPath.clear();
    if (!m_ended)
        m_sequencer->ProtocolFinished(errorCode);
}

void BatchSession::ReportProgress(bool finished) {
    ProgressFigures figures;
    figures.file = BaseName(m_transferPath);
    figures.total = m_transferSize;
    figures.bytes =
        finished ? m_transferSize
                 : std::clamp<std::int64_t>(m_protocol->BytesTransferred(), 0, m_transferSize);
    if (!finished && figures.bytes == 0)
        return; // still waiting for the receiver's handshake: nothing to tell yet
    const qint64 ms = m_transferClock.elapsed();
    figures.cps = ms > 0 ? figures.bytes * 1000 / ms : 0;
    m_reporter.Progress(Port(), figures);
}
