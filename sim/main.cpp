// nvx310-sim: a simulated NVX-310 device with its cellular modem, for testing the upgrader
// over a pseudo-terminal (or a real serial line). See --help.

#include "line.h"
#include "options.h"
#include "simulator.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    sim::Options options;
    try {
        options = sim::ParseOptions(argc, argv);
    } catch (const sim::UsageError& e) {
        std::cerr << "nvx310-sim: " << e.what() << "\n";
        return 2;
    }
    if (options.help) {
        std::cout << sim::HelpText();
        return 0;
    }

    try {
        std::signal(SIGPIPE, SIG_IGN);
        sim::SignalFd signals;
        if (!options.modem.storeDir.empty())
            std::filesystem::create_directories(options.modem.storeDir);
        sim::Line line = options.devicePath.empty() ? sim::Line::OpenPty(options.linkPath)
                                                    : sim::Line::OpenDevice(options.devicePath);
        sim::Simulator simulator(options, std::move(line), signals);
        // The device line stays first: scripts and tests read it. What follows is for people.
        std::printf("%s %s\n", options.devicePath.empty() ? "PTY" : "DEVICE",
                    simulator.DevicePath().c_str());
        std::printf("%s\n", sim::ReadyText(options).c_str());
        std::fflush(stdout);
        return simulator.Run();
    } catch (const std::exception& e) {
        std::cerr << "nvx310-sim: " << e.what() << "\n";
        return 1;
    }
}
