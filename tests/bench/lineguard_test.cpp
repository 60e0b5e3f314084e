// When the line stops itself and when one slot is held, as scripts of session ends.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bench/lineguard.h"

namespace {

struct GuardCase {
    const char* name;
    int stopAfter;
    // "<slot> <outcome>" per session end, in the order they end; "resume" resumes the line.
    std::vector<const char*> ends;
    // What each end turned into ("-" nothing, "stop", "hold"), one per step.
    const char* verdicts;
};

class LineGuardRules : public ::testing::TestWithParam<GuardCase> {};

TEST_P(LineGuardRules, StopsOrHoldsWhatTheRulesSay) {
    LineGuard guard(GetParam().stopAfter);
    std::string verdicts;
    for (const std::string step : GetParam().ends) {
        if (step == "resume") {
            guard.Resume();
            verdicts += "r";
            continue;
        }
        std::istringstream in(step);
        std::string slot, outcome;
        in >> slot;
        std::getline(in >> std::ws, outcome);
        switch (guard.Ended(slot, outcome, "error " + slot)) {
        case LineGuard::Verdict::Goes:
            verdicts += "-";
            break;
        case LineGuard::Verdict::LineStopped:
            verdicts += "S";
            break;
        case LineGuard::Verdict::SlotHeld:
            verdicts += "H";
            break;
        }
    }
    EXPECT_EQ(verdicts, GetParam().verdicts);
}

const GuardCase kGuardCases[] = {
    {"ThreeFailuresInARowStopTheLine", 3, {"a failed", "b failed", "c unverified"}, "--S"},
    {"ASuccessBetweenStartsTheCountAgain",
     3,
     {"a failed", "b failed", "c upgraded", "a failed", "b failed", "c failed"},
     "-----S"},
    {"UpToDateIsASuccess", 2, {"a failed", "b up to date", "c failed"}, "---"},
    {"DeclinedAbortedAndInterruptedCountForNothing",
     2,
     {"a failed", "b declined", "c aborted", "d interrupted", "e failed"},
     "----S"},
    {"OneSlotFailingWhileOthersSucceedIsHeldAlone",
     3,
     {"a failed", "b upgraded", "a failed", "c upgraded", "a failed", "b upgraded"},
     "----H-"},
    {"ASingleSlotFailingAloneStopsTheLine", 2, {"a failed", "a failed"}, "-S"},
    {"EndsAfterTheStopChangeNothingUntilResumed",
     2,
     {"a failed", "b failed", "c failed", "resume", "a failed", "b failed"},
     "-S-r-S"},
    {"OffNeverStops", 0, {"a failed", "a failed", "a failed", "a failed"}, "----"},
};

INSTANTIATE_TEST_SUITE_P(Line, LineGuardRules, ::testing::ValuesIn(kGuardCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(LineGuard, SaysWhyInItsOwnWords) {
    LineGuard guard(3);
    guard.Ended("1-1.2", "failed", "The modem rejected the image");
    guard.Ended("1-1.3", "upgraded", "");
    guard.Ended("1-1.2", "failed", "The modem rejected the image");
    guard.Ended("1-1.4", "upgraded", "");
    guard.Ended("1-1.2", "unverified", "R7.46.0 after the upgrade");
    EXPECT_TRUE(guard.Held("1-1.2"));
    EXPECT_FALSE(guard.Stopped());
    EXPECT_EQ(guard.HeldReason("1-1.2"),
              "slot 1-1.2 held: 3 failures in a row in this slot while others succeeded: "
              "R7.46.0 after the upgrade");
    guard.Resume();
    EXPECT_FALSE(guard.Held("1-1.2"));
    for (int i = 0; i < 3; ++i)
        guard.Ended("1-1." + std::to_string(i), "failed", "No answer from the modem");
    EXPECT_TRUE(guard.Stopped());
    EXPECT_EQ(guard.Reason(), "line stopped: 3 failures in a row: No answer from the modem");
}

} // namespace
