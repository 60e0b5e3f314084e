#include "batch/batchrun.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "batch/benchrun.h"
#include "batch/devicesetup.h"
#include "session/signalwatch.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "profile/release.h"
#include "session/handback.h"
#include "session/interrupted.h"
#include "session/endprogram.h"
#include "session/problemsink.h"
#include "station/sessionoutputs.h"
#include "transfer/filesource.h"
#include "upgrade/firmwarefolder.h"

BatchRun::BatchRun(const BatchOptions& options, Environment environment, QObject* parent)
    : QObject(parent), m_options(options), m_reporter(options.Json), m_questions(m_reporter) {
    environment = CompleteBatchEnvironment(m_options, std::move(environment));
    BatchSession::Environment sessionEnvironment;
    sessionEnvironment.settingsFile = environment.settingsFile;
    sessionEnvironment.historyFile = environment.historyFile;
    sessionEnvironment.appDir = environment.appDir;
    m_problems = std::make_shared<ProblemSink>(
        this, [this](const std::string& port, const std::string& text) {
            m_reporter.Problem(port, text);
        });
    sessionEnvironment.problems = m_problems;
    // Every output of every session (station/sessionoutputs.h), as a bench has them.
    m_outputs = SessionOutputs::Make(OutputSettingsOf(m_options, environment.settingsFile),
                                     m_problems);
    sessionEnvironment.outputs = m_outputs->Wiring();
    for (const BatchPort& port : m_options.Ports) {
        auto session = std::make_unique<BatchSession>(port, m_options, sessionEnvironment,
                                                      m_reporter, m_questions);
        connect(session.get(), &BatchSession::ended, this, &BatchRun::DeviceEnded,
                Qt::QueuedConnection);
        m_sessions.push_back(std::move(session));
    }
}

BatchRun::~BatchRun() {
    m_problems->Detach();
}

void BatchRun::Start() {
    m_started = true;
    m_outputs->TellTakenUp(m_interrupted);
    m_interrupted.clear();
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

BatchRun::Environment CompleteBatchEnvironment(const BatchOptions& options,
                                               BatchRun::Environment given) {
    const FileLocations program = ProgramFileLocations();
    BatchRun::Environment result = given;
    if (result.settingsFile.empty()) {
        result.settingsFile = program.settingsFile;
        if (result.historyFile.empty())
            result.historyFile = program.historyFile;
    }
    if (result.historyFile.empty())
        result.historyFile = HistoryFileBeside(result.settingsFile);
    result.appDir = BatchFirmwareFolder(options, result.settingsFile,
                                        given.appDir.empty() ? program.firmwareDir : given.appDir);
    return result;
}

std::optional<std::string> OnlyReleaseIn(const std::string& firmwareDir, std::string* error) {
    const std::vector<std::string> releases = FirmwareFolder(firmwareDir).Releases();
    if (releases.size() == 1)
        return releases.front();
    if (error) {
        if (releases.empty()) {
            *error = "--batch needs --release: no firmware image (<release>_Q<code>.dwl) in " +
                     firmwareDir +
                     "; put the firmware files there, or name their folder with "
                     "--firmware-dir DIR";
        } else {
            std::string names;
            for (const std::string& release : releases)
                names += (names.empty() ? "" : ", ") + release;
            *error = "--batch needs --release: " + firmwareDir + " holds several releases (" +
                     names + "); name one, for example --release " + releases.front();
        }
    }
    return std::nullopt;
}

std::string TakeSettings(BatchOptions& options, const std::string& settingsFile,
                         std::string* note) {
    if (note)
        note->clear();
    std::string unreadable;
    const ConnectionProfile settings = LoadSettingsOrEmpty(settingsFile, &unreadable);
    if (!unreadable.empty())
        return unreadable;
    if (options.TypeFromSettings) {
        const std::optional<DeviceGeneration> type =
            settings.ReadText("DEVICETYPE").empty()
                ? std::nullopt
                : GenerationOfSettingsValue(settings.ReadInt("DEVICETYPE", -1));
        if (!type)
            return "--batch needs --type " +
                   JoinGenerations([](const DeviceGeneration& g) { return std::string(g.token); },
                                   ", ", " or ") +
                   ", or DEVICETYPE= in " + settingsFile;
        options.Type = *type;
        if (note)
            *note = "--type " + std::string(type->token) + " (" + std::string(type->name) +
                    ") taken from DEVICETYPE=" + settings.ReadText("DEVICETYPE") +
                    " in the settings file " + settingsFile;
    }
    if (options.Release.empty())
        options.Release = settings.ReadText("FWV");
    if (options.FirmwareKeys.empty())
        options.FirmwareKeys = SettingsPathOf(settingsFile, kFirmwareKeysKey); // its folder's
    if (!options.WatchFolder.empty() && !options.WatchFolderGiven &&
        !settings.ReadText("WATCH").empty())
        options.WatchFolder = settings.ReadText("WATCH");
    return {};
}

int RunBatch(int argc, char** argv, BatchOptions options, BatchRun::Environment environment) {
    environment = CompleteBatchEnvironment(options, std::move(environment));
    // Told as every usage error is: the program's name, the usage line, where help is.
    std::string program = argc > 0 ? argv[0] : "nvx310-upgrader";
    if (const auto slash = program.rfind('/'); slash != std::string::npos)
        program.erase(0, slash + 1);
    std::string typeNote;
    if (const std::string error = TakeSettings(options, environment.settingsFile, &typeNote);
        !error.empty()) {
        std::fputs(UsageErrorText(program, error).c_str(), stderr);
        return ExitCode::Usage;
    }
    if (!typeNote.empty())
        std::fprintf(stderr, "%s: %s\n", program.c_str(), typeNote.c_str());
    if (options.Release.empty()) {
        std::string error;
        const std::optional<std::string> release = OnlyReleaseIn(environment.appDir, &error);
        if (!release) {
            std::fputs(UsageErrorText(program, error).c_str(), stderr);
            return ExitCode::Usage;
        }
        options.Release = *release;
    }
    const bool bench = !options.WatchFolder.empty();
    // Before any port is opened: a release the folder cannot serve (or, with trusted keys,
    // one not signed by them) would otherwise be found only after every device was switched,
    // queried and asked. A bench reads every file at once: a bad package would fail every
    // device.
    const FirmwareFolder folder(environment.appDir, options.FirmwareKeys);
    if (const std::string error =
            bench ? folder.CheckWholeRelease(options.Release, MaxTransferFileLength)
                  : folder.CheckStart(options.Release, MaxTransferFileLength);
        !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return ExitCode::BadFirmware;
    }
    // Sessions an earlier run did not live to record get their record first (and a bench
    // upgrades again a device still in the slot of one).
    TakeUpResult taken = TakeUpInterruptedSessions(environment.historyFile);
    for (const InterruptedSession& session : taken.sessions)
        std::fprintf(stderr, "%s: recorded as interrupted (the program stopped during its session, "
                             "trace %s)\n",
                     session.record.port.c_str(), session.trace.c_str());
    if (bench)
        for (const InterruptedSession& session : taken.leftChanged)
            std::fprintf(stderr,
                         "%s: stopped after its modem's flash was cleared (trace %s): upgraded "
                         "again when its device is found in its slot\n",
                         session.record.port.c_str(), session.trace.c_str());
    for (const std::string& problem : taken.problems)
        std::fprintf(stderr, "%s\n", problem.c_str());
    // Before any thread exists, so that no thread of ours takes these signals.
    BlockTerminationSignals();
    int qtArgc = argc > 0 ? 1 : 0; // Qt's own options are no options of ours
    QCoreApplication application(qtArgc, argv);
    try {
        SignalWatch watch;
        std::unique_ptr<BatchRun> run;
        std::unique_ptr<BenchRun> benchRun;
        const auto quit = [](int exitCode) { QCoreApplication::exit(exitCode); };
        if (bench) {
            BatchSession::Environment sessions;
            sessions.settingsFile = environment.settingsFile;
            sessions.historyFile = environment.historyFile;
            sessions.appDir = environment.appDir;
            benchRun = std::make_unique<BenchRun>(options, std::move(sessions));
            benchRun->SetTakenUp(taken);
            QObject::connect(&watch, &SignalWatch::received, benchRun.get(), &BenchRun::Interrupt);
            QObject::connect(benchRun.get(), &BenchRun::finished, &application, quit);
            QTimer::singleShot(0, benchRun.get(), &BenchRun::Start);
        } else {
            run = std::make_unique<BatchRun>(options, environment);
            run->SetInterrupted(std::move(taken.sessions));
            QObject::connect(&watch, &SignalWatch::received, run.get(), &BatchRun::Interrupt);
            QObject::connect(run.get(), &BatchRun::finished, &application, quit);
            QTimer::singleShot(0, run.get(), &BatchRun::Start);
        }
        const int code = QCoreApplication::exec();
        // Every device is handed back (session/handback.h: all at the same time, each bounded)
        // before the program ends, its record written, and its end program stopped if it
        // still runs; what is left undone at kProgramExitLimit is said on standard error.
        FinishBackgroundWork();
        // What the hand-backs told (a record not written) is reported before the end.
        QCoreApplication::sendPostedEvents();
        return code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return ExitCode::NotDone;
    }
}
