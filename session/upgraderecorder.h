#pragma once
// UpgradeRecorder: the one history record of one session's upgrade.
//
// A session makes one when its port is open and the sequence starts, and hands it the
// sequence's result once the outcome is known (on the sequencer's thread, which waits until
// the record is on disk), or, when the session ends before that, writes an "aborted" record
// on closing. Whichever comes first writes; the record is never written twice. A history
// file that cannot be written changes nothing of the upgrade: Write says why, once.
//
// Threads. Write may be called from the sequencer's thread and, after that thread has
// ended, from the window's; the two never overlap.

#include <atomic>
#include <optional>
#include <string>

#include "history/upgradehistory.h"
#include "upgrade/sequencer.h"

class ConnectionProfile;

class UpgradeRecorder {
public:
    struct Session {
        std::string historyPath;
        std::string port;   // "COM7"
        std::string device; // the device path opened
        std::optional<std::string> adapterSerial;
        std::optional<std::string> slot;  // bench mode's slot of the device
        std::optional<std::string> trace; // the session's trace file
        std::string deviceType; // the generation's name (profile/generations.h)
        std::string release;    // FWV
    };

    // The session's fixed facts, from the profile and the port it opened.
    // port: as the technician named it ("COM7", or a device path).
    static Session Describe(const std::string& historyPath, const std::string& port,
                            const std::string& device, const ConnectionProfile& profile);

    // Starts the record's clock.
    explicit UpgradeRecorder(Session session);

    // Appends the record of `result`; a result without an outcome is recorded as "aborted".
    // Returns "" when written (or written before), else the reason the history was not.
    std::string Write(const UpgradeResult& result);
    bool Written() const { return m_written; }
    // The record Write appended (or tried to); valid once Written(), read after the writer's
    // thread has ended.
    const UpgradeRecord& WrittenRecord() const { return m_record; }

    // The record Write would append now.
    UpgradeRecord Record(const UpgradeResult& result) const;

private:
    Session m_session;
    std::string m_started;
    std::atomic<bool> m_written{false};
    UpgradeRecord m_record;
};
