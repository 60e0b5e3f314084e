#pragma once
// BenchWatch: bench mode's eyes - a DeviceWatcher on the folder of device links feeding a
// BenchPlan, with the timer that retries a device not yet openable. What starts a session
// and what ends one on unplug are the plan's hooks, given by whoever runs the sessions; it
// reports each session's end back through SessionEnded.
//
// Principles of operation. Everything runs on the thread that owns the object (the
// user-interface thread, or batch mode's main thread): the watcher's inotify descriptor and
// the retry timer are both served by that thread's event loop, and the hooks are called
// from it. Nothing here blocks: the open check asks the file system's permissions, the
// sessions run on threads of their own.
//
// A watcher gone blind (bench/devicewatcher.h) starts nothing more of its own accord: the
// plan hears of no device again. watchFailed tells whoever runs the bench, who stops it.

#include <QObject>
#include <QTimer>
#include <memory>
#include <string>

#include "bench/benchplan.h"
#include "bench/devicewatcher.h"

class Clock;

class BenchWatch : public QObject {
    Q_OBJECT
public:
    // hooks.canOpen may be left empty: then DeviceReadyToOpen decides. `clock` times the
    // retries (tests pass their own).
    BenchWatch(std::string folder, BenchPlan::Hooks hooks, Clock& clock, QObject* parent = nullptr);
    BenchWatch(std::string folder, BenchPlan::Hooks hooks, QObject* parent = nullptr);
    ~BenchWatch() override;

    // Lists the devices present and starts watching; they are started too when
    // `includePresent`. False with the reason in `error` when the folder cannot be watched.
    bool Start(bool includePresent, std::string* error = nullptr);
    // The session on `path` ended.
    void SessionEnded(const std::string& path);
    // The session on `path` ended without reaching its device: started again later
    // (BenchPlan::StartAgainLater).
    void StartAgainLater(const std::string& path);
    // The line held, one device held, and both released (BenchPlan).
    void Hold();
    void HoldDevice(const std::string& path);
    void Release();
    // No new sessions; running ones finish. The folder stays watched, so unplugs still
    // reach the running sessions.
    void Stop();

    const BenchPlan& Plan() const { return m_plan; }
    DeviceWatcher& Watcher() { return m_watcher; }
    // The devices present when the bench started.
    const std::vector<std::string>& PresentAtStart() const { return m_presentAtStart; }

signals:
    // A device came or went (whether or not a session starts on it).
    void deviceAppeared(const QString& path);
    void deviceRemoved(const QString& path);
    // The folder can no longer be watched (the watcher's reason); no device will come or go.
    void watchFailed(const QString& reason);

private:
    // Sets the retry timer to the plan's next check.
    void Schedule();

    Clock& m_clock;
    DeviceWatcher m_watcher;
    BenchPlan m_plan;
    QTimer m_retry;
    std::vector<std::string> m_presentAtStart;
};
