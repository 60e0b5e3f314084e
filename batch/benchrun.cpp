#include "batch/benchrun.h"
#include "session/signalwatch.h"

#include <QTimer>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "bench/benchwatch.h"
#include "bench/slots.h"
#include "session/problemsink.h"
#include "station/sessionoutputs.h"

namespace {

// The prefix of the bench's question on the terminal.
constexpr const char* kQuestionPort = "Bench";

} // namespace

BenchRun::BenchRun(const BatchOptions& options, BatchSession::Environment environment,
                   QObject* parent, std::FILE* out, std::FILE* err)
    : QObject(parent), m_options(options), m_environment(std::move(environment)),
      m_reporter(options.Json, out, err), m_questions(m_reporter), m_ask(!options.Yes) {
    // The bench's answer is every session's answer.
    m_options.Yes = true;
    m_problems = std::make_shared<ProblemSink>(
        this, [this](const std::string& port, const std::string& text) {
            m_reporter.Problem(port, text);
        });
    m_environment.problems = m_problems;
    m_outputs =
        SessionOutputs::Make(OutputSettingsOf(options, m_environment.settingsFile), m_problems);
    m_environment.outputs = m_outputs->Wiring();
    // --stop-after, or the settings file's STOPAFTER= as RunBatch took it.
    m_guard = LineGuard(m_options.StopAfter.value_or(0));
    // The watcher wants an absolute folder; the technician may name it from where they are.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(m_options.WatchFolder, ec);
    if (!ec)
        m_options.WatchFolder = absolute.lexically_normal().string();
    while (m_options.WatchFolder.size() > 1 && m_options.WatchFolder.back() == '/')
        m_options.WatchFolder.pop_back();
    BenchPlan::Hooks hooks;
    hooks.start = [this](const std::string& path) { StartSession(path); };
    hooks.unplugged = [this](const std::string& path) { Unplugged(path); };
    hooks.held = [this](const std::string& path) { Held(path); };
    hooks.resumeAtStart = [this](const std::string& path) {
        const InterruptedSession* cut = InterruptedOn(path);
        if (!cut)
            return false;
        m_resumed[path] = cut->trace;
        ++m_resumedAtStart;
        m_reporter.Diagnostic(path + ": " +
                              (ModemLeftChanged(cut->record)
                                   ? "its last session was stopped after the modem's flash was "
                                     "cleared ("
                                   : "the program stopped during its last session (") +
                              cut->trace + "): upgraded again");
        return true;
    };
    m_watch = std::make_unique<BenchWatch>(m_options.WatchFolder, std::move(hooks));
    const auto device = [this](const std::string& path, const std::string& change) {
        if (m_finished)
            return;
        const std::string slot = SlotOf(path);
        m_reporter.Device(path, change, slot);
        m_outputs->Station().BenchEvent(
            change == "appeared" ? JournalEvent::DeviceAppeared : JournalEvent::DeviceRemoved,
            slot + ": device " + change, {{JournalField::Port, path}, {JournalField::Slot, slot}});
    };
    connect(m_watch.get(), &BenchWatch::deviceAppeared, this,
            [device](const QString& path) { device(path.toStdString(), "appeared"); });
    connect(m_watch.get(), &BenchWatch::deviceRemoved, this,
            [device](const QString& path) { device(path.toStdString(), "removed"); });
    connect(m_watch.get(), &BenchWatch::watchFailed, this,
            [this](const QString& reason) { WatchLost(reason.toStdString()); });
}

BenchRun::~BenchRun() {
    // Sessions still running (a run destroyed without a signal) end as a signal ends them.
    m_finished = true;
    std::vector<BatchSession*> running;
    for (const auto& entry : m_running)
        running.push_back(entry.second.get());
    for (BatchSession* session : running)
        session->Abort("Stopped");
    m_watch.reset();
    m_problems->Detach();
}

const InterruptedSession* BenchRun::InterruptedOn(const std::string& path) const {
    // Newest first: the last session cut off in the slot is the one taken up.
    const std::string slot = SlotOf(path);
    for (auto it = m_interrupted.rbegin(); it != m_interrupted.rend(); ++it) {
        const UpgradeRecord& record = it->record;
        const bool sameSlot = !slot.empty() && record.slot && *record.slot == slot;
        if (sameSlot || (!record.slot && record.device == path))
            return &*it;
    }
    return nullptr;
}

std::string BenchRun::SlotOf(const std::string& path) const {
    // Read afresh: a name the technician gives meanwhile counts from the next device on.
    return SlotNames::FromFile(m_environment.settingsFile).NameOf(path);
}

std::string BenchRun::Question(const std::string& release) {
    return "Upgrade every device plugged in to " + release + "?";
}

void BenchRun::Start() {
    if (m_finished)
        return;
    // Sessions an earlier run did not live to record reach the journal, the figures and the
    // end program as any session's end does (their devices are upgraded again as they come).
    m_outputs->TellTakenUp(m_toTell);
    m_toTell.clear();
    if (!m_ask) {
        Watch();
        return;
    }
    m_questions.Ask(kQuestionPort, Question(m_options.Release), [this](bool yes) {
        if (m_finished)
            return;
        if (!yes) {
            m_reporter.Diagnostic("Nothing started: the bench was not confirmed",
                                  LinePriority::Notice);
            Finish(ExitCode::NotDone);
            return;
        }
        Watch();
    });
}

void BenchRun::Watch() {
    std::string error;
    if (!m_watch->Start(m_options.IncludePresent, &error)) {
        m_reporter.WatchFailed(m_options.WatchFolder, error);
        m_outputs->Station().BenchEvent(JournalEvent::BenchProblem, "The bench cannot watch " +
                                                                        m_options.WatchFolder +
                                                                        ": " + error);
        Finish(ExitCode::NoPort);
        return;
    }
    for (const std::string& path : m_watch->PresentAtStart())
        m_reporter.Device(path, "present", SlotOf(path));
    const bool leftAlone =
        !m_options.IncludePresent && m_watch->PresentAtStart().size() > m_resumedAtStart;
    m_reporter.Watching(m_options.WatchFolder, m_options.Release, leftAlone);
    m_outputs->Station().BenchEvent(JournalEvent::BenchStarted,
                                    "Bench started: watching " + m_options.WatchFolder +
                                        " for devices to upgrade to " + m_options.Release);
    // Ready once the folder is watched; the firmware was checked before the bench was made.
    m_notifier.Ready();
    TellStatus();
    m_notifier.StartWatchdog();
}

void BenchRun::TellStatus() {
    if (!m_notifier.Active())
        return;
    const std::string counts =
        CountsStatus(static_cast<int>(m_running.size()), m_counts.upgraded, m_counts.failed);
    m_notifier.Status(m_guard.Stopped() ? m_guard.Reason() + " (" + counts + ")" : counts);
}

void BenchRun::StartSession(const std::string& path) {
    if (m_finished || m_running.count(path))
        return;
    BatchPort port;
    port.Name = path;
    port.DevicePath = path;
    port.Slot = SlotOf(path);
    if (const auto resumed = m_resumed.find(path); resumed != m_resumed.end()) {
        port.InterruptedSession = resumed->second;
        m_takingUp[path] = resumed->second;
        m_resumed.erase(resumed); // only its first session takes it up
    }
    auto owned =
        std::make_unique<BatchSession>(port, m_options, m_environment, m_reporter, m_questions);
    BatchSession* session = owned.get();
    // Direct: the outcome is counted as the session ends, even inside Interrupt.
    connect(session, &BatchSession::ended, this, [this, session] { SessionEnded(session); });
    m_running[path] = std::move(owned);
    session->Start();
    TellStatus();
}

void BenchRun::Unplugged(const std::string& path) {
    const auto found = m_running.find(path);
    if (found != m_running.end())
        found->second->DeviceRemoved();
}

void BenchRun::WatchLost(const std::string& reason) {
    if (m_finished || m_watchLost)
        return;
    m_watchLost = true;
    m_watch->Stop();
    m_reporter.WatchFailed(m_options.WatchFolder, reason);
    m_outputs->Station().BenchEvent(JournalEvent::BenchProblem, "The bench can no longer watch " +
                                                                    m_options.WatchFolder + ": " +
                                                                    reason);
    if (m_running.empty()) {
        Finish(ExitCode::NoPort);
        return;
    }
    m_reporter.Diagnostic("No new device is started; the bench ends after the " +
                              std::to_string(m_running.size()) + " running",
                          LinePriority::Warning);
}

void BenchRun::SessionEnded(BatchSession* session) {
    const std::string path = session->Port();
    m_counts.Add(session->Result().outcome);
    m_reporter.Summary(path, session->Result());
    const auto found = m_running.find(path);
    if (found == m_running.end() || found->second.get() != session)
        return;
    // A session that was to take up a cut-off one and never reached its device leaves the
    // take-up to the next, while the device stays.
    bool again = false;
    if (const auto taking = m_takingUp.find(path); taking != m_takingUp.end()) {
        again = !session->Opened() && !m_finished;
        if (again)
            m_resumed[path] = taking->second;
        m_takingUp.erase(taking);
    }
    if (!m_finished)
        GuardEnd(path, session->Result());
    // Destroyed on the next turn of the event loop: it is still emitting its end.
    m_done.push_back(std::move(found->second));
    m_running.erase(found);
    TellStatus();
    QTimer::singleShot(0, this, [this, path, again] {
        m_done.clear();
        if (m_finished)
            return;
        if (again)
            m_watch->StartAgainLater(path);
        else
            m_watch->SessionEnded(path);
        if (m_watchLost && m_running.empty())
            Finish(ExitCode::NoPort);
    });
}

void BenchRun::GuardEnd(const std::string& path, const DeviceResult& result) {
    const std::string slot = SlotOf(path);
    switch (m_guard.Ended(slot, std::string(OutcomeText(result.outcome)), result.error)) {
    case LineGuard::Verdict::Goes:
        return;
    case LineGuard::Verdict::LineStopped:
        m_watch->Hold();
        m_reporter.Diagnostic(m_guard.Reason() +
                              "; no new device starts until the line is resumed (SIGHUP; "
                              "for the service: systemctl reload nvx310-station)",
                              LinePriority::Error);
        m_outputs->LineStopped(m_guard.Reason());
        TellStatus();
        return;
    case LineGuard::Verdict::SlotHeld:
        m_watch->HoldDevice(path);
        m_reporter.Diagnostic(m_guard.HeldReason(slot) +
                              "; its next device waits until the line is resumed (SIGHUP)",
                              LinePriority::Warning);
        m_outputs->SlotHeld(slot, path, m_guard.HeldReason(slot));
        return;
    }
}

void BenchRun::Held(const std::string& path) {
    const std::string slot = SlotOf(path);
    m_reporter.Device(path, "waiting", slot);
    m_reporter.Diagnostic(slot + ": waiting - " +
                              (m_guard.Stopped() ? m_guard.Reason() : m_guard.HeldReason(slot)),
                          LinePriority::Warning);
}

void BenchRun::Resume(const std::string& how) {
    if (m_finished)
        return;
    if (!m_guard.Stopped() && !m_watch->Plan().Holding() && !m_guard.AnyHeld()) {
        m_reporter.Diagnostic(how + ": the line goes already");
        return;
    }
    m_guard.Resume();
    m_reporter.Diagnostic(how + ": the line goes again", LinePriority::Notice);
    m_outputs->LineResumed(how);
    m_watch->Release();
    TellStatus();
}

void BenchRun::Interrupt(int signal) {
    if (m_finished)
        return;
    if (signal == SIGHUP && m_guard.StopAfter() > 0) {
        Resume(SignalName(signal));
        return;
    }
    m_reporter.Diagnostic(SignalName(signal) + ": stopping every device", LinePriority::Notice);
    m_watch->Stop();
    m_questions.Forget(kQuestionPort);
    std::vector<BatchSession*> running;
    for (const auto& entry : m_running)
        running.push_back(entry.second.get());
    for (BatchSession* session : running)
        session->Abort("Stopped by " + SignalName(signal));
    Finish(128 + signal);
}

void BenchRun::Finish(int exitCode) {
    if (m_finished)
        return;
    m_finished = true;
    m_exitCode = exitCode;
    m_watch->Stop();
    m_notifier.StopWatchdog();
    m_notifier.Stopping();
    m_reporter.BenchSummary(m_counts);
    m_outputs->Station().BenchEvent(JournalEvent::BenchStopped,
                                    "Bench stopped: " + BatchReporter::BenchSummaryText(m_counts));
    emit finished(exitCode);
}
