#include "app/programentry.h"

#include <QStatusBar>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/commandline.h"
#include "app/demo.h"
#include "app/historyprint.h"
#include "app/mainfrm.h"
#include "batch/batchrun.h"
#include "session/signalwatch.h"
#include "history/upgradehistory.h"
#include "session/handback.h"
#include "session/interrupted.h"
#include "station/sessionoutputs.h"

namespace {

// ./run.sh's demo keeps its own copy of the program, with its history, in the folder demo/
// beside the settings file. When this copy's history is empty but the demo's holds records,
// says where they are, on `err`, so a first look at the history after the demo finds them.
void NoteDemoHistory(const std::string& historyFile, const std::string& settingsFile,
                     std::FILE* err) {
    const std::filesystem::path folder = std::filesystem::path(settingsFile).parent_path() / "demo";
    const std::string demoHistory = (folder / "nvx310-upgrader-history.jsonl").string();
    std::error_code ec;
    if (std::filesystem::equivalent(demoHistory, historyFile, ec) ||
        !ReadHistory(historyFile).empty())
        return;
    const std::size_t records = ReadHistory(demoHistory).size();
    if (records == 0)
        return;
    std::fprintf(err, "The demo's records (%zu) are in %s: show them with\n  %s --history\n",
                 records, demoHistory.c_str(), (folder / "nvx310-upgrader").string().c_str());
}

} // namespace

int RunDesktop(int argc, char** argv, const FileLocations& files, const BatchOptions& options) {
    // Before any thread exists, so that no thread of ours takes these signals.
    BlockTerminationSignals();
    // Qt's own options are no options of ours, nor ours Qt's. Qt keeps the count's address:
    // it is declared before the application, which goes first.
    int qtArgc = argc > 0 ? 1 : 0;
    std::unique_ptr<TApplication> application;
    try {
        application = std::make_unique<TApplication>(qtArgc, argv);
        // Sessions an earlier run did not live to record get their record first.
        const TakeUpResult taken = TakeUpInterruptedSessions(files.historyFile);
        for (const std::string& problem : taken.problems)
            std::fprintf(stderr, "%s\n", problem.c_str());
        return RunMainWindow([&files, &options, &taken] {
            auto frame = std::make_unique<TMainFrm>();
            frame->SetInterrupted(taken.ToResume());
            if (!taken.sessions.empty())
                frame->statusBar()->showMessage(QString::fromStdString(
                    std::to_string(taken.sessions.size()) +
                    " session(s) the program did not live to record are in the history as "
                    "interrupted"));
            frame->SetOutputs(SessionOutputs::Make(OutputSettingsOf(options, files.settingsFile),
                                                   frame->Problems()));
            // The sessions taken up reach the journal, the figures and the end program as
            // any session's end does.
            frame->Outputs().TellTakenUp(taken.sessions);
            frame->SetSettingsFile(files.settingsFile);
            frame->SetHistoryFile(files.historyFile);
            frame->SetFirmwareDir(files.firmwareDir);
            frame->RestorePlace();
            frame->show();
            return frame;
        });
    } catch (const std::exception& e) {
        if (application)
            ShowErrorBox(QString::fromLocal8Bit(e.what()));
        else
            std::fprintf(stderr, "%s: %s\n", ApplicationTitle, e.what());
    }
    return 0;
}

int RunMainWindow(const std::function<std::unique_ptr<TMainFrm>()>& makeFrame) {
    int signalled = 0;
    {
        // A termination signal (logout, kill, the terminal closing) ends every session as
        // closing the main window does, without asking: the event loops end (an open
        // question with them), the main window goes, and every session with it.
        SignalWatch watch;
        QObject::connect(&watch, &SignalWatch::received, [&signalled](int signal) {
            if (signalled == 0)
                signalled = signal;
            QCoreApplication::exit(128 + signal);
        });
        std::unique_ptr<TMainFrm> frame = makeFrame();
        QCoreApplication::exec();
    }
    // Every device is handed back (session/handback.h: all at the same time, each bounded)
    // before the program ends, its record written, and its end program stopped if it still
    // runs; what is left undone at kProgramExitLimit is said on standard error.
    FinishBackgroundWork();
    return signalled == 0 ? 0 : 128 + signalled;
}

int RunProgram(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    const CommandLine line = ParseCommandLine(arguments);
    std::string program = argc > 0 ? argv[0] : "nvx310-upgrader";
    if (const auto slash = program.rfind('/'); slash != std::string::npos)
        program.erase(0, slash + 1);
    switch (line.Mode) {
    case ProgramMode::Desktop:
        return RunDesktop(argc, argv, ProgramFileLocations(line.Files), line.Batch);
    case ProgramMode::History: {
        const FileLocations files = ProgramFileLocations(line.Files);
        const int code =
            PrintHistory(files.historyFile, line.History, stdout, stderr, line.HistoryModem);
        if (code == ExitCode::Done)
            NoteDemoHistory(files.historyFile, files.settingsFile, stderr);
        return code;
    }
    case ProgramMode::Demo:
        return RunDemo(argc, argv);
    case ProgramMode::Help:
        std::fputs(UsageText(program, ProgramFileLocations(line.Files).firmwareDir).c_str(),
                   stdout);
        return ExitCode::Done;
    case ProgramMode::Version:
        std::fputs(VersionText().c_str(), stdout);
        return ExitCode::Done;
    case ProgramMode::UsageError:
        std::fputs(UsageErrorText(program, line.Error).c_str(), stderr);
        return ExitCode::Usage;
    case ProgramMode::Batch: {
        const FileLocations files = ProgramFileLocations(line.Files);
        return RunBatch(argc, argv, line.Batch,
                        {files.settingsFile, files.historyFile, files.firmwareDir});
    }
    }
    return ExitCode::Usage;
}
