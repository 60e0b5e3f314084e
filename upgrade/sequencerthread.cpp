/*
 * Runs the upgrade sequencer on a worker thread fed by a task queue and a state timer, and carries
 * its requests back to the session's thread in order. Tasks from the session wake Run, which runs
 * them one at a time through RunTask; with no task waiting and the timer on, it sleeps one tick
 * and then ticks the sequencer. Host calls become queued FrontCalls that a single queued Drain
 * hands to the front. Boxes and the terminal switch go through PostAndWait, which blocks the
 * worker until the front answers. The stop flag turns every wait into a SessionStopped throw.
 */
#include "upgrade/sequencerthread.h"

#include "upgrade/firmwarecheck.h"

#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <pthread.h>
#include <utility>

namespace {

// What the window's thread hands back to a waiting worker.
struct SharedAnswer {
    std::mutex mutex;
    std::condition_variable given;
    // The worker reads yes only after answered is true under the mutex, which also tells a real
    // answer from a timed-out slice.
    bool answered = false;
    bool yes = false;
};

} // namespace

// Checks the stop flag before each slice and after the last, so a stop is seen within one
// kStopSlice; a 25 ms sleep runs as 10, 10 and 5.
void SequencerThread::StoppableClock::sleepFor(std::chrono::milliseconds duration) {
    do {
        if (m_stop)
            throw SessionStopped{};
        const auto slice = std::min(duration, kStopSlice);
        m_base.sleepFor(slice);
        duration -= slice;
    } while (duration.count() > 0);
    if (m_stop)
        throw SessionStopped{};
}

// m_stop is declared before m_clock, so the clock's reference is bound to a built member; the
// sequencer gets the stoppable clock and this object as its host.
SequencerThread::SequencerThread(SequencerFront& front, QObject& context, TScComPort& port,
                                 Clock& clock, const ConnectionProfile& profile,
                                 std::string appDir)
    : m_front(front), m_context(&context), m_clock(clock, m_stop),
      m_sequencer(static_cast<SequencerHost&>(*this), port, m_clock, profile, std::move(appDir)) {}

SequencerThread::~SequencerThread() {
    // The worker is joined first, so it can post nothing more; clearing m_alive then makes any
    // drain already queued on the session's thread do nothing.
    Stop();
    *m_alive = false;
}

void SequencerThread::StartUpgrade() {
    // A second call while a worker exists does nothing; queuing the start before launching lets
    // earlier RunOnWorker tasks run first.
    if (m_thread.joinable())
        return;
    PushTask([this] { m_sequencer.StartUpgrade(); });
    m_thread = std::thread([this] { Run(); });
}

void SequencerThread::ProtocolFinished(int code, const std::string& sentSha256) {
    // code and the hash are captured by value, since the worker runs the task later.
    PushTask([this, code, sentSha256] { m_sequencer.ScProtocolProtocolFinish(code, sentSha256); });
}

void SequencerThread::Stop() {
    {
        // Setting the flag under m_mutex keeps the worker from testing its wait predicate and then
        // missing this notify.
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_stopped = true;
}

void SequencerThread::PushTask(std::function<void()> task) {
    {
        const std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_all();
}

void SequencerThread::Run() {
    pthread_setname_np(pthread_self(), "nvx-sequencer");
    // A large firmware file is hashed here: a stop ends the hashing between two reads.
    SetFirmwareCheckStopHook([this] {
        if (m_stop)
            throw SessionStopped{};
    });
    try {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                // With the timer on, the predicate holds at once, so the loop ticks every
                // kTickInterval instead of blocking.
                m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty() || m_timerOn; });
                // Stop is checked before tasks, so tasks still queued are dropped.
                if (m_stop)
                    return;
                if (!m_tasks.empty()) {
                    task = std::move(m_tasks.front());
                    m_tasks.pop_front();
                }
            }
            // A queued task always goes before the next tick.
            if (task) {
                RunTask(task);
                continue;
            }
            // The state timer: one interval between states, then one tick.
            m_clock.sleepFor(kTickInterval);
            RunTask([this] { m_sequencer.StateTimerTimer(); });
        }
    } catch (const SessionStopped&) {
    }
}

void SequencerThread::RunTask(const std::function<void()>& task) {
    // SessionStopped is no std::exception, so it passes through this handler to Run.
    try {
        task();
    } catch (const std::exception& e) {
        // An error outside the exchange's own handling (a port that went away while we sent):
        // the sequence stays stopped where it was, and the window shows what happened.
        m_timerOn = false;
        const std::string text = e.what();
        Post([text](SequencerFront& front) { front.ShowUnhandledError(text); });
        return;
    }
    // Posted after each task that leaves the state at or past kFinished with the timer off.
    if (m_sequencer.State() >= UpgradeSequencer::kFinished && !m_timerOn)
        Post([](SequencerFront& front) { front.SequenceFinished(); });
}

void SequencerThread::Post(std::function<void(SequencerFront&)> call) {
    const std::lock_guard lock(m_postMutex);
    m_posted.push_back(FrontCall{std::move(call), {}});
    ScheduleDrainLocked();
}

void SequencerThread::ScheduleDrainLocked() {
    // m_drainPosted is reset in Drain under this mutex when it takes the queue, so a call posted
    // after that swap schedules a new drain.
    if (m_drainPosted)
        return;
    m_drainPosted = true;
    QMetaObject::invokeMethod(
        m_context, [this, alive = m_alive] {
            if (*alive)
                Drain();
        },
        Qt::QueuedConnection);
}

void SequencerThread::Drain() {
    std::deque<FrontCall> calls;
    {
        const std::lock_guard lock(m_postMutex);
        // The calls run without the lock held, so the worker can keep posting while the front
        // works.
        calls.swap(m_posted);
        m_drainPosted = false;
    }
    // A call may close the window, and this object with it.
    const std::shared_ptr<std::atomic<bool>> alive = m_alive;
    for (FrontCall& item : calls) {
        if (!*alive)
            return; // a call closed the window
        // A null call marks a gathered run of echo bytes.
        if (item.call)
            item.call(m_front);
        else
            m_front.EchoReceived(item.echo);
    }
}

bool SequencerThread::PostAndWait(
    std::function<void(SequencerFront&, std::function<void(bool)>)> call) {
    // Both the worker and the answer callback hold the answer, so a box answered after the worker
    // left on a stop still writes to live memory.
    auto shared = std::make_shared<SharedAnswer>();
    Post([call = std::move(call), shared](SequencerFront& front) {
        call(front, [shared](bool yes) {
            {
                const std::lock_guard lock(shared->mutex);
                shared->answered = true;
                shared->yes = yes;
            }
            shared->given.notify_all();
        });
    });
    std::unique_lock lock(shared->mutex);
    // Waits in kStopSlice slices; a stop throws even if the box never answers.
    while (!shared->given.wait_for(lock, kStopSlice, [&] { return shared->answered; })) {
        if (m_stop)
            throw SessionStopped{};
    }
    return shared->yes;
}

void SequencerThread::ShowStatus(const std::string& text) {
    // The trace runs at once on the worker; empty texts skip the trace but are still posted.
    if (m_statusTrace && !text.empty())
        m_statusTrace(text);
    Post([text](SequencerFront& front) { front.ShowStatus(text); });
}

void SequencerThread::ShowError(const std::string& text) {
    Post([text](SequencerFront& front) { front.ShowError(text); });
}

void SequencerThread::ShowInfoBox(const std::string& text) {
    PostAndWait([text](SequencerFront& front, std::function<void(bool)> done) {
        // Closing the box counts as a Yes; the returned value is ignored.
        front.ShowInfoBox(text, [done] { done(true); });
    });
}

bool SequencerThread::AskYesNo(const std::string& text) {
    return PostAndWait([this, text](SequencerFront& front, std::function<void(bool)> answer) {
        front.AskYesNo(text, [this, alive = m_alive, answer = std::move(answer)](bool yes) {
            // Every question of the sequence asks whether to write the modem: from the
            // moment of a Yes the modem is at stake, before the worker has even woken.
            if (yes && *alive)
                m_sequencer.MarkAtStake();
            answer(yes);
        });
    });
}

void SequencerThread::SetTerminalActive(bool active) {
    // Waited for: the view must have let go of the port before the exchange reads it.
    PostAndWait([active](SequencerFront& front, std::function<void(bool)> done) {
        // done is called right after, so the worker resumes once every earlier post and this call
        // have run.
        front.SetTerminalActive(active);
        done(true);
    });
}

void SequencerThread::EchoReceivedByte(std::uint8_t byte) {
    const std::lock_guard lock(m_postMutex);
    // Bytes 'A' then 'B' arriving before the drain become one EchoReceived("AB"); a drain is
    // already scheduled for that run.
    if (!m_posted.empty() && !m_posted.back().call) {
        m_posted.back().echo.push_back(static_cast<char>(byte));
        return;
    }
    m_posted.push_back(FrontCall{nullptr, std::string(1, static_cast<char>(byte))});
    ScheduleDrainLocked();
}

void SequencerThread::ClearTerminal() {
    Post([](SequencerFront& front) { front.ClearTerminal(); });
}

void SequencerThread::SetStateTimerEnabled(bool enabled) {
    // Set only from sequencer code running on the worker, so Run sees it on its next pass without
    // a notify.
    m_timerOn = enabled;
}

void SequencerThread::StartFileTransfer(const std::string& path, std::int64_t size,
                                        const std::string& sha256) {
    Post([this, path, size, sha256](SequencerFront& front) {
        // Runs on the session's thread; a failure becomes a worker task, so the sequencer still
        // runs only on the worker.
        try {
            front.StartFileTransfer(path, size, sha256);
        } catch (const std::exception& e) {
            // The sequence waits for a finish that will not come: it ends here instead.
            const std::string reason = std::string("Internal error: ") + e.what();
            PushTask([this, reason] { m_sequencer.TransferNotStarted(reason); });
        }
    });
}

void SequencerThread::OutcomeKnown(const UpgradeResult& result) {
    // Without a sink the outcome is neither recorded nor reported.
    if (!m_outcomeSink)
        return;
    // The sequence waits here on the worker until the sink returns.
    const std::string problem = m_outcomeSink(result);
    if (!problem.empty())
        Post([problem](SequencerFront& front) { front.ShowHistoryProblem(problem); });
}

void SequencerThread::ResultChanged(const UpgradeResult& result) {
    Post([result](SequencerFront& front) { front.ResultChanged(result); });
}

void SequencerThread::UpdateCommandStates() {
    Post([](SequencerFront& front) { front.UpdateCommandStates(); });
}
