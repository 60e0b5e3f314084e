#pragma once
// The station's figures for a dashboard, in the text format of Prometheus that
// node_exporter's textfile collector reads: sessions by outcome, sessions running and when the
// longest-running one started, how long an upgrade takes (a histogram), the last success's
// time, the devices upgraded over the last hour, whether the line stopped itself, and when the
// figures were written. Labels of few values only: the outcome and the station's name, never a
// serial number or a port. packaging/prometheus/nvx310-station.rules.yml alerts on them.
//
// Principles of operation. StationMetrics is told of each session's start and end on the
// event loop's thread and keeps only counts, the histogram, the start times of the sessions
// running and the end times of the last hour's upgrades; it locks nothing and is used from
// that one thread. A session's end does not say which session it was: the one taken to have
// ended is the running one whose start lies nearest to its end less its duration (measured on
// the monotonic clock, the duration may differ from the wall clock's by a little; sessions
// that started within that little of each other are alike for the figures). The file is
// written whole to a temporary name beside it and then renamed over it, so the collector,
// which may read at any moment, sees the old file or the new one and never a part.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class StationMetrics {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // Upper bounds of the histogram's buckets in seconds; +Inf follows them.
    static const std::vector<double>& DurationBuckets();
    // The outcomes every file lists, with 0 until one ends so: a dashboard's rate() of an
    // outcome needs its series to be there before the first one.
    static const std::vector<std::string>& KnownOutcomes();

    // `station`: the value of a station="..." label on every sample; none when empty.
    // `now`: the time devices per hour counts back from, sessions start at and the figures are
    // written at.
    explicit StationMetrics(
        std::string station = {}, Clock now = [] { return std::chrono::system_clock::now(); });

    // A session started now.
    void SessionStarted();
    // A session that was running ended with `outcome` (the history's text) after `duration`.
    void SessionEnded(const std::string& outcome, std::chrono::duration<double> duration,
                      TimePoint ended);
    // A session counted without having run here: one the program found cut off at its start.
    void SessionFound(const std::string& outcome);

    // The line stopped itself after failures in a row (true), or runs again (false).
    void SetStopped(bool stopped) { m_stopped = stopped; }
    bool Stopped() const { return m_stopped; }

    int Running() const { return static_cast<int>(m_starts.size()); }
    // When the longest-running session started; none while no session runs.
    std::optional<TimePoint> OldestStart() const;
    std::int64_t Count(const std::string& outcome) const;
    // Upgraded sessions that ended in the hour up to now.
    int DevicesLastHour() const;

    // The whole file, lines ending in '\n'.
    std::string Text() const;

private:
    void Count(const std::string& outcome, TimePoint ended, bool success);

    std::string m_station;
    Clock m_now;
    std::multiset<TimePoint> m_starts; // of the sessions running
    bool m_stopped = false;
    std::map<std::string, std::int64_t> m_outcomes;
    std::vector<std::int64_t> m_buckets; // per bound, not cumulative; the last is +Inf
    double m_durationSum = 0;
    std::int64_t m_durationCount = 0;
    bool m_hadSuccess = false;
    TimePoint m_lastSuccess;
    std::deque<TimePoint> m_upgradedEnds; // of the last hour, oldest first
};

// A label's value as the format writes it between quotes: \ " and line feed escaped.
std::string MetricsLabelValue(std::string_view value);

// Writes `text` to `path` through `path`.tmp.<pid> and a rename, mode 0644 whatever the umask
// (the collector runs as another user). False with `error` set ("<path>: <reason>") when that
// fails; the temporary file is removed then.
bool WriteMetricsFile(const std::string& path, const std::string& text, std::string* error);
