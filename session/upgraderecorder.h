#pragma once
// UpgradeRecorder: the one history record of one session's upgrade.
//
// A session makes one when its port is open and the sequence starts, and hands it the
// sequence's result once the outcome is known (written on a thread of its own, which the
// sequencer's thread waits for unless the session stops), or, when the session ends before
// that, writes an "aborted" record in its hand-back. Whichever comes first writes; the record
// is never written twice. A history file that cannot be written changes nothing of the
// upgrade: TakeProblem says why, once. A write the sequence made that found the history
// locked by another program (for all of the lock's wait) is tried once more, as it stood, by
// the hand-back's; a hand-back's write that finds it locked leaves the record to the next
// start, which takes it up from the trace (RecordFate::Pending, session/interrupted.h).
//
// Threads. Every call may come from any thread. A Write blocks its thread for the history's
// lock, the write and the sync (history/upgradehistory.h), and a Write that comes while
// another thread writes waits for that write to end.
//
// RecordListener is the record as one listener of a session's events (session/sessionevents.h):
// it makes the recorder when the session starts, writes on RecordDue (on the thread that tells
// it, which may wait) and tells the stream Recorded when it wrote.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "history/upgradehistory.h"
#include "session/sessionevents.h"
#include "upgrade/sequencer.h"

class ConnectionProfile;

class UpgradeRecorder {
public:
    using Session = SessionFacts;

    // The session's fixed facts, from the profile and the port it opened.
    // port: as the technician named it ("COM7", or a device path).
    static Session Describe(const std::string& historyPath, const std::string& port,
                            const std::string& device, const ConnectionProfile& profile);

    // Starts the record's clock. `lockWait`: how long a write waits for another program's
    // lock on the history.
    explicit UpgradeRecorder(Session session,
                             std::chrono::milliseconds lockWait = kHistoryLockWait);

    struct Outcome {
        RecordFate fate = RecordFate::Written;
        std::string problem; // why it was not written; "" when it was
    };
    // Appends the record of `result` (a result without an outcome as "aborted") unless a
    // write came before, or tries again the record a write of the sequence's found locked
    // (`write` AtEnd). What this call did: nullopt when it tried nothing.
    std::optional<Outcome> Write(const UpgradeResult& result, RecordWrite write);
    // A write has ended, whether it appended the record or not.
    bool Written() const { return m_written; }
    // Why the history was not written, told once: the first call after a write that failed
    // returns it, every other call "".
    std::string TakeProblem();
    // The record Write appended (or tried to); empty before a write has ended.
    UpgradeRecord WrittenRecord() const;

    // The record Write would append now.
    UpgradeRecord Record(const UpgradeResult& result) const;

private:
    enum class Tries {
        None,
        Again, // the sequence's write found the history locked: the hand-back's tries again
        Over,
    };

    Session m_session;
    std::string m_started;
    std::chrono::milliseconds m_lockWait;
    mutable std::mutex m_mutex; // held by a write from its start to its end
    Tries m_tries = Tries::None;
    std::atomic<bool> m_written{false};
    UpgradeRecord m_record;
    std::string m_problem; // not told yet
};

class RecordListener final : public SessionListener {
public:
    // `events`: the stream this listener is attached to, told Recorded.
    explicit RecordListener(std::weak_ptr<SessionListener> events,
                            std::chrono::milliseconds lockWait = kHistoryLockWait);

    // Once started: the recorder (null before).
    std::shared_ptr<UpgradeRecorder> Recorder() const { return m_recorder; }

    void Started(SessionStart& start) override;
    void RecordDue(const UpgradeResult& result, RecordWrite write) override;

private:
    std::weak_ptr<SessionListener> m_events;
    std::chrono::milliseconds m_lockWait;
    // Made on the session's thread before any thread that writes exists.
    std::shared_ptr<UpgradeRecorder> m_recorder;
};
