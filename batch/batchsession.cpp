#include "batch/batchsession.h"

#include <algorithm>
#include <cmath>

#include "batch/devicesetup.h"
#include "batch/terminalquestions.h"
#include "bench/devicewatcher.h"
#include "discovery/portadvice.h"
#include "profile/connectionprofile.h"
#include "transfer/scprotocol.h"

namespace {

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

SessionCore::Options CoreOptions(const BatchPort& port, const BatchOptions& options,
                                 const BatchSession::Environment& environment) {
    SessionCore::Options core;
    core.settingsFile = environment.settingsFile;
    core.historyFile = environment.historyFile;
    core.appDir = environment.appDir;
    core.portName = port.Name;
    core.slot = port.Slot;
    core.interruptedSession = port.InterruptedSession;
    core.assignDevice = [port, settings = environment.settingsFile](TScComPort& comPort) {
        AssignPortDevice(comPort, port, settings);
    };
    if (options.Yes)
        core.answer = true;
    // ModemManager may send AT commands into the middle of an upload, and a slow adapter's
    // latency timer delays every block, as on the desktop; a session answered beforehand is
    // told the advice as a problem (ShowProblem).
    core.portAdvice = [settingsFile = environment.settingsFile](const std::string& device) {
        return PortAdvice(device, settingsFile);
    };
    if (!options.WatchFolder.empty() && !port.DevicePath.empty()) {
        // A bench's device is its link: gone when the link is, or when it points at nothing.
        core.deviceGone = [path = port.DevicePath] { return DeviceLinkGone(path); };
    }
    core.closeWhenFinished = true;
    core.problems = environment.problems;
    core.outputs = environment.outputs;
    return core;
}

} // namespace

BatchSession::BatchSession(const BatchPort& port, const BatchOptions& options,
                           Environment environment, BatchReporter& reporter,
                           TerminalQuestions& questions, QObject* parent)
    : QObject(parent), m_target(port), m_options(options), m_reporter(reporter),
      m_questions(questions),
      m_core(std::make_unique<ConnectionProfile>(
                 BatchProfile(environment.settingsFile, options, port)),
             CoreOptions(port, options, environment), static_cast<SessionFace&>(*this)) {
    m_progressTimer.setInterval(1000);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] { ReportProgress(false); });
    connect(&m_core, &SessionCore::ended, this, &BatchSession::SessionEnded);
}

BatchSession::~BatchSession() {
    m_progressTimer.stop();
    disconnect(&m_core, nullptr, this, nullptr);
    m_core.Abort();
}

bool BatchSession::Start() {
    return m_core.Start();
}

void BatchSession::PortOpened() {
    Say("Connected (" + m_core.Port()->DevicePath() + ", 19200,8,1,None,RTS/CTS)");
}

void BatchSession::Abort(const std::string& reason) {
    if (m_ended)
        return;
    m_progressTimer.stop();
    Say(reason);
    m_core.Abort(reason);
}

void BatchSession::DeviceRemoved() {
    if (m_ended)
        return;
    m_progressTimer.stop();
    m_core.DeviceRemoved();
}

void BatchSession::SessionEnded() {
    if (m_ended)
        return;
    m_ended = true;
    m_progressTimer.stop();
    m_questions.Forget(Port());
    const UpgradeResult& result = m_core.Result();
    SequenceObservation seen;
    seen.aborted = result.outcome == "aborted";
    m_result.outcome = OutcomeOf(result, seen);
    m_result.error = result.error;
    m_result.record = m_core.Record();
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
    Say(text);
}

void BatchSession::ShowInfoBox(const std::string& text, std::function<void()> closed) {
    Say(text);
    closed();
}

void BatchSession::AskYesNo(const std::string& text, const std::string& detail,
                            std::function<void(bool)> answer) {
    if (m_ended)
        return;
    Say(text);
    // The detail's first line names the port and the change, which the question and the
    // lines before it told; what follows is the advice on the port.
    if (const auto advice = detail.find('\n'); advice != std::string::npos)
        ShowProblem(detail.substr(advice + 1));
    m_questions.Ask(Port(), text, std::move(answer));
}

void BatchSession::Answered(const std::string& text, bool yes, const std::string& /*why*/) {
    // Asked again after every file went out: the verification found the modem still not on
    // the release, and another round would only repeat the same upgrade.
    Say(text + (yes ? " - Yes (--yes)" : " - No (the upgrade did not take)"));
}

void BatchSession::TransferStarted(const std::string& path, std::int64_t size) {
    m_transferPath = path;
    m_transferSize = size;
    m_transferClock.start();
    m_progressTimer.start();
}

void BatchSession::TransferEnded(int code) {
    m_progressTimer.stop();
    if (code == 0)
        ReportProgress(true);
    m_transferPath.clear();
}

void BatchSession::ShowProblem(const std::string& text) {
    // Advice on a port may have several lines (ModemManager, the adapter's latency timer):
    // each is a line of its own that names the port.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            m_reporter.Diagnostic(Port() + ": " + text.substr(start, end - start),
                                  LinePriority::Warning);
        start = end + 1;
    }
}

void BatchSession::ShowUnhandledError(const std::string& text) {
    Say(text);
}

void BatchSession::ReportProgress(bool finished) {
    const TScProtocol* protocol = m_core.Protocol();
    if (!protocol)
        return;
    ProgressFigures figures;
    figures.file = BaseName(m_transferPath);
    figures.total = m_transferSize;
    figures.bytes = finished
                        ? m_transferSize
                        : std::clamp<std::int64_t>(protocol->BytesTransferred(), 0, m_transferSize);
    if (!finished && figures.bytes == 0)
        return; // still waiting for the receiver's handshake: nothing to tell yet
    // The rate measured over the last seconds and the time left at it, as every face shows
    // them (session/sessioncore.h).
    const SessionSnapshot& now = m_core.Snapshot();
    figures.cps = static_cast<std::int64_t>(std::llround(now.bytesPerSecond));
    if (figures.cps <= 0) {
        const qint64 ms = m_transferClock.elapsed();
        figures.cps = ms > 0 ? figures.bytes * 1000 / ms : 0;
    }
    if (finished)
        figures.secondsLeft = 0;
    else if (now.fileTimeLeft)
        figures.secondsLeft = (now.fileTimeLeft->count() + 500) / 1000;
    m_reporter.Progress(Port(), figures);
}
