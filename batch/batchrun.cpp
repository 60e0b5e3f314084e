#include "batch/batchrun.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "batch/benchrun.h"
#include "bench/openfilelimit.h"
#include "batch/devicesetup.h"
#include "errors/journalstream.h"
#include "session/signalwatch.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "profile/release.h"
#include "profile/settingskeys.h"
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

SettingsTaken TakeStationSettings(BatchOptions& options, const std::string& settingsFile) {
    SettingsTaken taken;
    std::string unreadable;
    const ConnectionProfile settings = LoadSettingsOrEmpty(settingsFile, &unreadable);
    if (!unreadable.empty()) {
        taken.error = unreadable;
        return taken;
    }
    // Where a line is, as an editor shows it: "/etc/nvx310-upgrader/station.ini line 12".
    const auto where = [&settingsFile](int line) {
        return settingsFile + " line " + std::to_string(line) + ": ";
    };
    for (const SettingsNote& note : CheckSettingsKeys(settings))
        taken.warnings.push_back(where(note.line) + note.text);
    if (options.TypeFromSettings) {
        const std::string value = settings.ReadText("DEVICETYPE");
        if (value.empty()) {
            taken.error = "--batch needs --type " +
                          JoinGenerations(
                              [](const DeviceGeneration& g) { return std::string(g.token); }, ", ",
                              " or ") +
                          ", or DEVICETYPE= in " + settingsFile;
            taken.usage = true;
            return taken;
        }
        int number = -1;
        const std::optional<DeviceGeneration> type =
            ParseDecimalInt(value, number) ? GenerationOfSettingsValue(number) : std::nullopt;
        if (!type) {
            // Said in the settings file's own terms: what it holds there is a number.
            taken.error = where(SettingsLineOf(settings, "DEVICETYPE")) + "DEVICETYPE=" + value +
                          " is no device type: DEVICETYPE= takes " + DeviceTypeChoices();
            return taken;
        }
        options.Type = *type;
        taken.note = "--type " + std::string(type->token) + " (" + std::string(type->name) +
                     ") taken from DEVICETYPE=" + value + " in the settings file " + settingsFile;
    }
    if (options.Release.empty())
        options.Release = settings.ReadText("FWV");
    // The paths of the settings file count from its folder, wherever the program was started.
    if (options.FirmwareKeys.empty())
        options.FirmwareKeys = SettingsPathOf(settingsFile, kFirmwareKeysKey);
    if (!options.WatchFolder.empty() && !options.WatchFolderGiven &&
        !settings.ReadText("WATCH").empty())
        options.WatchFolder = SettingsPathOf(settingsFile, "WATCH");
    // A bench's line guard: --stop-after wins over STOPAFTER=.
    if (const std::string given = settings.ReadText("STOPAFTER");
        !options.WatchFolder.empty() && !options.StopAfter && !given.empty()) {
        options.StopAfter = ParseStopAfter(given);
        if (!options.StopAfter) {
            taken.error = where(SettingsLineOf(settings, "STOPAFTER")) + "STOPAFTER=" + given +
                          " is no number of failures: STOPAFTER= takes 0 (never stop) to " +
                          std::to_string(kMaxStopAfter);
            return taken;
        }
    }
    return taken;
}

std::string TakeSettings(BatchOptions& options, const std::string& settingsFile,
                         std::string* note) {
    const SettingsTaken taken = TakeStationSettings(options, settingsFile);
    if (note)
        *note = taken.note;
    return taken.error;
}

int RunBatch(int argc, char** argv, BatchOptions options, BatchRun::Environment environment) {
    environment = CompleteBatchEnvironment(options, std::move(environment));
    // Told as every usage error is: the program's name, the usage line, where help is.
    std::string program = argc > 0 ? argv[0] : "nvx310-upgrader";
    if (const auto slash = program.rfind('/'); slash != std::string::npos)
        program.erase(0, slash + 1);
    // Under the service the lines below are entries of its journal: a refused setting and
    // a firmware folder that fails its check are errors, what only needs a look a warning.
    const auto say = [](LinePriority priority, const std::string& text) {
        WritePriorityLine(stderr, priority, text);
    };
    const SettingsTaken settings = TakeStationSettings(options, environment.settingsFile);
    for (const std::string& warning : settings.warnings)
        say(LinePriority::Warning, program + ": " + warning);
    if (!settings.error.empty()) {
        // A setting refused is said alone; a command line that leaves the type open gets the
        // usage as every usage error does.
        std::string text = settings.usage ? UsageErrorText(program, settings.error)
                                          : program + ": " + settings.error;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        say(LinePriority::Error, text);
        return ExitCode::Usage;
    }
    if (!settings.note.empty())
        say(LinePriority::Info, program + ": " + settings.note);
    if (options.Release.empty()) {
        std::string error;
        const std::optional<std::string> release = OnlyReleaseIn(environment.appDir, &error);
        if (!release) {
            std::string text = UsageErrorText(program, error);
            text.pop_back(); // its last line break
            say(LinePriority::Error, text);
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
        say(LinePriority::Error, error);
        return ExitCode::BadFirmware;
    }
    // Sessions an earlier run did not live to record get their record first (and a bench
    // upgrades again a device still in the slot of one).
    TakeUpResult taken = TakeUpInterruptedSessions(environment.historyFile);
    for (const InterruptedSession& session : taken.sessions)
        say(LinePriority::Warning,
            session.record.port + ": recorded as interrupted (the program stopped during its "
                                  "session, trace " +
                session.trace + ")");
    if (bench)
        for (const InterruptedSession& session : taken.leftChanged)
            say(LinePriority::Warning,
                session.record.port + ": stopped after its modem's flash was cleared (trace " +
                    session.trace + "): upgraded again when its device is found in its slot");
    for (const std::string& problem : taken.problems)
        say(LinePriority::Warning, problem);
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
            // Every device of the bench holds descriptors while it runs (bench/openfilelimit.h).
            MakeRoomForDescriptors();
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
        say(LinePriority::Error, e.what());
        return ExitCode::NotDone;
    }
}
