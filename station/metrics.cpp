#include "station/metrics.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr auto kHour = std::chrono::hours{1};

std::string Number(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// `{station="x",name="value"}`, or nothing without labels.
std::string Labels(const std::string& station,
                   const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::vector<std::pair<std::string, std::string>> all;
    if (!station.empty())
        all.emplace_back("station", station);
    all.insert(all.end(), more.begin(), more.end());
    if (all.empty())
        return {};
    std::string text = "{";
    for (const auto& [name, value] : all) {
        if (text.size() > 1)
            text += ',';
        text += name + "=\"" + MetricsLabelValue(value) + "\"";
    }
    return text + "}";
}

void Header(std::string& text, const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " " + type + "\n";
}

// A time as the format's timestamps give it: seconds since the epoch.
double Seconds(StationMetrics::TimePoint time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

bool IsSuccess(const std::string& outcome) {
    return outcome == "upgraded" || outcome == "up to date";
}

} // namespace

const std::vector<double>& StationMetrics::DurationBuckets() {
    static const std::vector<double> bounds = {30, 60, 90, 120, 180, 300, 600};
    return bounds;
}

const std::vector<std::string>& StationMetrics::KnownOutcomes() {
    static const std::vector<std::string> outcomes = {
        "upgraded", "up to date", "declined", "unverified", "failed", "aborted", "interrupted"};
    return outcomes;
}

StationMetrics::StationMetrics(std::string station, Clock now)
    : m_station(std::move(station)), m_now(std::move(now)),
      m_buckets(DurationBuckets().size() + 1, 0) {
    for (const std::string& outcome : KnownOutcomes())
        m_outcomes[outcome] = 0;
}

void StationMetrics::SessionStarted() {
    m_starts.insert(m_now());
}

void StationMetrics::SessionEnded(const std::string& outcome,
                                  std::chrono::duration<double> duration, TimePoint ended) {
    if (!m_starts.empty()) {
        const TimePoint started = ended - std::chrono::duration_cast<TimePoint::duration>(duration);
        auto nearest = m_starts.lower_bound(started);
        if (nearest == m_starts.end() ||
            (nearest != m_starts.begin() && started - *std::prev(nearest) < *nearest - started))
            --nearest;
        m_starts.erase(nearest);
    }
    if (outcome == "upgraded") {
        const double seconds = duration.count();
        std::size_t bucket = 0;
        while (bucket < DurationBuckets().size() && seconds > DurationBuckets()[bucket])
            ++bucket;
        ++m_buckets[bucket];
        m_durationSum += seconds;
        ++m_durationCount;
        m_upgradedEnds.push_back(ended);
    }
    Count(outcome, ended, IsSuccess(outcome));
}

void StationMetrics::SessionFound(const std::string& outcome) {
    ++m_outcomes[outcome];
}

void StationMetrics::Count(const std::string& outcome, TimePoint ended, bool success) {
    ++m_outcomes[outcome];
    if (success && (!m_hadSuccess || ended > m_lastSuccess)) {
        m_hadSuccess = true;
        m_lastSuccess = ended;
    }
    const TimePoint from = m_now() - kHour;
    while (!m_upgradedEnds.empty() && m_upgradedEnds.front() <= from)
        m_upgradedEnds.pop_front();
}

std::optional<StationMetrics::TimePoint> StationMetrics::OldestStart() const {
    if (m_starts.empty())
        return std::nullopt;
    return *m_starts.begin();
}

std::int64_t StationMetrics::Count(const std::string& outcome) const {
    const auto found = m_outcomes.find(outcome);
    return found == m_outcomes.end() ? 0 : found->second;
}

int StationMetrics::DevicesLastHour() const {
    const TimePoint now = m_now();
    int devices = 0;
    for (const TimePoint& ended : m_upgradedEnds)
        if (ended > now - kHour && ended <= now)
            ++devices;
    return devices;
}

std::string StationMetrics::Text() const {
    std::string text;
    Header(text, "nvx_sessions_total", "counter", "Upgrade sessions ended, by outcome.");
    std::vector<std::string> outcomes = KnownOutcomes();
    for (const auto& [outcome, count] : m_outcomes)
        if (std::find(outcomes.begin(), outcomes.end(), outcome) == outcomes.end())
            outcomes.push_back(outcome);
    for (const std::string& outcome : outcomes)
        text += "nvx_sessions_total" + Labels(m_station, {{"outcome", outcome}}) + " " +
                std::to_string(Count(outcome)) + "\n";

    Header(text, "nvx_sessions_running", "gauge", "Upgrade sessions running now.");
    text += "nvx_sessions_running" + Labels(m_station) + " " + std::to_string(Running()) + "\n";

    Header(text, "nvx_oldest_session_started_timestamp_seconds", "gauge",
           "When the longest-running session started, in seconds since the epoch; 0 while none "
           "runs.");
    const std::optional<TimePoint> oldest = OldestStart();
    text += "nvx_oldest_session_started_timestamp_seconds" + Labels(m_station) + " " +
            Number(oldest ? Seconds(*oldest) : 0.0) + "\n";

    Header(text, "nvx_upgrade_duration_seconds", "histogram",
           "How long the whole session of an upgraded device took.");
    std::int64_t cumulative = 0;
    for (std::size_t i = 0; i < m_buckets.size(); ++i) {
        cumulative += m_buckets[i];
        const std::string bound =
            i < DurationBuckets().size() ? Number(DurationBuckets()[i]) : "+Inf";
        text += "nvx_upgrade_duration_seconds_bucket" + Labels(m_station, {{"le", bound}}) + " " +
                std::to_string(cumulative) + "\n";
    }
    text +=
        "nvx_upgrade_duration_seconds_sum" + Labels(m_station) + " " + Number(m_durationSum) + "\n";
    text += "nvx_upgrade_duration_seconds_count" + Labels(m_station) + " " +
            std::to_string(m_durationCount) + "\n";

    Header(text, "nvx_last_success_timestamp_seconds", "gauge",
           "When a device was last upgraded or found up to date, in seconds since the epoch; 0 "
           "before the first.");
    const double last = m_hadSuccess ? Seconds(m_lastSuccess) : 0.0;
    text += "nvx_last_success_timestamp_seconds" + Labels(m_station) + " " + Number(last) + "\n";

    Header(text, "nvx_devices_per_hour", "gauge", "Devices upgraded in the last hour.");
    text +=
        "nvx_devices_per_hour" + Labels(m_station) + " " + std::to_string(DevicesLastHour()) + "\n";

    Header(text, "nvx_station_stopped", "gauge",
           "1 when the line stopped itself after failures in a row, 0 while it runs.");
    text += "nvx_station_stopped" + Labels(m_station) + " " + (m_stopped ? "1" : "0") + "\n";

    // Last, as the file is made: the figures above are those of this time.
    Header(text, "nvx_figures_written_timestamp_seconds", "gauge",
           "When these figures were written, in seconds since the epoch; the station writes them "
           "at least every minute while it runs.");
    text += "nvx_figures_written_timestamp_seconds" + Labels(m_station) + " " +
            Number(Seconds(m_now())) + "\n";
    return text;
}

std::string MetricsLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

bool WriteMetricsFile(const std::string& path, const std::string& text, std::string* error) {
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const auto fail = [&](const std::string& which) {
        const int code = errno;
        ::unlink(temporary.c_str());
        if (error)
            *error = which + ": " + std::strerror(code);
        return false;
    };
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    bool written = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!written) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return fail(path);
    }
    if (::close(fd) != 0)
        return fail(path);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(path);
    return true;
}
