#pragma once
// HandBackDevice: the last part of every session's teardown, done off the session's thread.
//
// Principles of operation. Every way a session ends early (its window closed, the program
// closed, a signal, a batch abort) takes one path. On the session's own thread, at once:
// the sequence stops, a running transfer is cancelled (the cancel sequence is queued to the
// port) and everything that refers to the port lets go of it. Then the port is handed to
// HandBackDevice, which on a thread of its own lets the cancel sequence leave, returns a
// device that is (or may be) in COM-direct to its own mode (upgrade/devicereturn.h: when
// the modem's receiver may still be listening, the rest of any block it holds open and
// the cancel again, so the receiver has given up before the lone 0x1A), closes the port,
// and last runs the session's `after` (its history record, fsync'd there), also when the
// close failed. The session's thread never waits for any of it, and every device is handed
// back at the same time as the others, so a stop takes as long with sixteen devices as with
// one: at most kLongestHandBack each, and kLongestRecordWrite more for its record.
//
// The program's exit (FinishBackgroundWork, after the event loop) waits for what the
// sessions started, in two parts: first for all of it, at most as long as a hand-back with
// its record may take (kHandBackExitLimit, which only a port whose close hangs in the driver,
// or a history whose disk does not answer, can reach); an end program has that long to end
// on its own. Then the end programs still running are stopped - SIGTERM to their process
// group, SIGKILL after kEndProgramGrace - each telling its session's trace so, and the exit
// waits for them (kEndProgramExitLimit). Whatever has not ended by then (kProgramExitLimit in
// all) is named on standard error: a record among it may not be written.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "history/upgradehistory.h"
#include "session/endprogram.h"
#include "upgrade/devicereturn.h"

class TScComPort;

// The longest a hand-back takes: the cancel leaving, the device's return (upgrade/
// devicereturn.h: two runs of bytes and two quiet waits with a receiver), the 0x1A leaving;
// the close and the record beside that are quick.
inline constexpr std::chrono::milliseconds kLongestHandBack =
    kDrainLimit + kLongestDeviceReturn + kDrainLimit;
// The longest a record's write takes: the wait for another program's lock on the history,
// then one line written and synced (well under two seconds even on a slow network folder).
// When the sequence's write found the history locked, the hand-back tries once more
// (session/upgraderecorder.h); the exit does not wait a second lock wait for that try: the
// record already stands due in the trace, and the next start writes it.
inline constexpr std::chrono::milliseconds kLongestRecordWrite =
    kHistoryLockWait + std::chrono::seconds(2);
// The exit's first part: every hand-back with its record (the record of a session stopped
// while its sequence had it written is that write, already under way).
inline constexpr std::chrono::milliseconds kHandBackExitLimit =
    kLongestHandBack + kLongestRecordWrite;
// The exit's second part: the end programs stopped, and their end seen (a run looks at its
// program every 50 ms).
inline constexpr std::chrono::milliseconds kEndProgramExitLimit =
    kEndProgramGrace + std::chrono::seconds(1);
// The longest the program's exit waits for what its sessions started.
inline constexpr std::chrono::milliseconds kProgramExitLimit =
    kHandBackExitLimit + kEndProgramExitLimit;

struct HandBackJob {
    std::unique_ptr<TScComPort> port; // open or not; nothing else may refer to it any more
    bool returnDevice = false;        // the device is (or may be) in COM-direct: send 0x1A
    bool receiverMayListen = false;   // the modem's receiver may wait for a file (AT+WDWL sent)
    // Runs last, on the hand-back's thread; returns "" or a problem to report.
    std::function<std::string()> after;
    // Told every problem (closing the port, the record), on the hand-back's thread.
    std::function<void(const std::string&)> problem;
    // The port's name, for the exit's word on a hand-back that has not ended.
    std::string name;
};

// Starts the hand-back; returns at once.
void HandBackDevice(HandBackJob job);

// Runs `work` on a thread of its own that nothing waits for but the program's exit (as a
// hand-back): for look-ups a session must not wait for, a record's write, end programs.
// `unfinished`, if given, is what the exit says on standard error when the work has not
// ended by then.
void RunInBackground(std::function<void()> work);
void RunInBackground(const std::string& unfinished, std::function<void()> work);

// Waits until every piece of background work has ended, at most `limit`; true when none is
// left.
bool WaitForHandBacks(std::chrono::milliseconds limit);

// At the program's exit, once no session runs any more: waits for the hand-backs, the
// records and the end programs, stops the end programs still running, waits for them (see
// above), and names on `err` what has not ended. True when everything ended.
bool FinishBackgroundWork(std::FILE* err = stderr);
