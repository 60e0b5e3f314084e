// Figures of the serial layer over a pseudo-terminal:
//   - a byte written on the device side until the trigger handler is called,
//   - a PutBlock until its first byte can be read on the device side,
//   - CPU taken by an open port with no traffic (and with a timer trigger armed).
// Prints the figures; it asserts nothing.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "serial/comport.h"
#include "support/pty.h"

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

namespace {

struct Probe {
    std::mutex Mutex;
    std::condition_variable Called;
    long long CalledAt = 0; // steady_clock ticks of the last handler call
};

std::uint32_t probeHandler(std::uint32_t event, std::uint32_t, std::uint32_t context) {
    if (event != peDataAvailable)
        return 0;
    const long long now = WallClock::now().time_since_epoch().count();
    TScBaseDispatcher* d = DispatcherByHandle(static_cast<std::uint16_t>(context >> 16));
    auto* probe = d ? static_cast<Probe*>(d->GetDataPointer(1)) : nullptr;
    if (!probe)
        return 0;
    {
        std::lock_guard lock(probe->Mutex);
        probe->CalledAt = now;
    }
    probe->Called.notify_one();
    return 0;
}

void printFigures(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    std::printf("%-44s median %8.1f us   p99 %8.1f us   max %8.1f us   (%zu samples)\n", what, median,
                p99, us.back(), us.size());
}

double processCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void benchReceiveLatency(TScComPort& port, PtyPair& pty) {
    Probe probe;
    TScBaseDispatcher& d = port.ValidDispatcher();
    d.SetDataPointer(&probe, 1);
    d.RegisterProcTriggerHandler(&probeHandler);
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(probe.Mutex);
            probe.CalledAt = 0;
        }
        const auto start = WallClock::now();
        pty.Write(std::string(1, static_cast<char>(i)));
        // Block rather than spin, so the measuring side does not take the worker's CPU; the
        // handler stamps its own time, so our wake-up delay does not count.
        long long calledAt = 0;
        {
            std::unique_lock lock(probe.Mutex);
            probe.Called.wait_for(lock, 1s, [&] { return probe.CalledAt != 0; });
            calledAt = probe.CalledAt;
        }
        if (calledAt == 0) {
            std::printf("receive: no handler call within 1 s\n");
            continue;
        }
        const auto called = WallClock::time_point(WallClock::duration(calledAt));
        us.push_back(std::chrono::duration<double, std::micro>(called - start).count());
        while (port.CharReady())
            port.GetChar();
        if (i % 16 == 0)
            std::this_thread::sleep_for(1ms); // let the worker go back to sleep in poll()
    }
    d.DeregisterProcTriggerHandler(&probeHandler);
    printFigures("byte on the device -> handler called", us);
}

void benchPutBlockStart(TScComPort& port, PtyPair& pty) {
    const std::string block(1024, 'B');
    std::vector<double> us;
    for (int i = 0; i < 500; ++i) {
        const auto start = WallClock::now();
        port.PutBlock(block.data(), block.size());
        pollfd p{pty.MasterFd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) {
            std::printf("send: nothing left within 1 s\n");
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(WallClock::now() - start).count());
        pty.Read(block.size(), 1s);
    }
    printFigures("PutBlock(1024) -> first byte on the device", us);
}

void benchIdleCpu(TScComPort& port, const char* what) {
    const double cpuBefore = processCpuMs();
    const auto start = WallClock::now();
    std::this_thread::sleep_for(2s);
    const double wallMs = std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
    const double cpuMs = processCpuMs() - cpuBefore;
    std::printf("%-44s %8.2f ms CPU in %.0f ms (%.3f %%)\n", what, cpuMs, wallMs, 100.0 * cpuMs / wallMs);
    (void)port;
}

} // namespace

int main() {
    PtyPair pty;
    TempDir dir;
    dir.WriteFile("bench.ini", "COM5=" + pty.SlavePath() + "\n");
    TScComPort port;
    port.SetDeviceResolver([device = pty.SlavePath()](int n) { return n == 5 ? device : std::string(); });
    port.SetComNumber(5);
    port.SetBaud(19200);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    port.Open();
    std::printf("serial layer over %s\n", pty.SlavePath().c_str());

    benchReceiveLatency(port, pty);
    benchPutBlockStart(port, pty);
    benchIdleCpu(port, "open port, no traffic, no timer:");
    const int timer = port.AddTimerTrigger();
    port.SetTimerTrigger(timer, 1000, true);
    benchIdleCpu(port, "open port, no traffic, timer armed:");
    port.Close();
    return 0;
}
