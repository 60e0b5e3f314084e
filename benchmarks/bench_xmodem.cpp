// Upload speed of our XMODEM-1K transmitter next to lrzsz's `sx -k`, both sending the same
// file into the device simulator's receiver:
//   - over a line the simulator paces at 19200 bit/s (limit 1920 x 1024 / 1030 B/s for
//     1024-byte blocks with CRC, counting the ACK that each block waits for),
//   - over an unpaced pseudo-terminal, with the CPU time each sender spent per MiB.
// Every run gets a fresh simulator, switched to COM-direct and given AT+WDWL before the
// sender starts, as the upgrade sequence does. Prints the figures; it asserts nothing.
//
//   bench_xmodem [--size BYTES] [--unpaced-size BYTES] [--repeat N] [--quick]
//                [--no-paced] [--no-unpaced]
//
// BYTES may end in K or M (KiB, MiB). The paced part defaults to 256 KiB (about 2.5 minutes
// per sender); `--size 1M` is the full 1 MiB upload (about 9 minutes per sender). The
// unpaced part runs each sender N times (5) and shows medians: a pseudo-terminal transfer
// takes a fraction of a second, so a busy machine shows in single runs.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "serial/comport.h"
#include "benchfigures.h"
#include "portreaduntil.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "session/sessionsetup.h"
#include "transfer/scprotocol.h"

extern char** environ;

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr double kLineLimit = 1920.0 * 1024.0 / 1030.0; // payload B/s at 19200 bit/s
constexpr double kMiB = 1024.0 * 1024.0;
// The simulator repeats its 'C' every second until a block starts. The bench reads the
// first one itself, so both senders start on the second and the stream is timed from there.
constexpr auto kHandshakeInterval = 1s;
const std::string kSwitch("\x01\x50\x04", 3);
const std::string kSwitchAck("\x01\x03\x04", 3);

struct Options {
    std::size_t pacedSize = 256 * 1024;
    std::size_t unpacedSize = 1024 * 1024;
    int repeat = 5; // unpaced runs per sender; the paced line is steady enough for one
    bool paced = true;
    bool unpaced = true;
};

struct RunResult {
    std::string line;
    std::string sender;
    std::size_t size = 0;
    bool ran = false;       // the line was prepared and the sender started
    int code = 0;           // our finish code, or sx's exit status
    double totalSec = 0;    // sender started .. sender done
    double streamSec = 0;   // second 'C' .. sender done
    double cpuSec = 0;
    std::string file;       // "OK", "MISMATCH ...", "MISSING"
    std::string note;
    int runs = 1;
    double bestStreamSec = 0; // the shortest stream of the runs
};

RunResult NewResult(std::string line, std::string sender, std::size_t size) {
    RunResult result;
    result.line = std::move(line);
    result.sender = std::move(sender);
    result.size = size;
    return result;
}

double Seconds(WallClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The file to send: bytes that differ from block to block and include every value, so a
// block sent twice or out of order shows in the comparison.
std::string FileBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 0x2545F491u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// What the simulator stored must be the file, padded with 0x1A to a whole block.
std::string CheckStored(const SimProcess& sim, const std::string& original) {
    if (!sim.WaitForRecord("FILE 1 ", 5s))
        return "MISSING (no FILE record)";
    const std::optional<std::string> stored = sim.StoredFile(1);
    if (!stored)
        return "MISSING (not stored)";
    if (stored->size() < original.size() || stored->size() % 128 != 0 ||
        stored->compare(0, original.size(), original) != 0 ||
        stored->find_first_not_of('\x1A', original.size()) != std::string::npos)
        return "MISMATCH (" + std::to_string(stored->size()) + " bytes stored)";
    return "OK";
}

std::string SimLabel(bool paced) { return paced ? "paced 19200" : "unpaced pty"; }

std::vector<std::string> SimArgs(bool paced) {
    return {"--baud", paced ? "19200" : "0"};
}

// Seconds a sender may take before the bench gives up on it.
std::chrono::seconds Deadline(std::size_t size, bool paced) {
    const double lineSec = paced ? size / kLineLimit : size / 200000.0;
    return std::chrono::seconds(60 + static_cast<long>(2 * lineSec));
}

// ---------------------------------------------------------------------------------------
// Our transmitter: a TScComPort on the simulator, a TScProtocol set up as the session
// window sets up its own, and the Qt event loop running until the finish event.

RunResult RunOurs(bool paced, const std::string& path, const std::string& original) {
    RunResult result = NewResult(SimLabel(paced), "nvx (ours)", original.size());
    SimProcess sim(SimArgs(paced));
    TempDir dir;
    dir.WriteFile("nvx310-upgrader.ini", "COM9=" + sim.DevicePath() + "\n");

    TScComPort port;
    port.SetDeviceResolver([device = sim.DevicePath()](int n) { return n == 9 ? device : std::string(); });
    port.SetLockDirectory(dir.Path());
    port.SetComNumber(9);
    port.SetBaud(19200);
    port.SetDataBits(8);
    port.SetStopBits(1);
    port.SetParity(pNone);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    port.SetInSize(8192);
    port.SetOutSize(8192);

    TScProtocol protocol;
    ConfigureUpgradeProtocol(protocol, port); // as the session windows do

    QEventLoop loop;
    std::optional<int> finishCode;
    WallClock::time_point finishedAt{};
    double cpuAtFinish = 0;
    protocol.OnProtocolFinish = [&](TScCustomProtocol&, int code) {
        finishedAt = WallClock::now();
        cpuAtFinish = SelfCpuSeconds();
        finishCode = code;
        loop.quit();
    };

    port.Open();
    port.PutBlock(kSwitch.data(), kSwitch.size());
    if (!PortReadUntil(port, kSwitchAck, 3s)) {
        result.note = "no answer to the mode switch";
        port.Close();
        return result;
    }
    port.PutString("AT+WDWL\r");
    if (!PortReadUntil(port, "\x15", 3s)) {
        result.note = "no 0x15 after AT+WDWL";
        port.Close();
        return result;
    }
    const std::optional<WallClock::time_point> firstC = PortReadUntil(port, "C", 3s);
    if (!firstC) {
        result.note = "no handshake 'C'";
        port.Close();
        return result;
    }

    protocol.SetFileMask(path);
    const double cpuBefore = SelfCpuSeconds();
    const auto startedAt = WallClock::now();
    protocol.StartTransmit();
    result.ran = true;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        result.note = "gave up waiting";
        protocol.CancelProtocol();
    });
    guard.start(std::chrono::duration_cast<std::chrono::milliseconds>(Deadline(original.size(), paced)));
    while (!finishCode)
        loop.exec();
    guard.stop();

    result.code = *finishCode;
    result.totalSec = Seconds(finishedAt - startedAt);
    result.streamSec = Seconds(finishedAt - std::max(startedAt, *firstC + kHandshakeInterval));
    result.cpuSec = cpuAtFinish - cpuBefore;
    port.Close();
    result.file = CheckStored(sim, original);
    return result;
}

// ---------------------------------------------------------------------------------------
// lrzsz's sx: the simulator's device opened raw, the mode switch and AT+WDWL done here,
// then sx started with that device as its stdin and stdout.

class RawDevice {
public:
    explicit RawDevice(const std::string& path) {
        // Blocking, because sx inherits the open file description; our reads poll first.
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0)
            throw std::runtime_error("open " + path + ": " + std::strerror(errno));
        termios t{};
        ::tcgetattr(m_fd, &t);
        ::cfmakeraw(&t);
        t.c_cflag |= CRTSCTS | CLOCAL | CREAD;
        ::cfsetispeed(&t, B19200);
        ::cfsetospeed(&t, B19200);
        ::tcsetattr(m_fd, TCSANOW, &t);
    }
    ~RawDevice() { ::close(m_fd); }
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    int Fd() const { return m_fd; }

    bool Write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one byte at a time, so nothing after `needle` is taken from the line.
    std::optional<WallClock::time_point> ReadUntil(const std::string& needle,
                                                   std::chrono::milliseconds timeout) {
        std::string seen;
        const auto deadline = WallClock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WallClock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return std::nullopt;
            char byte = 0;
            if (::read(m_fd, &byte, 1) != 1)
                return std::nullopt;
            seen.push_back(byte);
            if (seen.size() >= needle.size() &&
                seen.compare(seen.size() - needle.size(), needle.size(), needle) == 0)
                return WallClock::now();
        }
    }

private:
    int m_fd = -1;
};

RunResult RunSx(bool paced, const std::string& path, const std::string& original) {
    RunResult result = NewResult(SimLabel(paced), "sx -k", original.size());
    if (std::string(NVX_SX_PATH).empty()) {
        result.note = "lrzsz sx not installed";
        return result;
    }
    SimProcess sim(SimArgs(paced));
    RawDevice device(sim.DevicePath());
    if (!device.Write(kSwitch) || !device.ReadUntil(kSwitchAck, 3s)) {
        result.note = "no answer to the mode switch";
        return result;
    }
    if (!device.Write("AT+WDWL\r") || !device.ReadUntil("\x15", 3s)) {
        result.note = "no 0x15 after AT+WDWL";
        return result;
    }
    const std::optional<WallClock::time_point> firstC = device.ReadUntil("C", 3s);
    if (!firstC) {
        result.note = "no handshake 'C'";
        return result;
    }

    std::vector<std::string> store{NVX_SX_PATH, "-k", "-q", path};
    std::vector<char*> argv;
    for (auto& arg : store)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, device.Fd(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, device.Fd(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto startedAt = WallClock::now();
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.note = std::string("cannot start sx: ") + std::strerror(rc);
        return result;
    }
    result.ran = true;

    // wait4 gives sx's own CPU time, not that of every child reaped so far.
    const auto deadline = startedAt + Deadline(original.size(), paced);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            result.note = std::string("wait4: ") + std::strerror(errno);
            return result;
        }
        if (WallClock::now() > deadline) {
            result.note = "gave up waiting";
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto finishedAt = WallClock::now();

    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.totalSec = Seconds(finishedAt - startedAt);
    result.streamSec = Seconds(finishedAt - std::max(startedAt, *firstC + kHandshakeInterval));
    result.cpuSec = CpuSeconds(usage);
    result.file = CheckStored(sim, original);
    return result;
}

// ---------------------------------------------------------------------------------------

double Throughput(const RunResult& r) { return r.streamSec > 0 ? r.size / r.streamSec : 0; }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One row for several runs of a sender: the median of each figure, and the stream times'
// spread. A run that failed or stored a wrong file shows instead.
RunResult Combine(const std::vector<RunResult>& runs) {
    for (const RunResult& r : runs)
        if (!r.ran || r.code != 0 || r.file != "OK") {
            RunResult failed = r;
            failed.bestStreamSec = r.streamSec;
            return failed;
        }
    RunResult combined = runs.front();
    std::vector<double> total;
    std::vector<double> stream;
    std::vector<double> cpu;
    for (const RunResult& r : runs) {
        total.push_back(r.totalSec);
        stream.push_back(r.streamSec);
        cpu.push_back(r.cpuSec);
    }
    combined.totalSec = Median(total);
    combined.streamSec = Median(stream);
    combined.cpuSec = Median(cpu);
    combined.runs = static_cast<int>(runs.size());
    combined.bestStreamSec = *std::min_element(stream.begin(), stream.end());
    if (runs.size() > 1) {
        char note[96];
        std::snprintf(note, sizeof note, "median of %zu, stream %.3f..%.3f s", runs.size(),
                      *std::min_element(stream.begin(), stream.end()),
                      *std::max_element(stream.begin(), stream.end()));
        combined.note = note;
    }
    return combined;
}

void PrintRow(const RunResult& r, bool paced) {
    if (!r.ran) {
        std::printf("%-12s %-11s %8s   not run: %s\n", r.line.c_str(), r.sender.c_str(),
                    SizeText(r.size).c_str(), r.note.c_str());
        return;
    }
    char percent[16] = "      -";
    if (paced)
        std::snprintf(percent, sizeof percent, "%6.2f%%", 100.0 * Throughput(r) / kLineLimit);
    std::printf("%-12s %-11s %8s %8.3f %8.3f %11.1f %8s %10.4f  %-4d %s%s%s\n", r.line.c_str(),
                r.sender.c_str(), SizeText(r.size).c_str(), r.totalSec, r.streamSec, Throughput(r),
                percent, r.cpuSec * kMiB / r.size, r.code, r.file.c_str(), r.note.empty() ? "" : "  ",
                r.note.c_str());
    std::fflush(stdout);
}

void PrintHeader() {
    std::printf("%-12s %-11s %8s %8s %8s %11s %8s %10s  %-4s %s\n", "line", "sender", "size", "total s",
                "stream s", "payload B/s", "% limit", "CPU s/MiB", "code", "file");
}

void Compare(const RunResult& ours, const RunResult& sx) {
    if (!ours.ran || !sx.ran || Throughput(sx) <= 0)
        return;
    std::printf("  %s: ours %+.2f%% throughput against sx -k", ours.line.c_str(),
                100.0 * (Throughput(ours) / Throughput(sx) - 1.0));
    if (ours.runs > 1 && ours.bestStreamSec > 0)
        std::printf(" (best runs: %+.2f%%)", 100.0 * (sx.bestStreamSec / ours.bestStreamSec - 1.0));
    if (sx.cpuSec > 0)
        std::printf(", CPU per MiB %.2fx sx's", ours.cpuSec / sx.cpuSec);
    std::printf("\n");
}

void Usage() {
    std::printf("usage: bench_xmodem [--size BYTES] [--unpaced-size BYTES] [--repeat N] [--quick]\n"
                "                    [--no-paced] [--no-unpaced]\n"
                "  --size BYTES          paced upload size (default 256K; 1M is the full figure)\n"
                "  --unpaced-size BYTES  unpaced upload size (default 1M)\n"
                "  --repeat N            unpaced runs per sender, medians shown (default 5)\n"
                "  --quick               64K paced, 256K unpaced, 3 unpaced runs\n"
                "BYTES may end in K or M.\n");
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto sizeArg = [&](std::size_t& into) {
            if (i + 1 >= argc)
                return false;
            const auto size = ParseSize(argv[++i], 64ull * 1024 * 1024);
            if (size)
                into = *size;
            return size.has_value();
        };
        if (arg == "--size") {
            if (!sizeArg(options.pacedSize))
                return std::nullopt;
        } else if (arg == "--unpaced-size") {
            if (!sizeArg(options.unpacedSize))
                return std::nullopt;
        } else if (arg == "--repeat") {
            if (i + 1 >= argc)
                return std::nullopt;
            options.repeat = std::atoi(argv[++i]);
            if (options.repeat < 1 || options.repeat > 100)
                return std::nullopt;
        } else if (arg == "--quick") {
            options.pacedSize = 64 * 1024;
            options.unpacedSize = 256 * 1024;
            options.repeat = 3;
        } else if (arg == "--no-paced") {
            options.paced = false;
        } else if (arg == "--no-unpaced") {
            options.unpaced = false;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

template <typename Run>
RunResult Guarded(Run run, bool paced, const char* sender, const std::string& path,
                  const std::string& original) {
    try {
        return run(paced, path, original);
    } catch (const std::exception& e) {
        RunResult failed = NewResult(SimLabel(paced), sender, original.size());
        failed.note = e.what();
        return failed;
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        Usage();
        return 2;
    }
    QCoreApplication app(argc, argv);
    TempDir files;

    std::printf("XMODEM-1K upload into nvx310-sim: our transmitter (configured as the session window's) "
                "against lrzsz sx -k\n");
    std::printf("paced line limit: 1920 B/s x 1024/1030 = %.1f B/s payload\n", kLineLimit);
    std::printf("  (a little over 100%% is possible: the simulator lets a line idle while the ACK turns "
                "round bank up to 7 byte times)\n");
    std::printf("stream s: from the receiver's second 'C' (the bench takes the first) to the sender's end; "
                "payload B/s and %% limit come from it.\n");
    std::printf("total s: from starting the sender (which then waits for that 'C') to its end.\n");
    std::printf("CPU: ours is this process (getrusage RUSAGE_SELF) over the transfer, sx is its own "
                "process (wait4).\n");
    if (options->paced && options->pacedSize != 1024 * 1024)
        std::printf("paced upload: %s (the full figure is for 1 MiB: run with --size 1M, about 9 minutes "
                    "per sender)\n",
                    SizeText(options->pacedSize).c_str());
    std::printf("\n");

    struct Part {
        bool paced;
        std::size_t size;
        int runs;
    };
    std::vector<Part> parts;
    if (options->paced)
        parts.push_back({true, options->pacedSize, 1});
    if (options->unpaced)
        parts.push_back({false, options->unpacedSize, options->repeat});

    std::vector<std::pair<RunResult, RunResult>> results;
    PrintHeader();
    for (const Part& part : parts) {
        const std::string original = FileBytes(part.size);
        const std::string name = "upload-" + std::to_string(part.size) + ".bin";
        files.WriteFile(name, original);
        const std::string path = files.File(name);
        // Alternated, so a busy moment of the machine does not fall on one sender only.
        std::vector<RunResult> ours;
        std::vector<RunResult> sx;
        for (int i = 0; i < part.runs; ++i) {
            ours.push_back(Guarded(RunOurs, part.paced, "nvx (ours)", path, original));
            sx.push_back(Guarded(RunSx, part.paced, "sx -k", path, original));
        }
        results.emplace_back(Combine(ours), Combine(sx));
        PrintRow(results.back().first, part.paced);
        PrintRow(results.back().second, part.paced);
    }
    std::printf("\n");
    for (const auto& [ours, sx] : results)
        Compare(ours, sx);
    return 0;
}
