#include "session/handback.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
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
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::string> unfinished; // by the work's number, when named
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

void Start(const std::string& unfinished, std::function<void()> work) {
    Running& state = running();
    std::uint64_t number = 0;
    {
        const std::lock_guard lock(state.mutex);
        ++state.count;
        number = ++state.next;
        if (!unfinished.empty())
            state.unfinished.emplace(number, unfinished);
    }
    std::thread([work = std::move(work), number]() mutable {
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
            done.unfinished.erase(number);
        }
        done.ended.notify_all();
    }).detach();
}

} // namespace

void RunInBackground(std::function<void()> work) {
    Start({}, std::move(work));
}

void RunInBackground(const std::string& unfinished, std::function<void()> work) {
    Start(unfinished, std::move(work));
}

void HandBackDevice(HandBackJob job) {
    const std::string unfinished =
        (job.name.empty() ? std::string("a port") : job.name) +
        ": its hand-back has not ended (the port's close or its history record, which may not "
        "be written)";
    auto shared = std::make_shared<HandBackJob>(std::move(job));
    RunInBackground(unfinished, [shared] {
        Run(*shared);
        *shared = HandBackJob{};
    });
}

bool WaitForHandBacks(std::chrono::milliseconds limit) {
    Running& state = running();
    std::unique_lock lock(state.mutex);
    return state.ended.wait_for(lock, limit, [&] { return state.count == 0; });
}

bool FinishBackgroundWork(std::FILE* err) {
    // An end program has as long to end on its own as the hand-backs may take.
    if (WaitForHandBacks(kHandBackExitLimit))
        return true;
    StopEndProgramsForExit();
    Running& state = running();
    std::unique_lock lock(state.mutex);
    if (state.ended.wait_for(lock, kEndProgramExitLimit, [&] { return state.count == 0; }))
        return true;
    for (const auto& [number, text] : state.unfinished)
        std::fprintf(err, "At exit: %s\n", text.c_str());
    return false;
}
