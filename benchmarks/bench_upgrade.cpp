// One whole upgrade in batch mode against the simulator at 19200 bit/s, the README's file
// sizes (16 + 64 + 24 KiB): where its time goes. Prints, asserts nothing.
//
// For each line delay (0, 60, 250 and 500 ms each way, the simulator's --delay) and reset time
// (300 ms; 3 s too without --quick): the total, the three files' time on the wire at
// 1908.8 B/s (what XMODEM-1K with CRC-16 leaves of 19200 bit/s), the modem's three restarts,
// the fixed pauses of the sequence (1 s before the TCP/IP stack, 6 s before the hand-back),
// the round trips the line costs (one per block, one more per file for its end, one per
// command answered, counted from the session's trace) and the overhead: the total less all
// of those. The outcome shows whether the release was verified. Then how long a run takes to
// reach the version query on a device that an earlier run left in COM-direct (killed between
// two commands, the modem in command mode; killed inside the image, its receiver in the
// middle of a block), and how long a device that never answers takes to fail.
// --delay MS runs one whole upgrade over that delay alone.
//
//   build/benchmarks/bench_upgrade [--quick | --delay MS]    (about 19 min; --quick: the 300 ms
//   reset only, about 10)

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/pty.h"
#include "support/simprocess.h"
#include "upgraderprocess.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr double kWireRate = 1908.8; // bytes per second of XMODEM-1K at 19200 bit/s
constexpr double kFixedPauses = 1.0 + 6.0;
const std::vector<std::size_t> kFileSizes = {16 * 1024, 64 * 1024, 24 * 1024};

const std::vector<std::string> kArguments = {"--batch",   "--port",  "COM7",  "--type", "III",
                                             "--release", "R7.47.0", "--yes", "--json"};

std::string Pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251 + static_cast<std::size_t>(seed));
    return bytes;
}

// A copy of the program with its settings (COM7 on the simulator) and the three files.
void Prepare(const TempDir& dir, const SimProcess& sim) {
    dir.WriteFile("nvx310-upgrader.ini", "COM7=" + sim.DevicePath() + "\r\n");
    dir.WriteFile("dwl.dwl", Pattern(kFileSizes[0], 1));
    dir.WriteFile("R7.47.0_Q2687RD.dwl", Pattern(kFileSizes[1], 2));
    dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", Pattern(kFileSizes[2], 3));
}

QJsonObject Json(const std::string& line) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

bool IsState(const std::string& line, const char* prefix) {
    const QJsonObject o = Json(line);
    return o["event"].toString() == "state" && o["text"].toString().startsWith(prefix);
}

double Since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// How many commands the session's trace says were answered (a probe the restarting modem did
// not hear costs its wait, which the restart's time already counts, not a round trip).
int CommandsAnswered(const std::string& tracePath) {
    std::ifstream in(tracePath);
    int answered = 0;
    for (std::string line; std::getline(in, line);)
        if ((line.find(" sent ") != std::string::npos || line.rfind("sent ", 0) == 0) &&
            line.find(" got nothing") == std::string::npos)
            ++answered;
    return answered;
}

void WholeUpgrade(int delayMs, int resetMs) {
    SimProcess sim({"--baud", "19200", "--reset-ms", std::to_string(resetMs), "--delay",
                    std::to_string(delayMs)});
    TempDir dir;
    Prepare(dir, sim);
    const auto start = Steady::now();
    UpgraderProcess program(dir, kArguments);
    const std::optional<int> code = program.Wait(900s);
    const double total = Since(start);
    std::size_t bytes = 0, blocks = 0;
    for (const std::size_t size : kFileSizes) {
        bytes += size;
        blocks += (size + 1023) / 1024 + 1; // and its EOT (its start rides on AT+WDWL's)
    }
    std::string outcome = "no end", trace;
    for (const std::string& line : program.Lines())
        if (const QJsonObject o = Json(line); o["event"].toString() == "end") {
            outcome = o["outcome"].toString().toStdString();
            trace = o["trace"].toString().toStdString();
        }
    const int commands = trace.empty() ? 0 : CommandsAnswered(trace);
    const double wire = static_cast<double>(bytes) / kWireRate;
    const double restarts = 3 * resetMs / 1000.0;
    const double roundTrips =
        static_cast<double>(blocks + static_cast<std::size_t>(commands)) * 2 * delayMs / 1000.0;
    std::printf("%-7s %-8s %8.1f s %8.1f s %8.1f s %8.1f s %8.1f s %8.1f s   %s%s\n",
                (std::to_string(delayMs) + " ms").c_str(),
                (std::to_string(resetMs) + " ms").c_str(), total, wire, restarts, kFixedPauses,
                roundTrips, total - (wire + restarts + kFixedPauses + roundTrips), outcome.c_str(),
                code && *code == 0 ? "" : " (exit code not 0)");
    std::fflush(stdout);
}

// Runs the program until `cut` says to kill it, kills it outright, then times a second run
// from its start to the version query.
void TakeUp(const char* what, const std::function<bool(const std::string&)>& cut) {
    SimProcess sim({"--baud", "19200"});
    TempDir dir;
    Prepare(dir, sim);
    {
        UpgraderProcess killed(dir, kArguments);
        if (!killed.WaitForLine(cut, 300s)) {
            std::printf("%-44s (the first run never got there)\n", what);
            return;
        }
        killed.Signal(SIGKILL);
        killed.Wait(30s);
    }
    const auto start = Steady::now();
    UpgraderProcess next(dir, kArguments);
    const auto query = next.WaitForLine(
        [](const std::string& line) { return IsState(line, "Quering MODEM version"); }, 120s);
    std::printf("%-44s %8.1f s to the version query\n", what, query ? Since(start) : -1.0);
    next.Signal(SIGTERM);
    next.Wait(60s);
    std::fflush(stdout);
}

void SilentDevice() {
    SimProcess sim({"--baud", "19200", "--fault", "mode:silent"});
    TempDir dir;
    Prepare(dir, sim);
    UpgraderProcess program(dir, kArguments);
    const auto start = Steady::now();
    // The error line is followed at once by the return to the device's own mode.
    const auto failed = program.WaitForLine(
        [](const std::string& line) { return IsState(line, "Returning to NVX-310 mode"); }, 300s);
    const double toError = Since(start);
    const auto ended = program.WaitForLine(
        [](const std::string& line) { return Json(line)["event"].toString() == "end"; }, 300s);
    std::printf("%-44s %8.1f s to the error (%s)\n", "a device that never answers",
                failed ? toError : -1.0,
                ended ? Json(*ended)["error"].toString().toStdString().c_str() : "no end");
    program.Wait(60s);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // --delay MS: that one line delay with the 300 ms reset, nothing else.
    std::optional<int> only;
    if (argc > 2 && std::strcmp(argv[1], "--delay") == 0)
        only = std::atoi(argv[2]);
    std::printf("Whole upgrade, batch mode, simulator at 19200 bit/s, files of 16 + 64 + 24 KiB\n");
    std::printf("%-7s %-8s %10s %10s %10s %10s %10s %10s\n", "delay", "reset", "total", "wire",
                "restarts", "pauses", "trips", "overhead");
    if (only) {
        WholeUpgrade(*only, 300);
        return 0;
    }
    for (const int delay : {0, 60, 250, 500})
        WholeUpgrade(delay, 300);
    if (!quick)
        for (const int delay : {0, 250})
            WholeUpgrade(delay, 3000);

    std::printf("\nA device left by an earlier run\n");
    TakeUp("in COM-direct, its modem in command mode",
           [](const std::string& line) { return IsState(line, "Removing plugin"); });
    TakeUp("in COM-direct, its receiver inside the image", [](const std::string& line) {
        const QJsonObject o = Json(line);
        return o["event"].toString() == "progress" &&
               o["file"].toString() == "R7.47.0_Q2687RD.dwl" && o["bytes"].toInteger() > 8192;
    });
    SilentDevice();
    return 0;
}
