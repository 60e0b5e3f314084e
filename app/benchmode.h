#pragma once
// BenchMode: the desktop's bench - every device that appears in the watched folder gets its
// upgrade session, with no dialog and no question of its own, in a session window of the
// main frame (minimised) and a row of the bench view.
//
// The frame has asked the bench's one question before a bench is made. Start checks the
// firmware once (a bad package stops the bench before any device is touched) and starts a
// BenchWatch on the folder. Each device the watch starts gets a TChildFrm opened on the
// device's link, answered Yes beforehand, whose port is handed back as soon as its sequence
// finishes: the device is free for the next plug-in while the window keeps its result line
// and the row its outcome. A session's end is reported back to the watch, so the device is
// not started again while it stays plugged in; an unplug under a running session ends it at
// once ("Device removed"). Stop starts nothing new; running sessions finish, and the bench
// keeps listening for their unplugs until the last has ended. A folder that can no longer be
// watched (bench/benchwatch.h) stops the bench as Stop does, without a box: the bench view
// says why, and bench mode may be started again.
//
// With the frame's station outputs (station/stationoutputs.h: --log journal, --metrics) the
// bench's start and stop, each device that appears or goes and a folder it can no longer watch
// are journal entries, as its sessions' starts, states and ends are.
//
// The line's guard (bench/lineguard.h) is on when the settings file has STOPAFTER=K (K > 0):
// K sessions in a row that failed stop the line - running sessions finish, every device that
// comes waits - and a slot that failed K times in a row while others succeeded is held alone.
// The bench view says so above its summary, with the devices waiting, and its "Resume line"
// button (ResumeLine) lets the line go again: the devices waiting start in the order they
// came. The outputs hear the stop, the hold and the resume (station/sessionoutputs.h).
//
// Everything runs on the user-interface thread; the sessions run as every session window
// does (session/sessioncore.h).

#include <QObject>
#include <QPointer>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/benchview.h"
#include "bench/lineguard.h"
#include "bench/slots.h"
#include "session/sessionsnapshot.h"
#include "setup/benchdlg.h"
#include "station/journal.h"

class BenchWatch;
class Clock;
class ConnectionProfile;
class QMdiSubWindow;
class TChildFrm;
class TMainFrm;

class BenchMode : public QObject {
    Q_OBJECT
public:
    // A child of `frame`, which outlives it.
    BenchMode(TMainFrm& frame, BenchSettings settings, Clock& clock);
    BenchMode(TMainFrm& frame, BenchSettings settings);
    ~BenchMode() override;

    // Checks the firmware and starts watching. False with the reason in `error` (nothing
    // was started then).
    bool Start(std::string* error);
    // No new sessions; running ones finish.
    void Stop();
    bool Stopped() const { return m_stopped; }

    // The frame's bench starter and stopper: a bench of the frame's files, an error in a box.
    static bool StartOn(TMainFrm& frame, const BenchSettings& settings);
    static void StopOn(TMainFrm& frame);
    // The bench of `frame` that still starts sessions, or null.
    static BenchMode* RunningOn(TMainFrm& frame);

    const BenchSettings& Settings() const { return m_settings; }
    BenchWatch& Watch() const { return *m_watch; }
    // The firmware folder the sessions send from.
    const std::string& FirmwareDir() const { return m_firmwareDir; }
    // The session windows of running sessions (by device path).
    std::vector<QMdiSubWindow*> RunningWindows() const;
    // How many sessions the bench started.
    int Started() const { return m_started; }
    // "Name slot..." on the row `key`: asks the technician and keeps the name in the settings
    // file, for this bench and every later one.
    void NameSlot(BenchKey key);
    // The technician resumes the line the guard stopped (the view's button).
    void ResumeLine();
    const LineGuard& Guard() const { return m_guard; }
    bool HasRow(BenchKey key) const { return !PathOfRow(key).empty(); }

signals:
    // A session started on `path` (its window exists) / ended.
    void sessionStarted(const QString& path);
    void sessionEnded(const QString& path);

private:
    struct Session {
        QPointer<QMdiSubWindow> window;
        QMdiSubWindow* key = nullptr; // the window, also while it is being destroyed
        TChildFrm* form = nullptr;    // inside window, gone with it
        SessionSnapshot last;
        bool ended = false;
    };
    // A session's profile: the settings file's, on the modem's line, with the bench's choices.
    std::unique_ptr<ConnectionProfile> Profile() const;
    void StartSession(const std::string& path);
    // Whether the device present at the start is in the slot of an interrupted session (the
    // main window's list); its first session then takes that one up.
    bool Resume(const std::string& path);
    // The settings file's slot names, as they stand now.
    SlotNames Slots() const;
    std::string PathOfRow(BenchKey key) const;
    void Unplugged(const std::string& path);
    void WatchLost(const std::string& reason);
    // The bench's own event on the device at `path` to the station's journal, if any.
    void Journal(JournalEvent event, const std::string& path);
    // The session on `path` (with window key `key`) ended; `snapshot` is its last.
    void SessionEnded(const std::string& path, QMdiSubWindow* key);
    void MaybeRetire();
    // The guard hears a session's end.
    void GuardEnd(const std::string& path, const SessionSnapshot& last);
    // The view's line on what the guard holds and who waits.
    void ShowHeld();

    TMainFrm& m_frame;
    BenchSettings m_settings;
    std::string m_firmwareDir;
    std::unique_ptr<BenchWatch> m_watch;
    std::map<std::string, Session> m_running; // by device path
    std::map<std::string, std::string> m_resumed; // path -> the interrupted session's trace
    std::map<std::string, BenchKey> m_slotRows; // the bench view's row of each slot (link)
    int m_started = 0;
    bool m_stopped = false;
    LineGuard m_guard;
    std::vector<std::string> m_waiting; // devices held, in the order they came
};
