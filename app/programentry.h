#pragma once
// The process entry: the desktop program without arguments, otherwise what the command
// line asks for (app/commandline.h). Returns the exit code.
int RunProgram(int argc, char** argv);
