#include "batch/batchrun.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <exception>

#include "batch/signalwatch.h"
#include "profile/connectionprofile.h"
#include "session/handback.h"

namespace {

// Longer than any hand-back takes (1 s of quiet, the cancel sequence and the 0x1A leaving).
constexpr std::chrono::milliseconds kHandBackLimit{5000};

std::string SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(signal);
    }
}

} // namespace

BatchRun::BatchRun(const BatchOptions& options, Environment environment, QObject* parent)
    : QObject(parent), m_options(options), m_reporter(options.Json), m_questions(m_reporter) {
    BatchSession::Environment sessionEnvironment;
    sessionEnvironment.settingsFile =
        environment.settingsFile.empty() ? SettingsFilePath() : environment.settingsFile;
    sessionEnvironment.appDir = environment.appDir.empty() ? ExecutableDir() : environment.appDir;
    for (const BatchPort& port : m_options.Ports) {
        auto session = std::make_unique<BatchSession>(port, m_options, sessionEnvironment,
                                                      m_reporter, m_questions);
        connect(session.get(), &BatchSession::ended, this, &BatchRun::DeviceEnded,
                Qt::QueuedConnection);
        m_sessions.push_back(std::move(session));
    }
}

BatchRun::~BatchRun() = default;

void BatchRun::Start() {
    m_started = true;
    for (const auto& session : m_sessions)
        session->Start();
    DeviceEnded(); // every port may have failed to open
}

void BatchRun::Interrupt(int signal) {
    if (m_finished)
        return;
    m_reporter.Diagnostic(SignalName(signal) + ": stopping every device");
    for (const auto& session : m_sessions)
        session->Abort("Stopped by " + SignalName(signal));
    Finish(128 + signal);
}

void BatchRun::DeviceEnded() {
    if (!m_started || m_finished)
        return;
    bool anyOpened = false;
    bool allDone = true;
    for (const auto& session : m_sessions) {
        if (!session->Ended())
            return;
        anyOpened = anyOpened || session->Opened();
        allDone = allDone && OutcomeIsDone(session->Result().outcome);
    }
    if (!anyOpened)
        Finish(ExitCode::NoPort);
    else
        Finish(allDone ? ExitCode::Done : ExitCode::NotDone);
}

void BatchRun::Finish(int exitCode) {
    if (m_finished)
        return;
    m_finished = true;
    m_exitCode = exitCode;
    for (const auto& session : m_sessions)
        m_reporter.Summary(session->Port(), session->Result());
    emit finished(exitCode);
}

int RunBatch(int argc, char** argv, const BatchOptions& options) {
    // Before any thread exists, so that no thread of ours takes these signals.
    BlockTerminationSignals();
    int qtArgc = argc > 0 ? 1 : 0; // Qt's own options are no options of ours
    QCoreApplication application(qtArgc, argv);
    try {
        SignalWatch watch;
        BatchRun run(options, {});
        QObject::connect(&watch, &SignalWatch::received, &run, &BatchRun::Interrupt);
        QObject::connect(&run, &BatchRun::finished, &application,
                         [](int exitCode) { QCoreApplication::exit(exitCode); });
        QTimer::singleShot(0, &run, &BatchRun::Start);
        const int code = QCoreApplication::exec();
        // Every device is handed back (1 s of quiet and its 0x1A after a stop, all at the
        // same time) before the program ends.
        WaitForHandBacks(kHandBackLimit);
        return code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return ExitCode::NotDone;
    }
}
