#include "session/handback.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "serial/clock.h"
#include "serial/comport.h"
#include "upgrade/devicereturn.h"

namespace {

using namespace std::chrono_literals;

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

void Run(HandBackJob& job) {
    const auto tell = [&job](const std::string& text) {
        if (job.problem && !text.empty())
            job.problem(text);
    };
    TScComPort* port = job.port.get();
    try {
        if (port && port->IsOpen()) {
            DrainOutput(*port, systemClock());
            if (job.returnDevice)
                ReturnDeviceToOwnMode(*port, systemClock(), job.receiverMayListen);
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
