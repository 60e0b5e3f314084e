#pragma once
// UpgradeRecorder: the one history record of one session's upgrade.
//
// A session makes one when its port is open and the sequence starts, and hands it the
// sequence's result once the outcome is known (written on a thread of its own, which the
// sequencer's thread waits for unless the session stops), or, when the session ends before
// that, writes an "aborted" record in its hand-back. Whichever comes first writes; the record
// is never written twice. A history file that cannot be written changes nothing of the
// upgrade: TakeProblem says why, once.
//
// Threads. Every call may come from any thread. A Write blocks its thread for the history's
// lock, the write and the sync (history/upgradehistory.h), and a Write that comes while
// another thread writes waits for that write to end.
//
// RecordListener is the record as one listener of a session's events (session/sessionevents.h):
// it makes the recorder when the session starts, writes on RecordDue (on the thread that tells
// it, which may wait) and tells the stream Recorded when it wrote.

#include <atomic>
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

    // Starts the record's clock.
    explicit UpgradeRecorder(Session session);

    // Appends the record of `result` (a result without an outcome as "aborted") unless a
    // write came before. What this call did: nullopt when it wrote nothing, "" when it
    // appended the record, else the reason the history was not written.
    std::optional<std::string> Write(const UpgradeResult& result);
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
    Session m_session;
    std::string m_started;
    mutable std::mutex m_mutex; // held by a write from its start to its end
    bool m_tried = false;
    std::atomic<bool> m_written{false};
    UpgradeRecord m_record;
    std::string m_problem; // not told yet
};

class RecordListener final : public SessionListener {
public:
    // `events`: the stream this listener is attached to, told Recorded.
    explicit RecordListener(std::weak_ptr<SessionListener> events);

    // Once started: the recorder (null before).
    std::shared_ptr<UpgradeRecorder> Recorder() const { return m_recorder; }

    void Started(SessionStart& start) override;
    void RecordDue(const UpgradeResult& result, RecordWrite write) override;

private:
    std::weak_ptr<SessionListener> m_events;
    // Made on the session's thread before any thread that writes exists.
    std::shared_ptr<UpgradeRecorder> m_recorder;
};
