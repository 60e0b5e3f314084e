#pragma once
// The process entry: the desktop program without arguments, otherwise what the command
// line asks for (app/commandline.h). Returns the exit code.

#include "profile/filelocations.h"

int RunProgram(int argc, char** argv);

// The desktop program with the given settings file, history and default firmware folder.
// endOnSignal: SIGINT and SIGTERM end the program as closing its window would, so that the
// caller can clean up after it.
int RunDesktop(int argc, char** argv, const FileLocations& files, bool endOnSignal = false);
