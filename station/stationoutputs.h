#pragma once
// StationOutputs: what a station tells beyond its sessions' traces and records - the system
// journal's entries (station/journal.h) and the dashboard's figures (station/metrics.h) - for
// every session of one run (a batch run, a bench, the desktop program), and the bench's own
// events in the journal.
//
// Each session gets a listener of its own for each (session/sessionevents.h), attached where
// every output of a session is (station/sessionoutputs.h): JournalListener makes its start,
// its state changes and its end journal entries with the session's fields; FiguresListener
// counts its start and end in the figures, which are written out after each.
//
// Principles of operation. The outputs are made and told on the thread of the run's event loop,
// which is every session's own thread: a session's Started and Ended reach the figures there,
// so StationMetrics is used from that one thread and locks nothing. A session's State comes on
// its sequencer's thread and only writes a journal entry, which any thread may (one datagram,
// journal.h), handed to one piece of background work that sends the entries in order, so no
// thread waits for a journal that is slow to read them. The figures' file is written off
// that thread, by one piece of background work at a time (session/handback.h: RunInBackground) that always writes the latest figures: the
// loop's thread hands over the text and never waits for the disk. A journal or a file that
// cannot be written costs the station nothing else: the problem is told once (per reason) to
// the run's ProblemSink.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "session/sessionevents.h"
#include "station/journal.h"
#include "station/metrics.h"

class ProblemSink;
class QTimer;

struct StationSettings {
    bool journal = false;    // --log journal, or standard error is the journal
    std::string metricsFile; // --metrics FILE, or the settings file's METRICS=; "" for none
    std::string station;     // the settings file's STATION=: a label of every figure
    // The figures are written again at least this often, sessions or not, so a dashboard
    // sees an idle station's devices per hour fall and its file stay fresh.
    std::chrono::milliseconds figuresRefresh{60000};
};

// What the command line asks (--log journal: `logJournal`, --metrics: `metricsFile`) with what
// the settings file at `settingsFile` adds: METRICS= (a relative path taken from the settings
// file's folder) when --metrics is not given, STATION=, and the journal when standard error
// already goes there (a service).
StationSettings StationSettingsOf(bool logJournal, const std::string& metricsFile,
                                  const std::string& settingsFile);

class StationOutputs : public std::enable_shared_from_this<StationOutputs> {
public:
    // `sink`: where the journal's entries go (the system journal when null).
    static std::shared_ptr<StationOutputs> Make(StationSettings settings,
                                                std::shared_ptr<ProblemSink> problems,
                                                std::unique_ptr<JournalSink> sink = nullptr);

    const StationSettings& Settings() const { return m_settings; }
    // One more session's journal entries; null without the journal.
    std::shared_ptr<SessionListener> JournalListener();
    // One more session's share of the figures; null without a figures' file.
    std::shared_ptr<SessionListener> FiguresListener();

    // A journal entry of the bench's own (its start and stop, a device that came or went, a
    // problem); nothing without the journal. Any thread.
    void BenchEvent(JournalEvent event, const std::string& message,
                    std::map<std::string, std::string> fields = {});

    // The line stopped itself, or goes again: the figures' gauge (nvx_station_stopped).
    void SetLineStopped(bool stopped);

    const StationMetrics& Metrics() const { return m_metrics; }

private:
    class SessionPart;
    class JournalPart;
    class FiguresPart;
    StationOutputs(StationSettings settings, std::shared_ptr<ProblemSink> problems,
                   std::unique_ptr<JournalSink> sink);
    void Journal(const JournalEntry& entry);
    // The figures changed: written out in the background.
    void WriteMetrics();
    void Tell(const std::string& text);

    StationSettings m_settings;
    std::shared_ptr<ProblemSink> m_problems;
    // The entries not yet sent, sent in order by one piece of background work at a time:
    // no thread that tells an entry waits for the journal.
    struct JournalQueue;
    std::shared_ptr<JournalQueue> m_journal;
    StationMetrics m_metrics; // the loop's thread only
    // The loop's thread's timer that writes the figures again. The last owner of the outputs
    // may be a hand-back's thread: the timer is then deleted on its own thread, later.
    struct DeleteLater {
        void operator()(QTimer* timer) const;
    };
    std::unique_ptr<QTimer, DeleteLater> m_refresh;
    struct MetricsFile;
    std::shared_ptr<MetricsFile> m_file;
    struct Told;
    std::shared_ptr<Told> m_told;
};
