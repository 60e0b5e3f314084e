#pragma once
// The one stream of a session's events. A session says what happens to it once, to every
// listener attached to it, and each output of a session is one listener: its trace
// (session/tracelistener.h), its history record (session/upgraderecorder.h), the station's
// programs (session/endprogram.h), the journal and the dashboard's figures (station/). They
// are attached in one place for every face (station/sessionoutputs.h). Adding an output is one
// more listener and one line there, never another line in the core.
//
// Principles of operation. The listeners are attached before the session starts and the
// list stays as it is from then on, so telling them takes no lock: SessionEvents calls each
// listener in the order attached, on the thread the event happens on, and each listener
// keeps itself safe for the threads its events come from (named below). A listener returns
// at once wherever it is told on the session's own thread or the port's (that thread never
// waits for a disk); the events of the record's writing come on a thread that may wait. A
// listener that starts work of its own runs it in the background (session/handback.h:
// RunInBackground), which the program's exit waits for. The stream is shared by every thread
// that tells it: it lives as long as the last of them (a hand-back, a record's write, a
// program still running after the session has gone).
//
// Order. Started comes first, and only for a session that reached its port (opened or not);
// a session cancelled while it connects tells its listeners nothing. Then, as they happen:
// State, Exchange, Block and Note; Outcome when the session's teardown settles the outcome;
// Ended once; RecordDue and Recorded around the record's write; HandedBack last, once the
// port is closed and the record written; ProgramRan whenever a program a listener ran ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/upgradehistory.h"
#include "session/sessionsnapshot.h"
#include "upgrade/sequencer.h"

// The fixed facts of a session, as its record carries them.
struct SessionFacts {
    std::string historyPath;
    std::string port;   // "COM7"
    std::string device; // the device path opened
    std::optional<std::string> adapterSerial;
    std::optional<std::string> slot;  // bench mode's slot of the device
    std::optional<std::string> trace; // the session's trace file
    // The trace of the interrupted session this one takes up again (session/interrupted.h).
    std::optional<std::string> interruptedSession;
    std::string deviceType;           // the generation's name (profile/generations.h)
    std::string release;              // FWV
};

// A session that reached its port, as its listeners are told it.
struct SessionStart {
    // A listener may add what it made (the trace names its file here); the listeners after
    // it, the record and the session's snapshot carry it.
    SessionFacts facts;
    // What kept a listener from doing its part (a trace that cannot be created); the face
    // shows each.
    std::vector<std::string> problems;
};

// Whose write of the record it is.
enum class RecordWrite {
    AtOutcome, // the sequence's, as soon as its outcome is known
    AtEnd,     // the hand-back's, for a session that ended before that
};

// How a record's write went.
enum class RecordFate {
    Written,
    NotWritten, // given up (a disk full, a folder that cannot be made): the problem says why
    // Another program held the history's lock too long. A write of the sequence's is tried
    // once more at the hand-back; after that the next start takes it up from the trace
    // (session/interrupted.h), where the record stands in full.
    Pending,
};

class SessionListener {
public:
    virtual ~SessionListener() = default;

    // The session's thread: the session reached its port; the first event.
    virtual void Started(SessionStart& /*start*/) {}
    // The sequencer's thread: the sequence shows its next status text.
    virtual void State(const std::string& /*text*/) {}
    // The sequencer's thread: one command and what came back (`expected`: the answer it waited
    // for). Never a file's bytes.
    virtual void Exchange(std::string_view /*command*/, const std::string& /*reply*/,
                          bool /*expected*/) {}
    // The port's thread: one transfer block's answer, as one line.
    virtual void Block(const std::string& /*line*/) {}
    // The session's thread: one more thing the session did, as a line of its trace ("transfer
    // of ...", "error: ...", "hand-back: closing the port").
    virtual void Note(const std::string& /*line*/) {}
    // The session's thread: the session's teardown settled the outcome (an early end, or the
    // port let go as the sequence finished).
    virtual void Outcome(const UpgradeResult& /*result*/) {}
    // The session's thread, once: the outcome is final; `last` is the session's last snapshot
    // (ended set). The session's ended() follows.
    virtual void Ended(const SessionSnapshot& /*last*/) {}
    // A thread that may wait (never the session's): the outcome to record, now. The record's
    // writer writes it unless it wrote before.
    virtual void RecordDue(const UpgradeResult& /*result*/, RecordWrite /*write*/) {}
    // The thread of RecordDue: how the write of the record went (`problem` says why it was
    // not written; "" when it was). A record Pending is told again after its next try.
    virtual void Recorded(const UpgradeRecord& /*record*/, RecordFate /*fate*/,
                          const std::string& /*problem*/, RecordWrite /*write*/) {}
    // The hand-back's thread, last: the port is closed and the record written; `record` as
    // written.
    virtual void HandedBack(const UpgradeRecord& /*record*/) {}
    // Any thread: a program a listener ran has ended. `what` names it ("end program
    // /usr/local/bin/lamp"), `result` says how it ended, `output` holds its first lines.
    virtual void ProgramRan(const std::string& /*what*/, const std::string& /*result*/,
                            const std::string& /*output*/) {}
};

// The stream: tells every attached listener each event, in the order attached.
class SessionEvents final : public SessionListener {
public:
    // Before the session starts only.
    void Attach(std::shared_ptr<SessionListener> listener);
    bool Empty() const { return m_listeners.empty(); }
    // The first listener attached of type T; null when none is.
    template <class T> std::shared_ptr<T> Find() const {
        for (const auto& listener : m_listeners)
            if (auto found = std::dynamic_pointer_cast<T>(listener))
                return found;
        return nullptr;
    }

    void Started(SessionStart& start) override;
    void State(const std::string& text) override;
    void Exchange(std::string_view command, const std::string& reply, bool expected) override;
    void Block(const std::string& line) override;
    void Note(const std::string& line) override;
    void Outcome(const UpgradeResult& result) override;
    void Ended(const SessionSnapshot& last) override;
    void RecordDue(const UpgradeResult& result, RecordWrite write) override;
    void Recorded(const UpgradeRecord& record, RecordFate fate, const std::string& problem,
                  RecordWrite write) override;
    void HandedBack(const UpgradeRecord& record) override;
    void ProgramRan(const std::string& what, const std::string& result,
                    const std::string& output) override;

private:
    std::vector<std::shared_ptr<SessionListener>> m_listeners;
};

// Attaches every output of one more session on `port` to the session's stream, before it
// starts (station/sessionoutputs.h makes it for every face).
using SessionWiring =
    std::function<void(const std::shared_ptr<SessionEvents>& events, const std::string& port)>;
