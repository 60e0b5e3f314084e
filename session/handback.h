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
// one: at most kLongestHandBack each.
// The program waits for every hand-back before it exits (WaitForHandBacks with
// kHandBackExitLimit, which only a port whose close hangs in the driver can reach).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "upgrade/devicereturn.h"

class TScComPort;

// The longest a hand-back takes: the cancel leaving, the device's return (upgrade/
// devicereturn.h: two runs of bytes and two quiet waits with a receiver), the 0x1A leaving;
// the close and the record beside that are quick.
inline constexpr std::chrono::milliseconds kLongestHandBack =
    kDrainLimit + kLongestDeviceReturn + kDrainLimit;
// How long the program waits for hand-backs before it exits.
inline constexpr std::chrono::milliseconds kHandBackExitLimit =
    kLongestHandBack + std::chrono::seconds(5);

struct HandBackJob {
    std::unique_ptr<TScComPort> port; // open or not; nothing else may refer to it any more
    bool returnDevice = false;        // the device is (or may be) in COM-direct: send 0x1A
    bool receiverMayListen = false;   // the modem's receiver may wait for a file (AT+WDWL sent)
    // Runs last, on the hand-back's thread; returns "" or a problem to report.
    std::function<std::string()> after;
    // Told every problem (closing the port, the record), on the hand-back's thread.
    std::function<void(const std::string&)> problem;
};

// Starts the hand-back; returns at once.
void HandBackDevice(HandBackJob job);

// Runs `work` on a thread of its own that nothing waits for but the program's exit (as a
// hand-back): for look-ups a session must not wait for.
void RunInBackground(std::function<void()> work);

// Waits until every hand-back has ended, at most `limit`; true when none is left.
bool WaitForHandBacks(std::chrono::milliseconds limit);
