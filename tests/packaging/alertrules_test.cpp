// The alert rules the package ships for a workshop's Prometheus (packaging/prometheus/): valid
// for Prometheus's own checker, their tests passing, every alert labelled, explained and
// tested both firing and quiet, and every figure and outcome they name one the station writes.

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "packagetools.h"
#include "station/metrics.h"
#include "support/metricsparser.h"

namespace {

const std::string kRules = NVX_SOURCE_DIR "/packaging/prometheus/nvx310-station.rules.yml";
const std::string kTests = NVX_SOURCE_DIR "/packaging/prometheus/nvx310-station.rules.test.yml";

// Each alert's name with its rule's text (from its `- alert:` line to the next rule).
std::map<std::string, std::string> Alerts(const std::string& rules) {
    static const std::regex rule(R"(\n\s*- (alert|record): *([^\s]+))");
    std::map<std::string, std::string> alerts;
    std::vector<std::smatch> found(std::sregex_iterator(rules.begin(), rules.end(), rule),
                                   std::sregex_iterator());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::size_t from = found[i].position(0);
        const std::size_t to = i + 1 < found.size() ? found[i + 1].position(0) : rules.size();
        if (found[i][1] == "alert")
            alerts[found[i][2]] = rules.substr(from, to - from);
    }
    return alerts;
}

TEST(AlertRules, PromtoolChecksThemAndTheirTestsPass) {
    if (!HaveTool("promtool"))
        GTEST_SKIP() << "promtool missing (package prometheus; scripts/deps.sh test installs it)";
    std::string output;
    EXPECT_EQ(Shell("promtool check rules " + Quoted(kRules), &output), 0) << output;
    const std::string rules = ReadAll(kRules);
    const std::size_t count = Alerts(rules).size();
    EXPECT_NE(output.find("SUCCESS: " + std::to_string(count) + " rules found"), std::string::npos)
        << output;
    // From another folder: the tests find the rules beside themselves.
    EXPECT_EQ(Shell("cd / && promtool test rules " + Quoted(kTests), &output), 0) << output;
    EXPECT_NE(output.find("SUCCESS"), std::string::npos) << output;
}

// A test of an alert that does not exist passes without testing anything: every alert the
// tests name is in the rules, and every rule has a test that fires it and one that finds it
// quiet.
TEST(AlertRules, EachAlertIsLabelledExplainedAndTestedFiringAndQuiet) {
    const std::map<std::string, std::string> alerts = Alerts(ReadAll(kRules));
    ASSERT_GE(alerts.size(), 6u);
    static const std::regex severity(R"(\n\s+severity: (critical|warning)\n)");
    for (const auto& [name, text] : alerts) {
        EXPECT_TRUE(std::regex_search(text, severity)) << name;
        for (const char* field :
             {"\n        for: ", "\n          summary: ", "\n          description: "})
            EXPECT_NE(text.find(field), std::string::npos) << name << ": " << field;
    }

    const std::string tests = ReadAll(kTests);
    static const std::regex check(R"(\n\s+alertname: (\S+)\n\s+exp_alerts:( \[\])?\n)");
    std::set<std::string> firing, quiet;
    for (std::sregex_iterator it(tests.begin(), tests.end(), check), end; it != end; ++it) {
        const std::string name = (*it)[1];
        EXPECT_EQ(alerts.count(name), 1u) << "a test of an alert the rules do not have: " << name;
        ((*it)[2].matched ? quiet : firing).insert(name);
    }
    for (const auto& [name, text] : alerts) {
        EXPECT_EQ(firing.count(name), 1u) << name << " is never tested firing";
        EXPECT_EQ(quiet.count(name), 1u) << name << " is never tested quiet";
    }
}

// The rules and their tests name only figures the station's file has (a histogram's
// _bucket, _sum and _count included) and only outcomes it counts.
TEST(AlertRules, NameOnlyFiguresAndOutcomesTheStationWrites) {
    const Exposition file = ParseExposition(StationMetrics("bay").Text());
    ASSERT_EQ(Joined(file.errors), "");
    const auto& outcomes = StationMetrics::KnownOutcomes();
    static const std::regex figure(R"(\bnvx_[a-z_]+)");
    static const std::regex outcome(R"(outcome *(=~|!~|!=|=) *"([^"]*)\")");
    for (const std::string& path : {kRules, kTests}) {
        const std::string text = ReadAll(path);
        int figures = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), figure), end; it != end; ++it) {
            ++figures;
            EXPECT_EQ(file.families.count(FamilyOf(it->str(), file.families)), 1u)
                << path << ": the station writes no " << it->str();
        }
        EXPECT_GT(figures, 0) << path;
        for (std::sregex_iterator it(text.begin(), text.end(), outcome), end; it != end; ++it) {
            std::string values = (*it)[2];
            for (std::size_t from = 0; from <= values.size();) {
                const std::size_t bar = std::min(values.find('|', from), values.size());
                const std::string value = values.substr(from, bar - from);
                EXPECT_TRUE(std::find(outcomes.begin(), outcomes.end(), value) != outcomes.end())
                    << path << ": the station counts no outcome \"" << value << "\"";
                from = bar + 1;
            }
        }
    }
}

} // namespace
