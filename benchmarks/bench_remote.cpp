// Image upload speed through ser2net next to a local pseudo-terminal, in one run: our
// XMODEM-1K transmitter sends the same file (a tenth of its bytes 0xFF, which telnet
// doubles) into the device simulator paced at 19200 bit/s, over
//   - the simulator's pseudo-terminal, opened directly,
//   - rfc2217://127.0.0.1:PORT (ser2net with telnet(rfc2217), the line set by us),
//   - socket://127.0.0.1:PORT (ser2net's raw TCP port).
// The figure to hold against is the line's limit, 1920 x 1024 / 1030 = 1908.8 B/s. Every
// run gets a fresh simulator and ser2net, the mode switch and AT+WDWL as the upgrade
// sequence sends them, and is timed from the simulator's second 'C'. Prints the figures;
// asserts nothing.
//
//   bench_remote [--size BYTES]      (BYTES may end in K; 64K by default, about 35 s a run)

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "benchfigures.h"
#include "portreaduntil.h"
#include "serial/comport.h"
#include "session/sessionsetup.h"
#include "support/pty.h"
#include "support/ser2netprocess.h"
#include "support/simprocess.h"
#include "transfer/scprotocol.h"

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr double kLineLimit = 1920.0 * 1024.0 / 1030.0;
constexpr auto kHandshakeInterval = 1s;
const std::string kSwitch("\x01\x50\x04", 3);
const std::string kSwitchAck("\x01\x03\x04", 3);

enum class Route { LocalPty, Rfc2217, Socket };

const char* RouteName(Route route) {
    switch (route) {
    case Route::LocalPty:
        return "local pty";
    case Route::Rfc2217:
        return "rfc2217://";
    case Route::Socket:
        return "socket://";
    }
    return "";
}

std::string ImageBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 0x2545F491u;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = i % 10 == 0 ? '\xFF' : static_cast<char>((x >> 24) % 255);
    }
    return bytes;
}

struct Result {
    double streamSec = 0;
    int code = -1;
    std::string file;
    std::string note;
};

Result Run(Route route, const std::string& path, const std::string& original) {
    Result result;
    SimProcess sim({"--baud", "19200"});
    std::unique_ptr<Ser2netProcess> server;
    std::string device = sim.DevicePath();
    if (route != Route::LocalPty) {
        server = std::make_unique<Ser2netProcess>(sim.DevicePath());
        device = route == Route::Rfc2217 ? server->Rfc2217Url() : server->SocketUrl();
    }
    TempDir dir;
    TScComPort port;
    port.SetDeviceResolver([device](int) { return device; });
    port.SetLockDirectory(dir.Path());
    port.SetComNumber(9);
    port.SetBaud(19200);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    TScProtocol protocol;
    ConfigureUpgradeProtocol(protocol, port);
    QEventLoop loop;
    std::optional<int> finishCode;
    WallClock::time_point finishedAt{};
    protocol.OnProtocolFinish = [&](TScCustomProtocol&, int code) {
        finishedAt = WallClock::now();
        finishCode = code;
        loop.quit();
    };
    try {
        port.Open();
    } catch (const std::exception& e) {
        result.note = e.what();
        return result;
    }
    port.PutBlock(kSwitch.data(), kSwitch.size());
    std::optional<WallClock::time_point> firstC;
    if (!PortReadUntil(port, kSwitchAck, 3s) ||
        (port.PutString("AT+WDWL\r"), !PortReadUntil(port, "\x15", 3s)) ||
        !(firstC = PortReadUntil(port, "C", 3s))) {
        result.note = "the simulator did not get ready";
        return result;
    }
    protocol.SetFileMask(path);
    const auto startedAt = WallClock::now();
    protocol.StartTransmit();
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        result.note = "gave up waiting";
        protocol.CancelProtocol();
    });
    guard.start(std::chrono::seconds(60 + static_cast<long>(3 * original.size() / kLineLimit)));
    while (!finishCode)
        loop.exec();
    guard.stop();
    result.code = *finishCode;
    result.streamSec = std::chrono::duration<double>(
                           finishedAt - std::max(startedAt, *firstC + kHandshakeInterval))
                           .count();
    port.Close();
    const std::optional<std::string> stored =
        sim.WaitForRecord("FILE 1 ", 5s) ? sim.StoredFile(1) : std::nullopt;
    result.file = !stored                                              ? "MISSING"
                  : stored->compare(0, original.size(), original) == 0 ? "OK"
                                                                       : "MISMATCH";
    return result;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::size_t size = 64 * 1024;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            const std::optional<std::size_t> parsed = ParseSize(argv[++i], 16ull * 1024 * 1024);
            if (!parsed) {
                std::fprintf(stderr, "bench_remote: bad size %s\n", argv[i]);
                return 2;
            }
            size = *parsed;
        } else {
            std::fprintf(stderr, "usage: bench_remote [--size BYTES]\n");
            return 2;
        }
    }
    TempDir files;
    const std::string original = ImageBytes(size);
    files.WriteFile("image.bin", original);

    std::printf(
        "Image upload, %s (a tenth 0xFF), simulator paced at 19200 bit/s; line limit %.1f B/s\n",
        SizeText(size).c_str(), kLineLimit);
    std::printf("%-12s %10s %10s %9s %9s  %s\n", "route", "seconds", "B/s", "of limit", "of local",
                "file");
    double local = 0;
    for (Route route : {Route::LocalPty, Route::Rfc2217, Route::Socket}) {
        const Result r = Run(route, files.File("image.bin"), original);
        if (r.code != 0 || r.streamSec <= 0) {
            std::printf("%-12s failed (code %d) %s\n", RouteName(route), r.code, r.note.c_str());
            continue;
        }
        const double rate = size / r.streamSec;
        if (route == Route::LocalPty)
            local = rate;
        std::printf("%-12s %10.2f %10.1f %8.1f%% %8.1f%%  %s\n", RouteName(route), r.streamSec,
                    rate, 100.0 * rate / kLineLimit, local > 0 ? 100.0 * rate / local : 0.0,
                    r.file.c_str());
        std::fflush(stdout);
    }
    return 0;
}
