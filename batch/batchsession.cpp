#include "batch/batchsession.h"

#include <algorithm>
#include <stdexcept>

#include "batch/devicesetup.h"
#include "batch/terminalquestions.h"
#include "serial/comport.h"
#include "session/sessionsetup.h"
#include "transfer/filesource.h"
#include "transfer/scprotocol.h"

namespace {

constexpr std::uint8_t kReturnToDeviceMode = 0x1A;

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
    m_sequencer->Sequencer().SetMaxFileSize(MaxTransferFileLength);
}

BatchSession::~BatchSession() {
    EndSessionWork(*m_sequencer, *m_protocol, *m_port);
    WriteRecord();
    // The transfer component refers to the port, which must outlive it.
    delete m_protocol;
    m_sequencer.reset();
    m_port.reset();
}

bool BatchSession::Start() {
    try {
        ConfigureSessionPort(*m_port, m_profile);
        AssignPortDevice(*m_port, m_target, m_environment.settingsFile);
        m_port->Open();
    } catch (const std::exception& e) {
        m_seen.error = e.what();
        Say(m_seen.error);
        End();
        return false;
    }
    m_opened = true;
    Say("Connected (" + m_port->DevicePath() + ", 19200,8,1,None,RTS/CTS)");
    m_recorder = std::make_unique<UpgradeRecorder>(UpgradeRecorder::Describe(
        m_environment.historyFile.empty() ? HistoryPathFor(m_environment.settingsFile)
                                          : m_environment.historyFile,
        m_target.Name, m_port->DevicePath(), m_profile));
    m_sequencer->SetOutcomeSink(
        [this](const UpgradeResult& result) { return m_recorder->Write(result); });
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
    if (const std::string problem = EndSessionWork(*m_sequencer, *m_protocol, *m_port);
        !problem.empty())
        m_reporter.Diagnostic(Port() + ": closing the port: " + problem);
    WriteRecord();
    const UpgradeResult& sequence = m_sequencer->Sequencer().Result();
    m_result.outcome = OutcomeOf(sequence, m_seen);
    m_result.error = sequence.outcome.empty() ? m_seen.error : sequence.error;
    m_result.versionBefore = sequence.versionBefore;
    m_result.versionAfter = sequence.versionAfter;
    if (m_result.outcome == UpgradeOutcome::Failed && m_result.error.empty())
        m_result.error = "The sequence ended without a result";
    m_reporter.End(Port(), m_result);
    emit ended();
}

void BatchSession::WriteRecord() {
    // A device stopped before its outcome was known leaves an "aborted" record; the worker
    // has stopped, so its result is ours to read.
    if (!m_recorder || m_recorder->Written())
        return;
    UpgradeResult result = m_sequencer->Sequencer().Result();
    if (result.outcome.empty() && !m_seen.aborted) {
        result.outcome = "failed";
        result.error = m_seen.error.empty() ? "The sequence ended without a result" : m_seen.error;
    }
    const std::string problem = m_recorder->Write(result);
    if (!problem.empty())
        m_reporter.Diagnostic(Port() + ": " + problem);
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
        answer(yes);
        return;
    }
    Say(text);
    m_questions.Ask(Port(), text, std::move(answer));
}

void BatchSession::SetTerminalActive(bool) {}

void BatchSession::EchoReceived(const std::string&) {}

void BatchSession::ClearTerminal() {}

void BatchSession::StartFileTransfer(const std::string& path, std::int64_t size,
                                     const std::string& sha256) {
    if (m_ended)
        return;
    m_transferPath = path;
    m_transferSize = size;
    m_transferClock.start();
    try {
        m_protocol->SetFileMask(path);
        // The modem gets exactly the bytes that were checked, or a failed transfer.
        m_protocol->SetExpectedContent(size, sha256);
        if (!m_protocol->StartTransmit())
            throw std::runtime_error("The transfer component is not ready for the next file");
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

void BatchSession::ShowHistoryProblem(const std::string& text) {
    m_reporter.Diagnostic(Port() + ": " + text);
}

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
        m_sequencer->ProtocolFinished(errorCode, m_protocol->SentSha256());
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
