#pragma once
// SequencerThread: runs one session's upgrade sequencer on a worker thread of its own, so
// that no session ever holds up the session's own thread (the user-interface thread in the
// desktop program, the run's thread in batch mode).
//
// Principles of operation - the one rule every session of the program follows. A session
// has three threads:
// - its own thread (the thread of `context`): the session (session/sessioncore.h), its
//   face (window or batch lines), the boxes and the transfer component;
// - the sequencer's thread (this class): the sequencer with its exchanges, pauses and file
//   checks, which may block there as long as the device makes it wait;
// - the port's thread (serial/comport.h): the line and the transfer engine's steps, which
//   reach the transfer component only through queued reports (transfer/messagewindow.h).
// The sequencer reaches the session only through calls posted to the session's thread
// (SequencerFront), in the order it made them; received bytes are gathered and handed over
// in runs, so a view repaints at screen pace. Where the sequence must wait for the
// technician (a box), for the session (the terminal view letting go of the port), or for the
// session's thread to have shown what was posted before an outcome's record is written
// (session/sessioncore.h, "The record"), the worker waits for the answer; the session's thread
// never waits for the worker, except in Stop (see "Stopping" for its bound). A file state
// hands the file to the session's thread, which starts the transfer (on the port's thread); its
// finish comes back through ProtocolFinished and continues the sequence on the worker. A transfer
// that cannot be started ends the sequence with an internal error.
//
// Stopping. Stop (and the destructor) ends the worker at once: every pause and every
// exchange's wait is taken in slices on a clock that checks the stop request, the hashing
// of the firmware files looks at it between two reads, every wait for the session is
// woken, and the wait for the record's write (which runs on a thread of its own, as it may
// wait up to 10 s for another station's lock on a shared history and for the disk) is let
// go. So the session's thread waits in Stop at most one kStopSlice (10 ms) beyond the one
// step the worker is in: a call on the port (which queues its bytes and waits only for the
// dispatcher's lock, serial/posixdispatcher.h), or one read of a firmware file. Nothing
// posted by the worker runs after this object is destroyed. Call Stop before closing the
// port.
//
// Threads. Construct, StartUpgrade, ProtocolFinished, Stop and the destructor belong to the
// session's thread. Every SequencerFront call runs on that thread. The sequencer itself
// only ever runs on the worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serial/clock.h"
#include "upgrade/sequencer.h"

class QObject;

// What the session offers the sequence. Every call runs on the session's thread and returns
// at once; a box reports its answer through the callback when the technician gives it (a
// box that is destroyed unanswered need not call it). A Yes marks the modem at stake at
// once, on the session's thread.
class SequencerFront {
public:
    virtual ~SequencerFront() = default;
    virtual void ShowStatus(const std::string& text) = 0;
    virtual void ShowError(const std::string& text) = 0;
    virtual void ShowInfoBox(const std::string& text, std::function<void()> closed) = 0;
    virtual void AskYesNo(const std::string& text, std::function<void(bool yes)> answer) = 0;
    virtual void SetTerminalActive(bool active) = 0;
    virtual void EchoReceived(const std::string& bytes) = 0;
    virtual void ClearTerminal() = 0;
    // As SequencerHost::StartFileTransfer. Throws when the transfer cannot be started; the
    // sequence then ends with an internal error.
    virtual void StartFileTransfer(const std::string& path, std::int64_t size,
                                   const std::string& sha256) = 0;
    virtual void UpdateCommandStates() = 0;
    // An error that escaped a tick: the sequence has stopped.
    virtual void ShowUnhandledError(const std::string& text) = 0;
    // The upgrade's record could not be written to the history; said once, after the outcome.
    virtual void ShowHistoryProblem(const std::string& text) = 0;
    // The sequence reached its end (State 16).
    virtual void SequenceFinished() {}
    // A copy of what the sequence has learned so far (versions, the checked files).
    virtual void ResultChanged(const UpgradeResult& /*result*/) {}
};

// Thrown out of a wait of the worker when the session is stopped. Not a std::exception, so
// no handler meant for device errors swallows it.
struct SessionStopped {};

class SequencerThread final : private SequencerHost {
public:
    static constexpr std::chrono::milliseconds kTickInterval{2};
    // The longest a pause or a wait goes without looking at the stop request.
    static constexpr std::chrono::milliseconds kStopSlice{10};

    // front and context: the session and the object whose thread runs the front's calls.
    // port, clock and profile: as for UpgradeSequencer. All must outlive this object.
    SequencerThread(SequencerFront& front, QObject& context, TScComPort& port, Clock& clock,
                    const ConnectionProfile& profile, std::string appDir);
    ~SequencerThread() override;
    SequencerThread(const SequencerThread&) = delete;
    SequencerThread& operator=(const SequencerThread&) = delete;

    // Runs `task` on the worker before anything queued after it (call before StartUpgrade to
    // have it run first): for slow preparations the session must not wait for.
    void RunOnWorker(std::function<void()> task) { PushTask(std::move(task)); }
    // Starts the worker, which starts the upgrade.
    void StartUpgrade();
    // The transfer of the current file state ended with `code` (0 success); sentSha256 is
    // the hash of the bytes it sent.
    void ProtocolFinished(int code, const std::string& sentSha256 = {});
    // Called on the worker when the outcome is known, before the sequence goes on: the
    // session has its record written there, and returns "" or what kept it from being
    // written. A sink that waits (for a lock, a disk) does so off the worker, or in slices
    // of kStopSlice that look at StopRequested(), as every other wait of the worker does.
    // Set before StartUpgrade.
    using OutcomeSink = std::function<std::string(const UpgradeResult&)>;
    void SetOutcomeSink(OutcomeSink sink) { m_outcomeSink = std::move(sink); }
    // Ends the worker; returns once it is gone (see "Stopping"). Safe to call twice.
    void Stop();
    // Stop has been called: for a wait of the outcome sink, which looks at it every
    // kStopSlice and then throws SessionStopped.
    bool StopRequested() const { return m_stop; }

    int State() const { return m_sequencer.State(); }
    bool ModemAtStake() const { return m_sequencer.ModemAtStake(); }
    bool Running() const { return m_thread.joinable() && !m_stopped; }
    UpgradeSequencer& Sequencer() { return m_sequencer; }
    // Told every status text on the sequencer's thread, in order with the exchanges (a
    // session's trace); set it before StartUpgrade.
    void SetStatusTrace(std::function<void(const std::string&)> trace) {
        m_statusTrace = std::move(trace);
    }
    const UpgradeSequencer& Sequencer() const { return m_sequencer; }

private:
    // The sequencer's time base: the session's clock, with every sleep cut into slices that
    // look at the stop request.
    class StoppableClock final : public Clock {
    public:
        StoppableClock(Clock& base, const std::atomic<bool>& stop) : m_base(base), m_stop(stop) {}
        std::chrono::milliseconds now() const override { return m_base.now(); }
        void sleepFor(std::chrono::milliseconds duration) override;

    private:
        Clock& m_base;
        const std::atomic<bool>& m_stop;
    };

    void Run();
    void RunTask(const std::function<void()>& task);
    // Posts `call` to the session's thread, after every call posted before it.
    void Post(std::function<void(SequencerFront&)> call);
    // Posts `call` and waits until the session's thread has run it and answered.
    bool PostAndWait(std::function<void(SequencerFront&, std::function<void(bool)>)> call);
    // Under m_postMutex: makes sure one drain is on its way to the session's thread.
    void ScheduleDrainLocked();
    void Drain();
    void PushTask(std::function<void()> task);

    // SequencerHost, called on the worker.
    void ShowStatus(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ShowInfoBox(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void SetTerminalActive(bool active) override;
    void EchoReceivedByte(std::uint8_t byte) override;
    void ClearTerminal() override;
    void SetStateTimerEnabled(bool enabled) override;
    void StartFileTransfer(const std::string& path, std::int64_t size,
                           const std::string& sha256) override;
    void UpdateCommandStates() override;
    void OutcomeKnown(const UpgradeResult& result) override;
    void ResultChanged(const UpgradeResult& result) override;

    SequencerFront& m_front;
    OutcomeSink m_outcomeSink;
    std::function<void(const std::string&)> m_statusTrace;
    QObject* m_context;
    std::atomic<bool> m_stop{false};
    StoppableClock m_clock;
    UpgradeSequencer m_sequencer;

    // Worker side: tasks from the session's thread and the state timer.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_timerOn = false; // the worker's alone

    // Calls for the session's thread, in order; echo bytes join the last call when it is an
    // echo, so a run of bytes is one call.
    struct FrontCall {
        std::function<void(SequencerFront&)> call;
        std::string echo;
    };
    std::mutex m_postMutex;
    std::deque<FrontCall> m_posted;
    bool m_drainPosted = false;
    // Shared with posted drains: cleared when this object goes, so a late drain does nothing.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);

    std::thread m_thread;
    std::atomic<bool> m_stopped{false};
};
