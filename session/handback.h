#pragma once
// HandBackDevice: the last part of every session's teardown, done off the session's thread.
//
// Principles of operation. Every way a session ends early (its window closed, the program
// closed, a signal, a batch abort) takes one path. On the session's own thread, at once:
// the sequence stops, a running transfer is cancelled (the cancel sequence is queued to the
// port) and everything that refers to the port lets go of it. Then the port is handed to
// HandBackDevice, which on a thread of its own lets the cancel sequence leave, waits until the
// line has been quiet for kHandBackQuiet (the modem's receiver gave up and nothing is in
// flight; at most 2 s however much the device talks), sends the lone
// 0x1A that returns a device in COM-direct to its own mode, closes the port, and last runs
// the session's `after` (its history record, fsync'd there). The session's thread never
// waits for any of it, and every device is handed back at the same time as the others.
// The program waits for hand-backs still running before it exits (WaitForHandBacks),
// bounded, so quitting with eight uploads ends in little more than kHandBackQuiet.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class TScComPort;

inline constexpr std::chrono::milliseconds kHandBackQuiet{1000};

struct HandBackJob {
    std::unique_ptr<TScComPort> port; // open or not; nothing else may refer to it any more
    bool returnDevice = false;        // the device is (or may be) in COM-direct: send 0x1A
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
