#pragma once
// The process entry: the desktop program without arguments, otherwise what the command
// line asks for (app/commandline.h). Returns the exit code.

#include "profile/filelocations.h"

int RunProgram(int argc, char** argv);

// The desktop program with the given settings file, history and default firmware folder.
int RunDesktop(int argc, char** argv, const FileLocations& files);
