#include "station/stationoutputs.h"

#include <QTimer>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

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

// The figures' file and the one background write that may be under way.
struct StationOutputs::MetricsFile {
    std::string path;
    std::mutex mutex;
    std::optional<std::string> pending; // the latest text not yet taken by the writer
    bool writing = false;
};

// One session's part: its journal entries and its share of the figures.
class StationOutputs::SessionOutputs final : public SessionListener {
public:
    explicit SessionOutputs(std::shared_ptr<StationOutputs> station)
        : m_station(std::move(station)) {}

    void Started(SessionStart& start) override {
        const SessionFacts& facts = start.facts;
        m_started = std::chrono::steady_clock::now();
        m_common[JournalField::Port] = facts.port;
        if (facts.slot)
            m_common[JournalField::Slot] = *facts.slot;
        if (!m_station->m_settings.station.empty())
            m_common[JournalField::Station] = m_station->m_settings.station;
        m_name = facts.slot ? *facts.slot : facts.port;
        if (m_station->m_settings.journal) {
            JournalEntry entry;
            entry.event = JournalEvent::SessionStarted;
            entry.message = m_name + ": session started, release " + facts.release + " wanted";
            entry.fields = m_common;
            entry.fields[JournalField::ReleaseWanted] = facts.release;
            if (facts.trace)
                entry.fields[JournalField::Trace] = *facts.trace;
            m_station->Journal(entry);
        }
        if (!m_station->m_settings.metricsFile.empty()) {
            m_station->m_metrics.SessionStarted();
            m_station->WriteMetrics();
        }
        m_running = true;
    }

    // The sequencer's thread: m_common and m_name were set before it started.
    void State(const std::string& text) override {
        if (!m_station->m_settings.journal)
            return;
        JournalEntry entry;
        entry.event = JournalEvent::SessionState;
        entry.message = m_name + ": " + text;
        entry.fields = m_common;
        entry.fields[JournalField::State] = text;
        m_station->Journal(entry);
    }

    void Ended(const SessionSnapshot& last) override {
        // A session an earlier run did not live to record ends here without having started
        // (session/takenup.h): it is counted and has its entry, without a duration.
        const bool takenUp = !m_running && last.outcome == "interrupted";
        if (!m_running && !takenUp)
            return;
        m_running = false;
        if (takenUp) {
            m_name = last.slot.empty() ? last.port : last.slot;
            m_common[JournalField::Port] = last.port;
            if (!last.slot.empty())
                m_common[JournalField::Slot] = last.slot;
            if (!m_station->m_settings.station.empty())
                m_common[JournalField::Station] = m_station->m_settings.station;
        }
        const auto duration = takenUp ? std::chrono::steady_clock::duration::zero()
                                      : std::chrono::steady_clock::now() - m_started;
        if (m_station->m_settings.journal) {
            JournalEntry entry;
            entry.event = EndEventOf(last.outcome).value_or(JournalEvent::Failed);
            entry.message =
                m_name + ": " + last.outcome +
                (last.versionBefore.empty() ? "" : ", " + last.versionBefore + " before") +
                (last.versionAfter.empty() ? "" : ", " + last.versionAfter + " after") +
                (last.error.empty() ? "" : " - " + last.error);
            entry.fields = m_common;
            entry.fields[JournalField::Outcome] = last.outcome;
            entry.fields[JournalField::ReleaseWanted] = last.release;
            if (!takenUp)
                entry.fields[JournalField::DurationSec] = Seconds(duration);
            if (!last.modemSerial.empty())
                entry.fields[JournalField::ModemSerial] = last.modemSerial;
            if (!last.versionBefore.empty())
                entry.fields[JournalField::ReleaseBefore] = last.versionBefore;
            if (!last.versionAfter.empty())
                entry.fields[JournalField::ReleaseAfter] = last.versionAfter;
            if (!last.trace.empty())
                entry.fields[JournalField::Trace] = last.trace;
            if (!last.error.empty())
                entry.fields[JournalField::Error] = last.error;
            if (last.imageSha256)
                entry.fields[JournalField::ImageSha256] = *last.imageSha256;
            if (last.signer)
                entry.fields[JournalField::Signer] = *last.signer;
            m_station->Journal(entry);
        }
        if (!m_station->m_settings.metricsFile.empty()) {
            if (takenUp)
                m_station->m_metrics.SessionFound(last.outcome);
            else
                m_station->m_metrics.SessionEnded(last.outcome, duration,
                                                  std::chrono::system_clock::now());
            m_station->WriteMetrics();
        }
    }

private:
    std::shared_ptr<StationOutputs> m_station;
    std::chrono::steady_clock::time_point m_started;
    std::map<std::string, std::string> m_common; // the fields of every entry of the session
    std::string m_name;                          // the slot, or the port
    bool m_running = false;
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
      m_journal(sink ? std::move(sink) : std::make_unique<SystemJournal>()),
      m_metrics(m_settings.station), m_file(std::make_shared<MetricsFile>()),
      m_told(std::make_shared<Told>()) {
    m_file->path = m_settings.metricsFile;
}

void StationOutputs::DeleteLater::operator()(QTimer* timer) const {
    timer->deleteLater();
}

SessionListenerFactory StationOutputs::Listeners() {
    if (!Active())
        return {};
    return [self = shared_from_this()]() -> std::vector<std::shared_ptr<SessionListener>> {
        return {std::make_shared<SessionOutputs>(self)};
    };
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

void StationOutputs::Journal(const JournalEntry& entry) {
    std::string error;
    if (!m_journal.Write(entry, &error))
        Tell(error);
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
        std::fprintf(stderr, "%s: %s\n", kProblemPort, text.c_str());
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
