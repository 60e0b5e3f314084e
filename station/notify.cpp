#include "station/notify.h"

#include <cstdlib>
#include <systemd/sd-daemon.h>

ServiceNotifier::ServiceNotifier(QObject* parent) : QObject(parent), m_watchdog(this) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    m_active = socket && *socket;
    m_watchdog.setTimerType(Qt::CoarseTimer);
    connect(&m_watchdog, &QTimer::timeout, this, [this] { Ping(); });
}

bool ServiceNotifier::Send(const std::string& assignment) {
    if (!m_active)
        return false;
    // The environment stays as it is (0): the end program and any child keep seeing it.
    return sd_notify(0, assignment.c_str()) > 0;
}

bool ServiceNotifier::Ready() {
    return Send("READY=1");
}

bool ServiceNotifier::Status(const std::string& text) {
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r' || c == '\0')
            c = ' ';
    return Send("STATUS=" + line);
}

bool ServiceNotifier::Stopping() {
    return Send("STOPPING=1");
}

bool ServiceNotifier::Ping() {
    return Send("WATCHDOG=1");
}

std::chrono::microseconds ServiceNotifier::WatchdogInterval() const {
    std::uint64_t usec = 0;
    // Checks WATCHDOG_PID against our own process as well.
    if (sd_watchdog_enabled(0, &usec) <= 0)
        return std::chrono::microseconds{0};
    return std::chrono::microseconds{usec / 2};
}

void ServiceNotifier::StartWatchdog() {
    const auto interval = WatchdogInterval();
    if (!m_active || interval.count() == 0)
        return;
    m_watchdog.start(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(interval),
                              std::chrono::milliseconds{1}));
}

void ServiceNotifier::StopWatchdog() {
    m_watchdog.stop();
}

std::string CountsStatus(int running, int upgraded, int failed) {
    return std::to_string(running) + " running, " + std::to_string(upgraded) + " upgraded, " +
           std::to_string(failed) + " failed";
}
