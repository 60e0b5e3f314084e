#pragma once
// --demo: the demo upgrade that ./run.sh runs, for a copy of the program without the
// source tree (an installed package). A temporary folder of its own holds the settings
// file (COM99 mapped to the simulator and preselected), the history, small firmware files
// of random bytes and their SHA256SUMS; the device simulator nvx310-sim (beside the
// program, else on PATH) plays a device with release R7.46.0 on a pseudo-terminal at
// 19200 bit/s. With a display the desktop program runs, without one batch mode (COM99,
// answered Yes). The simulator is stopped and the folder removed at the end.

// Returns the exit code: the batch exit code, 0 after the desktop program, 1 when the demo
// could not be prepared.
int RunDemo(int argc, char** argv);
