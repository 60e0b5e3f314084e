// The dashboard's file: read with the rules of the Prometheus text format by a small parser of
// the tests' own (support/metricsparser.h; and by promtool, Prometheus's own checker, where it is
// installed), and its figures for a bench's run checked against what the run did.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "station/metrics.h"
#include "support/metricsparser.h"
#include "support/pty.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = StationMetrics::TimePoint;

// A clock the test moves.
struct TestClock {
    TimePoint now = TimePoint{} + std::chrono::seconds{1'750'000'000};
    StationMetrics::Clock Function() {
        return [this] { return now; };
    }
};

TimePoint After(TimePoint time, std::chrono::duration<double> duration) {
    return time + std::chrono::duration_cast<TimePoint::duration>(duration);
}

// A time as the file writes it: seconds since the epoch.
double Epoch(TimePoint time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

TEST(Metrics, TheParserRefusesWhatTheFormatForbids) {
    const std::pair<const char*, const char*> bad[] = {
        {"no TYPE", "# HELP a x\na 1\n"},
        {"TYPE after samples", "# HELP a x\n# TYPE a gauge\na 1\n# TYPE a gauge\n"},
        {"bad name", "# HELP 1a x\n# TYPE 1a gauge\n1a 1\n"},
        {"bad escape", "# HELP a x\n# TYPE a gauge\na{l=\"\\t\"} 1\n"},
        {"apart",
         "# HELP a x\n# TYPE a gauge\n# HELP b x\n# TYPE b gauge\na 1\nb 1\na{l=\"2\"} 1\n"},
        {"not cumulative", "# HELP h x\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\n"
                           "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
        {"no +Inf", "# HELP h x\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
        {"count", "# HELP h x\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 2\n"},
        {"negative counter", "# HELP c x\n# TYPE c counter\nc -1\n"},
        {"no line feed", "# HELP a x\n# TYPE a gauge\na 1"},
    };
    for (const auto& [what, text] : bad)
        EXPECT_FALSE(ParseExposition(text).errors.empty()) << what;
    EXPECT_EQ(
        Joined(ParseExposition("# HELP a x\n# TYPE a gauge\na{l=\"q\\\"\\\\\\n\"} 1.5\n").errors),
        "");
}

TEST(Metrics, AFreshStationListsEverySeriesAtZero) {
    TestClock clock;
    StationMetrics metrics({}, clock.Function());
    const Exposition file = ParseExposition(metrics.Text());
    ASSERT_EQ(Joined(file.errors), "") << metrics.Text();
    for (const std::string& outcome : StationMetrics::KnownOutcomes())
        EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", outcome}}), 0) << outcome;
    EXPECT_EQ(file.Value("nvx_sessions_running"), 0);
    EXPECT_EQ(file.Value("nvx_upgrade_duration_seconds_bucket", {{"le", "+Inf"}}), 0);
    EXPECT_EQ(file.Value("nvx_upgrade_duration_seconds_count"), 0);
    EXPECT_EQ(file.Value("nvx_last_success_timestamp_seconds"), 0);
    EXPECT_EQ(file.Value("nvx_devices_per_hour"), 0);
    EXPECT_EQ(file.Value("nvx_oldest_session_started_timestamp_seconds"), 0);
    EXPECT_EQ(file.Value("nvx_station_stopped"), 0);
    // The one figure not at zero: the file says when it was written.
    EXPECT_EQ(file.Value("nvx_figures_written_timestamp_seconds"), 1'750'000'000);
    EXPECT_EQ(file.families.at("nvx_sessions_total").type, "counter");
    EXPECT_EQ(file.families.at("nvx_upgrade_duration_seconds").type, "histogram");
    EXPECT_EQ(file.families.size(), 8u);
}

// When the longest-running session started, as sessions start and end in any order. An end
// names no session: the one whose start lies nearest to the end less the duration is taken,
// also when the duration (measured on another clock) is a little off.
TEST(Metrics, TheOldestSessionsStartFollowsStartsAndEnds) {
    TestClock clock;
    const TimePoint t0 = clock.now;
    StationMetrics metrics("bay", clock.Function());
    struct Step {
        const char* what;
        std::chrono::duration<double> at;                       // after t0
        std::optional<std::chrono::duration<double>> endsAfter; // none: a start
        std::optional<std::chrono::duration<double>> oldest;    // after t0; none: none runs
        int running;
    };
    const Step steps[] = {
        {"A starts", 0s, {}, 0s, 1},
        {"B starts", 10s, {}, 0s, 2},
        {"C starts", 20s, {}, 0s, 3},
        {"B ends, not the oldest", 30s, 20s, 0s, 2},
        {"A ends, its duration a little short", 100s, 99.7s, 20s, 1},
        {"D starts", 100s, {}, 20s, 2},
        {"C ends, its duration a little long", 200s, 180.4s, 100s, 1},
        {"D ends", 250s, 150s, {}, 0},
        {"an end told with none running changes nothing", 260s, 5s, {}, 0},
        {"E starts", 300s, {}, 300s, 1},
    };
    for (const Step& step : steps) {
        clock.now = After(t0, step.at);
        if (step.endsAfter)
            metrics.SessionEnded("upgraded", *step.endsAfter, clock.now);
        else
            metrics.SessionStarted();
        const Exposition file = ParseExposition(metrics.Text());
        ASSERT_EQ(Joined(file.errors), "") << step.what;
        const double expected = step.oldest ? Epoch(After(t0, *step.oldest)) : 0.0;
        EXPECT_EQ(file.Value("nvx_oldest_session_started_timestamp_seconds", {}, "bay"), expected)
            << step.what;
        EXPECT_EQ(file.Value("nvx_sessions_running", {}, "bay"), step.running) << step.what;
        EXPECT_EQ(metrics.Running(), step.running) << step.what;
        EXPECT_EQ(metrics.OldestStart().has_value(), step.oldest.has_value()) << step.what;
    }
    // A session found cut off at the start never ran here.
    metrics.SessionFound("interrupted");
    EXPECT_EQ(metrics.Running(), 1);
}

// The line's stop is written as it is set, 0 or 1 and nothing else; the time of writing is
// the clock's at each writing.
TEST(Metrics, TheLinesStopAndTheTimeOfWriting) {
    TestClock clock;
    StationMetrics metrics({}, clock.Function());
    const std::pair<bool, double> states[] = {{true, 1}, {true, 1}, {false, 0}, {true, 1}};
    for (const auto& [stopped, written] : states) {
        clock.now += 61s;
        metrics.SetStopped(stopped);
        EXPECT_EQ(metrics.Stopped(), stopped);
        const Exposition file = ParseExposition(metrics.Text());
        ASSERT_EQ(Joined(file.errors), "");
        EXPECT_EQ(file.Value("nvx_station_stopped"), written) << stopped;
        EXPECT_EQ(file.Value("nvx_figures_written_timestamp_seconds"), Epoch(clock.now));
    }
}

// A bench's run: six sessions started, five ended, one found cut off at the start.
TEST(Metrics, HoldTheCountsOfABenchsRun) {
    TestClock clock;
    const std::string station = "bench \"A\"\\2\nfloor";
    StationMetrics metrics(station, clock.Function());
    const TimePoint start = clock.now;
    metrics.SessionFound("interrupted");
    for (int i = 0; i < 6; ++i)
        metrics.SessionStarted();
    metrics.SessionEnded("upgraded", 95s, start - 2h); // outside the last hour
    metrics.SessionEnded("upgraded", 45s, start - 30min);
    metrics.SessionEnded("failed", 20s, start - 20min);
    metrics.SessionEnded("up to date", 12.5s, start - 1min);
    metrics.SessionEnded("upgraded", 700.25s, start - 10min);
    metrics.SessionEnded("aborted", 3s, start);
    EXPECT_EQ(metrics.Running(), 0);
    metrics.SessionStarted();

    const std::string text = metrics.Text();
    const Exposition file = ParseExposition(text);
    ASSERT_EQ(Joined(file.errors), "") << text;
    // Every sample carries the station's name, escaped as the format asks.
    EXPECT_NE(text.find("station=\"bench \\\"A\\\"\\\\2\\nfloor\""), std::string::npos) << text;
    for (const auto& [name, family] : file.families)
        for (const Sample& sample : family.samples)
            EXPECT_EQ(sample.labels.count("station"), 1u) << sample.name;

    const std::map<std::string, double> outcomes = {
        {"upgraded", 3}, {"up to date", 1}, {"failed", 1},     {"aborted", 1},
        {"declined", 0}, {"unverified", 0}, {"interrupted", 1}};
    for (const auto& [outcome, count] : outcomes)
        EXPECT_EQ(file.Value("nvx_sessions_total", {{"outcome", outcome}}, station), count)
            << outcome;
    EXPECT_EQ(file.Value("nvx_sessions_running", {}, station), 1);
    // Only upgraded sessions in the histogram: 45 s, 95 s and 700.25 s.
    const std::pair<const char*, double> buckets[] = {{"30", 0},  {"60", 1},  {"90", 1},
                                                      {"120", 2}, {"180", 2}, {"300", 2},
                                                      {"600", 2}, {"+Inf", 3}};
    for (const auto& [le, count] : buckets)
        EXPECT_EQ(file.Value("nvx_upgrade_duration_seconds_bucket", {{"le", le}}, station), count)
            << le;
    EXPECT_DOUBLE_EQ(file.Value("nvx_upgrade_duration_seconds_sum", {}, station), 840.25);
    EXPECT_EQ(file.Value("nvx_upgrade_duration_seconds_count", {}, station), 3);
    // The last success is the latest upgraded or up-to-date end, not the last told.
    EXPECT_EQ(file.Value("nvx_last_success_timestamp_seconds", {}, station),
              std::chrono::duration<double>((start - 1min).time_since_epoch()).count());
    EXPECT_EQ(file.Value("nvx_devices_per_hour", {}, station), 2);

    // 40 minutes on, the one of 30 minutes ago has left the hour.
    clock.now += 40min;
    EXPECT_EQ(ParseExposition(metrics.Text()).Value("nvx_devices_per_hour", {}, station), 1);
    clock.now += 1h;
    EXPECT_EQ(ParseExposition(metrics.Text()).Value("nvx_devices_per_hour", {}, station), 0);
}

// Prometheus's own checker, where the package that has it is installed.
TEST(Metrics, PromtoolFindsNothingWrong) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool missing (package prometheus; scripts/deps.sh test installs it)";
    TestClock clock;
    StationMetrics metrics("bench \"A\"", clock.Function());
    metrics.SessionStarted();
    metrics.SessionStarted();
    metrics.SessionEnded("upgraded", 95s, clock.now);
    metrics.SessionEnded("up to date", 5s, clock.now);
    TempDir dir;
    dir.WriteFile("station.prom", metrics.Text());
    const std::string command = "promtool check metrics < " + dir.File("station.prom") + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output, "") << metrics.Text();
}

// Written whole through a temporary name, readable by the collector's user whatever the
// service's umask, nothing left beside it; a failure says where and leaves nothing.
TEST(Metrics, TheFileIsReplacedWholeAndReadableByTheCollector) {
    TempDir dir;
    const std::string path = dir.File("station.prom");
    const mode_t umask = ::umask(027);
    std::string error;
    EXPECT_TRUE(WriteMetricsFile(path, "first\n", &error)) << error;
    EXPECT_TRUE(WriteMetricsFile(path, "# HELP a x\n", &error)) << error;
    ::umask(umask);
    EXPECT_EQ(dir.ReadFile("station.prom"), "# HELP a x\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"station.prom"});

    const std::string missing = dir.File("no/such/station.prom");
    EXPECT_FALSE(WriteMetricsFile(missing, "x\n", &error));
    EXPECT_EQ(error.rfind(missing + ": ", 0), 0u) << error;
    // A folder where the file should be: the rename fails, the temporary file goes.
    std::filesystem::create_directory(dir.File("taken.prom"));
    std::filesystem::create_directory(dir.File("taken.prom/inside"));
    EXPECT_FALSE(WriteMetricsFile(dir.File("taken.prom"), "x\n", &error));
    EXPECT_EQ(error.rfind(dir.File("taken.prom") + ": ", 0), 0u) << error;
    names.clear();
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"station.prom", "taken.prom"}));
}

} // namespace
