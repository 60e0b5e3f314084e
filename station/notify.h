#pragma once
// ServiceNotifier: tells the service manager how the station is doing, by the manager's own
// protocol (sd_notify): READY=1 once the bench is watching, STATUS= with its counts, STOPPING=1
// on the way out, and WATCHDOG=1 pings while the event loop runs.
//
// Principles of operation. Everything happens on the thread that owns the notifier, which is
// the thread of the event loop the station runs on: the pings come from a timer of that loop,
// so a loop that freezes stops pinging and the manager restarts the service after WatchdogSec=.
// A ping never comes from a thread of its own, which would keep a frozen program alive.
// Each message is one small datagram to the manager's socket (NOTIFY_SOCKET), sent by
// libsystemd on this thread: a send waits only while the manager's queue for that socket is
// full, which the manager empties as it runs. The messages are few (a status per session's
// start and end, a ping every WatchdogSec/2); the journal's many entries go through a queue of
// their own (station/stationoutputs.h) and never wait here. Without NOTIFY_SOCKET
// (a bench run from a terminal) every call does nothing and costs nothing.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <string>

class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    // Looks at the environment once: a program is started under a manager or it is not.
    explicit ServiceNotifier(QObject* parent = nullptr);

    // True when a service manager listens (NOTIFY_SOCKET is set).
    bool Active() const { return m_active; }

    // Each is true when the manager's socket took the message; false without a manager.
    bool Ready();
    // One line: a line break in `text` would end the assignment, so it becomes a space.
    bool Status(const std::string& text);
    bool Stopping();
    bool Ping();

    // How often the manager wants a ping: half of WATCHDOG_USEC, as the manager's
    // documentation advises, so one late ping does not cost a restart. Zero when the manager
    // asked for no watchdog, or asked it of another process (WATCHDOG_PID).
    std::chrono::microseconds WatchdogInterval() const;

    // Starts the pings at WatchdogInterval() on this object's thread; nothing when it is zero.
    void StartWatchdog();
    void StopWatchdog();
    bool WatchdogRunning() const { return m_watchdog.isActive(); }

private:
    bool Send(const std::string& assignment);

    bool m_active = false;
    QTimer m_watchdog;
};

// The status line of a station's counts: "3 running, 41 upgraded, 2 failed".
std::string CountsStatus(int running, int upgraded, int failed);
