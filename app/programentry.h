#pragma once
// The process entry: the desktop program without arguments, otherwise what the command
// line asks for (app/commandline.h). Returns the exit code.

#include "batch/batchoptions.h"
#include "profile/filelocations.h"

int RunProgram(int argc, char** argv);

// The desktop program with the given settings file, history and default firmware folder,
// run through RunMainWindow; of `options`, the station's: the end and start programs, the
// journal and the figures.
int RunDesktop(int argc, char** argv, const FileLocations& files, const BatchOptions& options = {});

#include <functional>
#include <memory>

class TMainFrm;

// The desktop program's life once its application object exists: the main window that
// `makeFrame` builds runs until it is closed or a termination signal (SIGTERM, SIGINT,
// SIGHUP) comes, which ends every session as closing the main window does, without asking;
// then every device is handed back before this returns. The signals must have been blocked
// (BlockTerminationSignals) before any thread was started. Returns 0, or 128 + the signal.
int RunMainWindow(const std::function<std::unique_ptr<TMainFrm>()>& makeFrame);
