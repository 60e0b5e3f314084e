#pragma once
// Command line of nvx310-sim; HelpText() is what --help prints and documents every option,
// the fault syntax and the record format.

#include "device.h"
#include "faults.h"
#include "modem.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace sim {

struct Options {
    DeviceGeneration generation = DefaultGeneration();
    ModemSettings modem;
    unsigned baud = 0;
    // Every byte reaches the other side this much later, each way (a line across a
    // network), give or take up to `jitter`; bytes keep their order.
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds jitter{0};
    std::string recordPath;
    std::string linkPath;
    std::string devicePath; // attach to this device instead of creating a pseudo-terminal
    bool stdinQuit = false;
    bool help = false;
    FaultPlan faults;
};

struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Throws UsageError for an unknown option, a missing or bad value, or a bad fault description.
Options ParseOptions(int argc, char** argv);
std::string HelpText();
// The lines printed once the line is there, after the device line: what is simulated, that it
// is ready, and how to stop it.
std::string ReadyText(const Options& options);

} // namespace sim
