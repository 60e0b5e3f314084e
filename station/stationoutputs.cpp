#include "station/stationoutputs.h"

#include <QTimer>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include "errors/journalstream.h"
#include "profile/connectionprofile.h"
#include "session/endprogram.h"
#include "session/handback.h"
#include "session/problemsink.h"

namespace {

constexpr const char* kProblemPort = "station";

std::string Seconds(std::chrono::duration<double> duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", duration.count());
    return text;
}

} // namespace

// Problems told once per reason, from any thread.
struct StationOutputs::Told {
    std::mutex mutex;
    std::set<std::string> texts;
};

// The journal's entries waiting for the one background send that may be under way. A
// journal that takes none for long loses the newest beyond kJournalQueued, told once.
struct StationOutputs::JournalQueue {
    static constexpr std::size_t kJournalQueued = 4096;
    explicit JournalQueue(std::unique_ptr<JournalSink> sink) : writer(std::move(sink)) {}
    JournalWriter writer; // the sending thread's only
    std::mutex mutex;
    std::deque<JournalEntry> pending;
    bool sending = false;
    std::size_t dropped = 0;
};

// The figures' file and the one background write that may be under way.
struct StationOutputs::MetricsFile {
    std::string path;
    std::mutex mutex;
    std::optional<std::string> pending; // the latest text not yet taken by the writer
    bool writing = false;
};

// What one session's outputs here know of it: its name and the fields of its every entry,
// whether it ran here, and how long.
class StationOutputs::SessionPart : public SessionListener {
public:
    explicit SessionPart(std::shared_ptr<StationOutputs> station) : m_station(std::move(station)) {}

    void Started(SessionStart& start) override {
        const SessionFacts& facts = start.facts;
        m_started = std::chrono::steady_clock::now();
        m_name = facts.slot ? *facts.slot : facts.port;
        Name(facts.port, facts.slot.value_or(""));
        m_running = true;
    }

protected:
    // Whether `last` ends a session of ours: one that ran, or one an earlier run did not live
    // to record, ending here without having started (session/takenup.h). How long it ran,
    // when known, in `duration`.
    bool Ends(const SessionSnapshot& last, std::optional<std::chrono::duration<double>>& duration) {
        const bool takenUp = !m_running && last.outcome == "interrupted";
        if (!m_running && !takenUp)
            return false;
        m_running = false;
        if (takenUp) {
            m_name = last.slot.empty() ? last.port : last.slot;
            Name(last.port, last.slot);
            duration.reset();
        } else {
            duration = std::chrono::steady_clock::now() - m_started;
        }
        return true;
    }

    std::shared_ptr<StationOutputs> m_station;
    std::map<std::string, std::string> m_common; // the fields of every entry of the session
    std::string m_name;                          // the slot, or the port

private:
    void Name(const std::string& port, const std::string& slot) {
        m_common[JournalField::Port] = port;
        if (!slot.empty())
            m_common[JournalField::Slot] = slot;
        if (!m_station->m_settings.station.empty())
            m_common[JournalField::Station] = m_station->m_settings.station;
    }

    std::chrono::steady_clock::time_point m_started;
    bool m_running = false;
};

// One session's journal entries: its start, its states and its end.
class StationOutputs::JournalPart final : public SessionPart {
public:
    using SessionPart::SessionPart;

    void Started(SessionStart& start) override {
        SessionPart::Started(start);
        const SessionFacts& facts = start.facts;
        JournalEntry entry;
        entry.event = JournalEvent::SessionStarted;
        entry.message = m_name + ": session started, release " + facts.release + " wanted";
        entry.fields = m_common;
        entry.fields[JournalField::ReleaseWanted] = facts.release;
        if (facts.trace)
            entry.fields[JournalField::Trace] = *facts.trace;
        m_station->Journal(entry);
    }

    // The sequencer's thread: m_common and m_name were set before it started.
    void State(const std::string& text) override {
        JournalEntry entry;
        entry.event = JournalEvent::SessionState;
        entry.message = m_name + ": " + text;
        entry.fields = m_common;
        entry.fields[JournalField::State] = text;
        m_station->Journal(entry);
    }

    void Ended(const SessionSnapshot& last) override {
        std::optional<std::chrono::duration<double>> duration;
        if (!Ends(last, duration))
            return;
        JournalEntry entry;
        entry.event = EndEventOf(last.outcome).value_or(JournalEvent::Failed);
        entry.message = m_name + ": " + last.outcome +
                        (last.versionBefore.empty() ? "" : ", " + last.versionBefore + " before") +
                        (last.versionAfter.empty() ? "" : ", " + last.versionAfter + " after") +
                        (last.error.empty() ? "" : " - " + last.error);
        entry.fields = m_common;
        entry.fields[JournalField::Outcome] = last.outcome;
        entry.fields[JournalField::ReleaseWanted] = last.release;
        if (duration) // a session taken up has none
            entry.fields[JournalField::DurationSec] = Seconds(*duration);
        const std::pair<const char*, const std::string*> texts[] = {
            {JournalField::ModemSerial, &last.modemSerial},
            {JournalField::ReleaseBefore, &last.versionBefore},
            {JournalField::ReleaseAfter, &last.versionAfter},
            {JournalField::Trace, &last.trace},
            {JournalField::Error, &last.error},
        };
        for (const auto& [field, text] : texts)
            if (!text->empty())
                entry.fields[field] = *text;
        if (last.imageSha256)
            entry.fields[JournalField::ImageSha256] = *last.imageSha256;
        if (last.signer)
            entry.fields[JournalField::Signer] = *last.signer;
        m_station->Journal(entry);
    }
};

// One session's share of the figures: running from its start, counted at its end.
class StationOutputs::FiguresPart final : public SessionPart {
public:
    using SessionPart::SessionPart;

    void Started(SessionStart& start) override {
        SessionPart::Started(start);
        m_station->m_metrics.SessionStarted();
        m_station->WriteMetrics();
    }

    void Ended(const SessionSnapshot& last) override {
        std::optional<std::chrono::duration<double>> duration;
        if (!Ends(last, duration))
            return;
        if (duration)
            m_station->m_metrics.SessionEnded(last.outcome, *duration,
                                              std::chrono::system_clock::now());
        else
            m_station->m_metrics.SessionFound(last.outcome);
        m_station->WriteMetrics();
    }
};

StationSettings StationSettingsOf(bool logJournal, const std::string& metricsFile,
                                  const std::string& settingsFile) {
    StationSettings settings;
    settings.journal = logJournal || StandardErrorIsJournal();
    settings.metricsFile =
        metricsFile.empty() ? SettingsPathOf(settingsFile, "METRICS") : metricsFile;
    ConnectionProfile profile;
    try {
        profile.LoadFile(settingsFile);
        settings.station = profile.ReadText("STATION");
    } catch (const std::runtime_error&) {
        // no settings file: no name
    }
    return settings;
}

std::shared_ptr<StationOutputs> StationOutputs::Make(StationSettings settings,
                                                     std::shared_ptr<ProblemSink> problems,
                                                     std::unique_ptr<JournalSink> sink) {
    auto outputs = std::shared_ptr<StationOutputs>(
        new StationOutputs(std::move(settings), std::move(problems), std::move(sink)));
    // The file is there from the start, before the first session: a dashboard sees the
    // station at zero instead of nothing.
    if (!outputs->m_settings.metricsFile.empty()) {
        outputs->WriteMetrics();
        outputs->m_refresh.reset(new QTimer);
        outputs->m_refresh->setInterval(outputs->m_settings.figuresRefresh);
        QObject::connect(outputs->m_refresh.get(), &QTimer::timeout,
                         [weak = std::weak_ptr<StationOutputs>(outputs)] {
                             if (const auto station = weak.lock())
                                 station->WriteMetrics();
                         });
        outputs->m_refresh->start();
    }
    return outputs;
}

StationOutputs::StationOutputs(StationSettings settings, std::shared_ptr<ProblemSink> problems,
                               std::unique_ptr<JournalSink> sink)
    : m_settings(std::move(settings)), m_problems(std::move(problems)),
      m_journal(std::make_shared<JournalQueue>(sink ? std::move(sink)
                                                    : std::make_unique<SystemJournal>())),
      m_metrics(m_settings.station), m_file(std::make_shared<MetricsFile>()),
      m_told(std::make_shared<Told>()) {
    m_file->path = m_settings.metricsFile;
}

void StationOutputs::DeleteLater::operator()(QTimer* timer) const {
    timer->deleteLater();
}

std::shared_ptr<SessionListener> StationOutputs::JournalListener() {
    if (!m_settings.journal)
        return nullptr;
    return std::make_shared<JournalPart>(shared_from_this());
}

std::shared_ptr<SessionListener> StationOutputs::FiguresListener() {
    if (m_settings.metricsFile.empty())
        return nullptr;
    return std::make_shared<FiguresPart>(shared_from_this());
}

void StationOutputs::BenchEvent(JournalEvent event, const std::string& message,
                                std::map<std::string, std::string> fields) {
    if (!m_settings.journal)
        return;
    JournalEntry entry;
    entry.event = event;
    entry.message = message;
    entry.fields = std::move(fields);
    if (!m_settings.station.empty())
        entry.fields[JournalField::Station] = m_settings.station;
    Journal(entry);
}

void StationOutputs::SetLineStopped(bool stopped) {
    if (m_settings.metricsFile.empty() || m_metrics.Stopped() == stopped)
        return;
    m_metrics.SetStopped(stopped);
    WriteMetrics();
}

void StationOutputs::Journal(const JournalEntry& entry) {
    {
        const std::lock_guard lock(m_journal->mutex);
        if (m_journal->pending.size() >= JournalQueue::kJournalQueued) {
            if (m_journal->dropped++ == 0)
                Tell("journal: entries lost, the journal takes none");
            return;
        }
        m_journal->pending.push_back(entry);
        if (m_journal->sending)
            return; // the send under way takes this entry next
        m_journal->sending = true;
    }
    RunInBackground([queue = m_journal, told = std::weak_ptr<StationOutputs>(weak_from_this())] {
        for (;;) {
            JournalEntry next;
            {
                const std::lock_guard lock(queue->mutex);
                if (queue->pending.empty()) {
                    queue->sending = false;
                    return;
                }
                next = std::move(queue->pending.front());
                queue->pending.pop_front();
            }
            std::string error;
            if (!queue->writer.Write(next, &error))
                if (const auto station = told.lock())
                    station->Tell(error);
        }
    });
}

void StationOutputs::Tell(const std::string& text) {
    {
        const std::lock_guard lock(m_told->mutex);
        if (!m_told->texts.insert(text).second)
            return;
    }
    if (m_problems)
        m_problems->Tell(kProblemPort, text);
    else
        WritePriorityLine(stderr, LinePriority::Warning, std::string(kProblemPort) + ": " + text);
}

void StationOutputs::WriteMetrics() {
    {
        const std::lock_guard lock(m_file->mutex);
        m_file->pending = m_metrics.Text();
        if (m_file->writing)
            return; // the write under way takes this text next
        m_file->writing = true;
    }
    RunInBackground([file = m_file, told = std::weak_ptr<StationOutputs>(weak_from_this())] {
        for (;;) {
            std::string text;
            {
                const std::lock_guard lock(file->mutex);
                if (!file->pending) {
                    file->writing = false;
                    return;
                }
                text = std::move(*file->pending);
                file->pending.reset();
            }
            std::string error;
            if (!WriteMetricsFile(file->path, text, &error))
                if (const auto station = told.lock())
                    station->Tell("Metrics not written: " + error);
        }
    });
}
