#pragma once
// UpgradeSequencer: the state machine that brings the NVX-310's modem to the wanted firmware
// release, one state per tick of its state timer.
//
// Principles of operation. The sequencer owns no widget, no thread and no timer: its host
// (SequencerThread, upgrade/sequencerthread.h) runs it on the session's sequencer thread,
// where every call below is made, and carries what it asks of the session (texts, boxes,
// the terminal, a file to send) to the session's own thread. StateTimerTimer blocks the
// sequencer thread while an exchange waits for the device (CommandExchange), during the
// 1000 ms pause of state 14 and the 6000 ms pause of state 15 (both taken on the given
// Clock), and while the host waits for an answer to a box. The tick switches the timer off
// first and on again only at its end, so ticks never overlap.
//
// A file state (7, 9, 11) ends its tick with the timer off after handing the host one file
// to send; the transfer runs on the session's thread and the port's, and its end comes back
// through ScProtocolProtocolFinish (or TransferNotStarted).
//
// Every path ends in state 15, which gives the terminal back, returns the device to its own
// mode with one 0x1A byte, and finishes (State 16, timer off). A session stopped before
// that reads DeviceInComDirect to know whether the device still waits for its 0x1A, and
// ReceiverMayListen whether the modem's receiver may take that byte for file data.
//
// A mode switch without an answer may meet a device left in COM-direct by an upgrade that
// was cut off (a crash, a power cut, a pulled cable): its modem in command mode, or its
// receiver in the middle of a file. After the first unanswered switch, state 1 asks "AT"
// once: a modem that answers OK gets the lone 0x1A after a quiet line; anything else gets
// the receiver-safe return of a hand-back (upgrade/devicereturn.h). Then the two remaining
// switches follow, so a device that never answers still hears three. A device that answers
// the first switch hears nothing more.
//
// After a reset's OK (states 8, 10, 12) the modem restarts and hears nothing for a while.
// The next state's command waits for it: "AT" is sent, one at a time, each waiting
// kProbeWait (longer on a line whose round trip is longer, CommandExchange::ProbeWindow),
// until one is answered or the modem announces itself with a line of its own. The whole
// wait, the last probe's included, ends by kRestartLimit (and one 10 ms poll step); a
// modem that never comes back fails that state as its own exchange would have. Every
// command's answer is told apart from late answers to earlier ones (upgrade/exchange.h).
//
// The last state returns the device the receiver-safe way when the modem's receiver may
// still be listening (a file that failed), and counts it as returned only then.
//
// Errors. An exception raised while sending to the port (a port that has gone away) is not
// caught: it leaves StateTimerTimer with the timer off and State unchanged, so the sequence
// stays stopped; the host reports it as an error of the session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/generations.h"
#include "serial/clock.h"
#include "upgrade/exchange.h"

class ConnectionProfile;
class TScComPort;

// One of the three firmware files, as the upgrade found and sent it.
struct FileOutcome {
    std::string name;
    std::int64_t size = 0;
    std::string sha256;              // of the bytes checked, then of the bytes sent
    std::string result = "not sent"; // "sent", "sent in part", "failed" or "not sent"
    double seconds = 0;              // time its transfer took
    std::int64_t sentBytes = 0;      // of a file sent in part: how much the modem took
};

// What the sequence learned of the modem and how it ended, for the session's record.
struct UpgradeResult {
    std::string
        outcome; // "upgraded", "up to date", "declined", "unverified", "failed"; "" while running
    std::string error; // the text shown on the error line or in the box; "" for none
    std::optional<std::string> versionBefore, versionAfter, hardware;
    std::optional<std::string> modemSerial; // the modem's serial number (IMEI), from AT+CGSN
    std::optional<bool> pluginBefore, pluginAfter;
    std::vector<FileOutcome> files; // the three, in the order they are sent
    // Set once the files passed their check: the fingerprint of the trusted key that signed
    // the release's SHA256SUMS, or "" when no keys are set (the release was not signed).
    std::optional<std::string> signedBy;
};

// What the sequencer needs of its session. Every call is made on the sequencer's thread from
// inside StateTimerTimer, StartUpgrade, GotoFinalState, ScProtocolProtocolFinish or
// TransferNotStarted.
class SequencerHost {
public:
    virtual ~SequencerHost() = default;
    // Status line; repainted at once (the thread blocks right after).
    virtual void ShowStatus(const std::string& text) = 0;
    // Error line in red; an empty text empties it.
    virtual void ShowError(const std::string& text) = 0;
    // Modal information box with an OK button.
    virtual void ShowInfoBox(const std::string& text) = 0;
    // Modal confirmation with Yes and No; true only for Yes (closing the box is No).
    virtual bool AskYesNo(const std::string& text) = 0;
    // Terminal view attached to the port (true) or left alone while the sequencer reads it.
    virtual void SetTerminalActive(bool active) = 0;
    // One received byte: written into the terminal view, which is repainted at once.
    virtual void EchoReceivedByte(std::uint8_t byte) = 0;
    // Clears the terminal view and puts its cursor at row 1, column 1.
    virtual void ClearTerminal() = 0;
    virtual void SetStateTimerEnabled(bool enabled) = 0;
    // Sends exactly the file at `path`, which the sequence checked: the transfer component's
    // file mask is set to it with no wildcard expansion, then StartTransmit. `size` and
    // `sha256` are what the check found; a file that no longer has them must fail its transfer.
    virtual void StartFileTransfer(const std::string& path, std::int64_t size,
                                   const std::string& sha256) = 0;
    // The main window's rule for which menu commands are enabled.
    virtual void UpdateCommandStates() = 0;
    // The outcome of the upgrade is known (the sequence is about to return the device to its
    // own mode). Called once per outcome; the sequence goes on when this returns.
    virtual void OutcomeKnown(const UpgradeResult& /*result*/) {}
    // What the sequence learned grew (a version, the checked files): a copy to show.
    virtual void ResultChanged(const UpgradeResult& /*result*/) {}
};

class UpgradeSequencer {
public:
    static constexpr int kFirstState = 1;
    static constexpr int kFinalState = 15; // returns the device to its own mode
    static constexpr int kFinished = 16;
    static constexpr std::chrono::milliseconds kReplyTimeout{8000};
    static constexpr std::chrono::milliseconds kStackPause{1000};  // state 14
    static constexpr std::chrono::milliseconds kReturnPause{6000}; // state 15
    // After a reset the modem is asked "AT" until it answers: each probe waits this long
    // (a modem that heard it answers within milliseconds; a line with a longer round trip
    // stretches it, see CommandExchange::ProbeWindow), and the whole wait is no longer than
    // the next command's own exchange would have waited.
    static constexpr std::chrono::milliseconds kProbeWait{100};
    static constexpr std::chrono::milliseconds kRestartLimit =
        CommandExchange::kAttempts * kReplyTimeout;
    // How long the mode switch's "AT" question waits for a modem in command mode.
    static constexpr std::chrono::milliseconds kQuestionWait{1000};

    static constexpr std::string_view kDownloaderFile = "dwl.dwl";
    static constexpr std::string_view kPluginFile = "ads_WIPSoft_256KB.wpb.dwl";

    // profile: source of the wanted release ("FWV"), owned by the session window.
    // appDir: the directory of the three firmware files; a final '/' is added if missing.
    // port, clock, host and profile must outlive the sequencer.
    UpgradeSequencer(SequencerHost& host, TScComPort& port, Clock& clock,
                     const ConnectionProfile& profile, std::string appDir);

    // The device's generation (GenerationOf the profile) chooses the mode switch that
    // state 1 sends; the default one until it is set.
    void SetGeneration(const DeviceGeneration& generation) { m_generation = generation; }
    // The largest file the transfer engine takes; larger files fail the file check.
    void SetMaxFileSize(std::int64_t bytes) { m_maxFileSize = bytes; }
    // How long each "AT" after a reset waits for its answer (kProbeWait unless set): a test
    // whose clock runs faster than its peer gives the peer the time it needs.
    void SetProbeWait(std::chrono::milliseconds wait) { m_probeWait = wait; }
    // Told every command the sequence sends and what came back (a session's trace).
    void SetExchangeTrace(CommandExchange::TraceFunction trace) {
        m_exchange.SetTrace(std::move(trace));
    }
    // Told what came back that was no command's answer (a late answer to an earlier one).
    void SetStrayTrace(CommandExchange::StrayFunction stray) {
        m_exchange.SetStrayTrace(std::move(stray));
    }
    // The line's round trip as the exchanges measured it so far.
    std::chrono::milliseconds RoundTrip() const { return m_exchange.RoundTrip(); }

    // Empties the error line, detaches the terminal view, clears the flags, State 1, timer on.
    void StartUpgrade();
    // State 15 with the timer on: the next tick returns the device to its own mode.
    void GotoFinalState();
    // The state timer's tick: runs the current state once.
    void StateTimerTimer();
    // End of the transfer of a file state: 0 goes on with the next state, anything else
    // shows the transfer engine's message on the error line (no box) and ends the sequence.
    // sentSha256: the hash of the bytes the transfer read and sent ("" when it did not end).
    // The error line then reads the file state's own failure text with the engine's message
    // in brackets: "ERROR: Updating firmware failed! (Cancel requested)".
    void ScProtocolProtocolFinish(int ErrorCode, const std::string& sentSha256 = {});
    // The transfer of the current file state could not be started (`reason`): as a failed
    // transfer.
    void TransferNotStarted(const std::string& reason);

    int State() const { return m_state; }
    bool VersionAnswered() const { return m_versionAnswered; }
    bool PluginPresent() const { return m_pluginPresent; }
    const std::string& FirmwareFile() const { return m_firmwareFile; }
    const std::string& AppDir() const { return m_appDir; }
    // Between the technician's Yes and the outcome: the modem may be half cleared or written.
    bool ModemAtStake() const { return m_atStake; }
    // The technician answered Yes: the modem is at stake from this moment. Any thread (the
    // session's marks it as the answer is given, so a close right after it asks first).
    void MarkAtStake() { m_atStake = true; }
    // The mode switch went out and the 0x1A that ends COM-direct has not: a session that
    // stops now owes the device that byte. Any thread.
    bool DeviceInComDirect() const { return m_comDirect; }
    // AT+WDWL went out and the file's transfer has not ended well: the modem's receiver may
    // be waiting for a file, or in the middle of one. Any thread.
    bool ReceiverMayListen() const { return m_receiverMayListen; }
    // AT+WOPEN=3 went out and no outcome has confirmed a new firmware since: the modem may
    // be without firmware until an upgrade completes. Any thread.
    bool FlashCleared() const { return m_flashCleared; }
    // What is known so far; read it on the sequencer's thread, or once that has stopped.
    const UpgradeResult& Result() const { return m_result; }

private:
    // Where a state goes when it ends. StateTimerTimer alone carries it out, so every state
    // names its successor and none can leave the sequence without a next step.
    struct Step {
        enum class Kind {
            Advance,  // the next state in the table
            GoTo,     // the state given (the loops back to state 2 go to 2)
            Error,    // error line, box, then state 15
            Final,    // state 15 without an error (congratulated, or declined)
            HandOver, // a file transfer runs; its finish continues the sequence
            Finished, // state 16: the sequence is over
        };
        Kind kind;
        int state = 0;
        std::string text;
        static Step Advance() { return {Kind::Advance, 0, {}}; }
        static Step GoTo(int next) { return {Kind::GoTo, next, {}}; }
        static Step Error(std::string message) { return {Kind::Error, 0, std::move(message)}; }
        static Step Final() { return {Kind::Final, 0, {}}; }
        static Step HandOver() { return {Kind::HandOver, 0, {}}; }
        static Step Finished() { return {Kind::Finished, 0, {}}; }
    };

    void Apply(const Step& step);
    Step RunState(int state);
    Step ModeSwitchState();
    Step PluginQueryState();
    Step VersionState();
    Step VersionCheck(const std::string& reply);
    Step CheckFiles();
    Step SimpleState(std::string_view status, std::string_view command, std::string_view failure);
    Step FlashState(std::string_view status, std::string_view command, std::string_view failure);
    Step FileState(std::string_view status, std::size_t file, std::string_view failure);
    Step ResetState(int next);
    Step StackState();
    Step ReturnState();

    bool RunExchange(std::string_view command, std::string& reply, std::string_view expected,
                     int attempts = CommandExchange::kAttempts);
    // After a reset: waits until the modem answers again. True at once when no reset is
    // pending; false when the modem did not come back within kRestartLimit.
    bool ModemBack();
    // After an unanswered mode switch: whether a modem in command mode answers "AT".
    bool ModemAnswersAt();
    // Asks the modem for its serial number (AT+CGSN) into the result; one exchange.
    void QueryModemSerial();
    // The outcome is known: recorded, and the host told, before the device is returned.
    void SetOutcome(std::string outcome, std::string error);
    // The transfer of the current file failed with the engine's text `detail`.
    void FailTransfer(const std::string& detail);

    SequencerHost& m_host;
    TScComPort& m_port;
    Clock& m_clock;
    const ConnectionProfile& m_profile;
    CommandExchange m_exchange;
    std::string m_appDir;
    std::string m_firmwareFile;
    std::int64_t m_maxFileSize = 0x7FFFFFFF;
    // Read from the window's thread while the sequence runs on its own.
    std::atomic<int> m_state{0};
    std::atomic<bool> m_atStake{false};
    std::atomic<bool> m_comDirect{false};
    std::atomic<bool> m_receiverMayListen{false};
    std::atomic<bool> m_flashCleared{false};
    bool m_versionAnswered = false;
    bool m_pluginPresent = false;
    DeviceGeneration m_generation = DefaultGeneration();
    bool m_verifying = false; // the queries after state 14: did the upgrade take?
    bool m_versionQueried = false;
    std::chrono::milliseconds m_probeWait = kProbeWait;
    bool m_restarting = false;    // a reset was answered; the modem has not been heard since
    bool m_serialRefused = false; // the modem answered AT+CGSN with ERROR: not asked again
    std::size_t m_sending = 0;    // index into m_result.files of the file being sent
    std::string m_sendingFailure; // the failure text of the file state that sends it
    std::chrono::milliseconds m_sendStart{0};
    UpgradeResult m_result;
};
