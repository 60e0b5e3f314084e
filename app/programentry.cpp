#include "app/programentry.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/commandline.h"
#include "app/mainfrm.h"
#include "batch/batchrun.h"

namespace {

int RunDesktop(int argc, char** argv) {
    std::unique_ptr<TApplication> application;
    try {
        application = std::make_unique<TApplication>(argc, argv);
        TMainFrm mainForm;
        mainForm.show();
        application->exec();
    } catch (const std::exception& e) {
        if (application)
            ShowErrorBox(QString::fromLocal8Bit(e.what()));
        else
            std::fprintf(stderr, "%s: %s\n", ApplicationTitle, e.what());
    }
    return 0;
}

} // namespace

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
        return RunDesktop(argc, argv);
    case ProgramMode::Help:
        std::fputs(UsageText(program).c_str(), stdout);
        return ExitCode::Done;
    case ProgramMode::Version:
        std::fputs(VersionText().c_str(), stdout);
        return ExitCode::Done;
    case ProgramMode::UsageError:
        std::fprintf(stderr, "%s: %s\n%s", program.c_str(), line.Error.c_str(),
                     UsageText(program).c_str());
        return ExitCode::Usage;
    case ProgramMode::Batch:
        return RunBatch(argc, argv, line.Batch);
    }
    return ExitCode::Usage;
}
