#pragma once
// SessionCore: one upgrade session - one device, its port, the upgrade sequence, the file
// transfers and the history record - without any way of showing it. The session window,
// batch mode and bench mode each drive one core per device and only present it (a
// SessionFace) and answer its questions.
//
// Principles of operation. A session runs on three threads - the core's (the thread of its
// QObject: this class, the face, the boxes, the transfer component), the sequencer's and
// the port's - by the rule described once, in upgrade/sequencerthread.h. The core's thread
// waits for the others only in the sequencer's Stop (one stop slice, 10 ms, beyond the step
// the sequencer is in: a port call or one read of a firmware file; "Stopping" there) and
// for the dispatcher's lock in the port's calls; it never waits for a device, a server, the
// history's lock or a disk. Opening the port is the one step that may wait for a peer (a remote
// port's connect and negotiation, up to 10 s): Start hands it to a thread of its own, and
// the upgrade starts when the open's result is back on the core's thread.
//
// Ending. A session ends when its sequence finishes, or early by Abort (window or program
// closed, a signal, a batch abort), DeviceRemoved, or an error that escaped the sequence.
// Every early end takes one path (End): an open still running is cancelled (it closes its
// port itself), the sequence stops, a running transfer is cancelled (the cancel sequence),
// the face lets go of the port, and the port goes to HandBackDevice (session/handback.h),
// which off this thread returns a device in COM-direct to its own mode (reaching past a
// modem receiver that still waits, upgrade/devicereturn.h), closes the port and writes the
// record ("aborted", or "failed" with the error) unless the sequence wrote it already;
// a problem with it goes to Options::problems. ended() is emitted once, when the outcome is
// final.
//
// The record. The sequence has it written as soon as its outcome is known, but only once
// this thread has run every call the sequence posted before (its error line among them):
// what the technician sees never lags behind what is recorded. That wait lasts one turn of
// this thread's event loop, and ends at once when the session ends. The write itself (up to
// kHistoryLockWait for another station's lock on a shared history, then the sync) runs on a
// thread of its own that the sequence waits for in stop slices: a stop lets the sequence go
// at once, the write goes on, and the hand-back waits for it before the end program, and
// tells its problem if it failed (and tries once more a write that found the history
// locked); the program's exit waits for it too (session/handback.h).
//
// The outputs. What happens to a session is said once, to the stream of its events
// (session/sessionevents.h), and every output of a session listens there: the face's
// Options::outputs attaches them all (its trace, its record's writer, the station's start and
// end programs, the journal, the dashboard's figures: station/sessionoutputs.h, the same for
// every face), and the core keeps the record's writer to write through. The core never writes
// an output itself: it tells Started when the session
// reaches its port, hands the sequence's State, Exchange and Block events to the stream on
// their own threads, Notes what it does, and tells Outcome, Ended, RecordDue and HandedBack
// where the session ends. A new output is one more listener (docs/changing.md).
//
// What the session shows of itself is published as a SessionSnapshot: changed() on every
// change (coalesced to one per turn of the event loop, progress at most four times a second),
// and a last one, with ended set, right before ended().

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/upgradehistory.h"
#include "serial/clock.h"
#include "session/sessionevents.h"
#include "session/sessionsnapshot.h"
#include "session/upgraderecorder.h"
#include "transfer/ratemeter.h"
#include "upgrade/sequencerthread.h"

class ConnectionProfile;
class OpenCanceller;
class ProblemSink;
class TScComPort;
class TScProtocol;
class RecordListener;

// How a core presents itself. Every call runs on the core's thread and returns at once; a
// box answers through its callback when the technician has answered (a box destroyed
// unanswered need not call it).
class SessionFace {
public:
    virtual ~SessionFace() = default;
    virtual void ShowStatus(const std::string& text) = 0;
    // The error line; "" empties it.
    virtual void ShowError(const std::string& text) = 0;
    virtual void ShowInfoBox(const std::string& text, std::function<void()> closed) = 0;
    // The confirmation: `text` as the sequence asks it, `detail` names the port, its device
    // when that is not the port's name, and the change ("COM7 (/dev/ttyUSB0): update the
    // modem from R7.46.0 to R7.47.0?"), then any advice on the port.
    virtual void AskYesNo(const std::string& text, const std::string& detail,
                          std::function<void(bool yes)> answer) = 0;
    // A pre-given answer was used instead of asking (bench mode, --yes).
    virtual void Answered(const std::string& /*text*/, bool /*yes*/, const std::string& /*why*/) {}
    virtual void SetTerminalActive(bool /*active*/) {}
    virtual void EchoReceived(const std::string& /*bytes*/) {}
    virtual void ClearTerminal() {}
    virtual void UpdateCommandStates() {}
    // A file transfer started (the core's Protocol() runs it) and ended.
    virtual void TransferStarted(const std::string& /*path*/, std::int64_t /*size*/) {}
    virtual void TransferEnded(int /*code*/) {}
    // An error that escaped the sequence; the session ends after it.
    virtual void ShowUnhandledError(const std::string& text) = 0;
    // Something that went wrong beside the upgrade (the history record not written).
    virtual void ShowProblem(const std::string& text) = 0;
    // The port is about to be handed back: whatever of the face refers to it lets go now.
    virtual void ReleasePort() {}
    // The port is open; the upgrade starts next.
    virtual void PortOpened() {}
};

// The one line a session's result reads in: "upgraded: R7.46.0 before, R7.47.0 after,
// R7.47.0 wanted", then " - " and the error when there is one.
std::string ResultLine(const UpgradeResult& result, const std::string& release);

class SessionCore : public QObject, private SequencerFront {
    Q_OBJECT
public:
    struct Options {
        Clock* clock = &systemClock(); // the port's, the exchange's and the pauses' time base
        std::string settingsFile;      // COMn= lines; where the history lies beside
        std::string historyFile;       // the history; "" for the one beside settingsFile
        std::string appDir;            // the firmware files
        // The port's name in texts and the record ("COM7", a device path); "" for COMn.
        std::string portName;
        // Bench mode's slot of the device (bench/slots.h); "" outside bench mode.
        std::string slot;
        // The trace of an interrupted session on this device that this one takes up again
        // (session/interrupted.h); its record names it. "" for none.
        std::string interruptedSession;
        // Points the configured port at its device; empty: the settings file's COMn= lines.
        std::function<void(TScComPort&)> assignDevice;
        // Advice on the opened device, shown with the confirmation; asked off the core's
        // thread and never waited for past the confirmation. Empty: no advice.
        std::function<std::string(const std::string& device)> portAdvice;
        // A pre-given answer to the confirmation: Yes answers Yes until all three files were
        // sent (a confirmation asked after that is the verification finding the modem not
        // on the release, answered No); No answers No. Empty: the face asks.
        std::optional<bool> answer;
        // The port closes when the sequence finishes (batch, bench); otherwise it stays open
        // for the terminal until the core ends.
        bool closeWhenFinished = false;
        // Whether the device has gone away (its link removed, or pointing at nothing).
        // Asked from any thread when the session fails: the port's error of a device
        // unplugged under it becomes "Device removed", as if the unplug had been seen
        // first. Empty: never.
        std::function<bool()> deviceGone;
        // Told what goes wrong after the session has let go of its face (the record of an
        // early end not written, the port not closed). Empty: standard error only.
        std::shared_ptr<ProblemSink> problems;
        // Attaches the session's outputs to its stream (station/sessionoutputs.h). Required:
        // its trace and its record's writer are among them.
        SessionWiring outputs;
    };

    SessionCore(std::unique_ptr<ConnectionProfile> profile, Options options, SessionFace& face,
                QObject* parent = nullptr);
    // Ends the session as Abort does, without emitting ended().
    ~SessionCore() override;

    // Starts opening the port, off this thread; once it is open the face hears PortOpened
    // and the upgrade starts. Meanwhile the status reads "Connecting to COM7...", and an
    // Abort or a destruction ends the open at once (a remote port's connect is cancelled).
    // A port that cannot be opened ends the session "failed" with the port's message as its
    // error, recorded and traced, and the end program run; for a local device that does not
    // exist the error adds its path and the serial ports that do exist (discovery/portdiscovery.h:
    // sysfs and /dev are read on the open's thread). False only when the port could not even be set
    // up (the session has ended then); true once the open is under way.
    bool Start();
    // Ends the session at once (window closed, signal, batch abort): outcome "aborted" unless
    // the sequence had named one, with `why` ("Stopped by SIGINT") as its error. A session
    // stopped after the modem's flash was cleared says so in that error ("... - the modem's
    // flash was cleared: run the upgrade again"), on its status and error lines too. A file
    // cut off is recorded as "sent in part" with the bytes the modem took. Nothing happens
    // once the session has ended.
    void Abort(const std::string& why = {});
    // The device went away: the session ends at once with the error "Device removed",
    // recorded "failed". Nothing happens once the session has ended.
    void DeviceRemoved();

    // All three files are sent in an upgrade.
    static constexpr int kFilesOfAnUpgrade = 3;

    bool Started() const { return m_started; }
    bool Opened() const { return m_opened; }
    // The outcome is final (the sequence finished, or the session ended early).
    bool Ended() const { return m_ended; }
    // The port has been handed back (session/handback.h); nothing of the session runs.
    bool Released() const { return m_released; }
    // The sequence's state (16 when finished); 0 before the start.
    int State() const;
    // Between the technician's Yes and the outcome: ending now may leave the modem without
    // firmware.
    bool ModemAtStake() const;
    // Once ended: the outcome ("upgraded", ..., "aborted", "failed") and the error shown
    // ("" for none), with what the sequence learned. Empty before.
    const UpgradeResult& Result() const { return m_result; }
    // The history record of Result() as the session writes it; before the open ended (a
    // session cancelled while it connects), without the facts of the port (its device, its
    // adapter, the device type, the release).
    UpgradeRecord Record() const;
    int FilesSent() const { return m_filesSent; }

    const ConnectionProfile& Profile() const { return *m_profile; }
    const std::string& PortName() const { return m_portName; }
    // The port object while the session holds it (null while it opens on the open's thread,
    // and once handed back), and the transfer component (null once ended).
    TScComPort* Port() const { return m_port.get(); }
    TScProtocol* Protocol() const { return m_protocol.get(); }
    SequencerThread& Sequencer() const { return *m_sequencer; }
    // The file the running transfer sends ("" when none).
    const std::string& TransferPath() const { return m_transferPath; }
    // What the session shows of itself now.
    const SessionSnapshot& Snapshot() const { return m_snapshot; }

    // How often a running transfer's figures are published.
    static constexpr std::chrono::milliseconds kProgressInterval{250};

signals:
    // What the session shows of itself changed (see Snapshot()).
    void changed(const SessionSnapshot& snapshot);
    // The session has ended; Result() is final.
    void ended();

private:
    // The open's thread and the core meet here; `core` is cleared (under the lock) by End.
    struct Opening {
        std::mutex mutex;
        SessionCore* core = nullptr;
        std::unique_ptr<TScComPort> port; // the open's until `done`, then whoever takes it
        std::shared_ptr<OpenCanceller> canceller;
        bool done = false;
        bool opened = false;
        std::string error;
    };
    void OpenFinished();
    // The session reached its port, whether the port opened or not: its listeners are told
    // Started (its trace, its record and its end program begin there).
    void BeginRecord();
    // A note to the listeners, once they were told Started.
    void Trace(const std::string& line);
    // The session's facts so far into its trace, as the record it would leave.
    void TraceFacts();
    void OpenFailed(const std::string& error);
    void ProtocolFinish(int code);
    // The outcome is final: the last snapshot, then ended().
    void SessionEnded();
    // The one teardown; `failure` is the error of a session that fails here.
    void End(const std::optional<std::string>& failure);
    // Once the sequence has stopped: the result with its final outcome.
    UpgradeResult FinalResult(const std::optional<std::string>& failure) const;
    // A failure of a device that has gone away reads "Device removed".
    static UpgradeResult Unplugged(UpgradeResult result, const std::function<bool()>& deviceGone);
    // The confirmation's detail, with `advice` on the port below it.
    std::string ConfirmationDetail(const std::string& advice) const;
    // The advice on the port into the trace, a line each, the first time there is some.
    void TraceAdvice(const std::string& advice);
    // The snapshot changed: published on the next turn of the event loop.
    void Changed();
    void Publish();
    // A running transfer's figures, into the snapshot.
    void SampleProgress();

    // SequencerFront
    void ShowStatus(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ShowInfoBox(const std::string& text, std::function<void()> closed) override;
    void AskYesNo(const std::string& text, std::function<void(bool)> answer) override;
    void SetTerminalActive(bool active) override;
    void EchoReceived(const std::string& bytes) override;
    void ClearTerminal() override;
    void StartFileTransfer(const std::string& path, std::int64_t size,
                           const std::string& sha256) override;
    void UpdateCommandStates() override;
    void ShowUnhandledError(const std::string& text) override;
    void ShowHistoryProblem(const std::string& text) override;
    void SequenceFinished() override;
    void ResultChanged(const UpgradeResult& result) override;

    std::unique_ptr<ConnectionProfile> m_profile;
    Options m_options;
    SessionFace& m_face;
    std::string m_portName;
    std::string m_devicePath;           // the device opened, once it is open
    std::unique_ptr<TScComPort> m_port; // null while it opens and once handed back
    std::shared_ptr<Opening> m_opening;
    std::shared_ptr<SessionEvents> m_events;  // shared with every thread that tells it
    std::shared_ptr<RecordListener> m_record; // one of m_events's listeners
    bool m_recording = false;                 // the listeners were told Started
    std::unique_ptr<TScProtocol> m_protocol;
    std::unique_ptr<SequencerThread> m_sequencer;
    // The sequence's wait for this thread before it writes the record (see "The record").
    struct CatchUp;
    std::shared_ptr<CatchUp> m_catchUp;
    std::string m_transferPath;
    std::int64_t m_transferSize = 0;
    std::size_t m_transferIndex = 0; // of the file in m_known.files
    UpgradeResult m_known;           // the sequence's last copy of what it learned
    SessionSnapshot m_snapshot;
    RateMeter m_rate;
    QTimer m_progressTimer;
    QTimer m_publishTimer;
    // The advice on the port, filled in by its look-up, which may outlive the core.
    struct AdviceSlot {
        std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<AdviceSlot> m_advice = std::make_shared<AdviceSlot>();
    bool m_adviceTraced = false;
    std::string m_errorShown;   // the error line
    std::string m_stopReason;   // why Abort was called
    std::optional<std::int64_t> m_partSent; // bytes of a file cut off by the end
    UpgradeResult m_result;
    int m_filesSent = 0;
    bool m_started = false;
    bool m_opened = false;
    bool m_ended = false;
    bool m_released = false;
    bool m_deviceGone = false;
};
