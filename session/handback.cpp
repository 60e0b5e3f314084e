#include "session/handback.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "serial/comport.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kReturnToDeviceMode = 0x1A;
// How long queued output (the cancel sequence, the 0x1A) may take to leave.
constexpr std::chrono::milliseconds kDrainLimit{1000};
// The longest wait for the line to fall quiet: a device that keeps talking gets its 0x1A
// after this all the same.
constexpr std::chrono::milliseconds kQuietLimit{2000};

struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

Running& running() {
    // Never destroyed: a hand-back may still end while the program exits.
    static auto* state = new Running;
    return *state;
}

void Drain(TScComPort& port) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (port.IsOpen() && port.OutBuffUsed() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
}

// Waits until nothing has come in for kHandBackQuiet, at most kQuietLimit: bytes still on
// their way to the device (a pseudo-terminal does not say how many) reach it meanwhile, and
// a receiver answers them before it hears the cancel sequence and falls silent.
void WaitForQuiet(TScComPort& port) {
    const auto start = std::chrono::steady_clock::now();
    auto quietSince = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (port.InBuffUsed() > 0) {
            port.FlushInBuffer();
            quietSince = now;
        }
        if (now - quietSince >= kHandBackQuiet || now - start >= kQuietLimit)
            return;
        std::this_thread::sleep_for(10ms);
    }
}

void Run(HandBackJob& job) {
    const auto tell = [&job](const std::string& text) {
        if (job.problem && !text.empty())
            job.problem(text);
    };
    TScComPort* port = job.port.get();
    try {
        if (port && port->IsOpen()) {
            Drain(*port);
            if (job.returnDevice) {
                WaitForQuiet(*port);
                port->PutChar(kReturnToDeviceMode);
                Drain(*port);
            }
        }
    } catch (const std::exception& e) {
        tell(std::string("returning the device: ") + e.what());
    }
    try {
        if (port && port->IsOpen())
            port->Close();
    } catch (const std::exception& e) {
        tell(std::string("closing the port: ") + e.what());
    }
    job.port.reset();
    try {
        if (job.after)
            tell(job.after());
    } catch (const std::exception& e) {
        tell(e.what());
    }
}

} // namespace

void RunInBackground(std::function<void()> work) {
    Running& state = running();
    {
        const std::lock_guard lock(state.mutex);
        ++state.count;
    }
    std::thread([work = std::move(work)]() mutable {
        pthread_setname_np(pthread_self(), "nvx-background");
        try {
            work();
        } catch (...) {
            // nothing of it may take the program down
        }
        work = nullptr;
        Running& done = running();
        {
            const std::lock_guard lock(done.mutex);
            --done.count;
        }
        done.ended.notify_all();
    }).detach();
}

void HandBackDevice(HandBackJob job) {
    auto shared = std::make_shared<HandBackJob>(std::move(job));
    RunInBackground([shared] {
        Run(*shared);
        *shared = HandBackJob{};
    });
}

bool WaitForHandBacks(std::chrono::milliseconds limit) {
    Running& state = running();
    std::unique_lock lock(state.mutex);
    return state.ended.wait_for(lock, limit, [&] { return state.count == 0; });
}
