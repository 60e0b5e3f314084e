// The rules of bench mode, as scripts of plug events and what the plan started or told.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchplan.h"
#include "serial/clock.h"

namespace {

using namespace std::chrono_literals;

struct PlanCase {
    const char* name;
    // One step a string: "begin a b" (listed, not started), "begin+ a b" (started too),
    // "+a" plugged in, "-a" unplugged, "end a" its session ended, "stop", "busy a" / "free a"
    // (cannot / can be opened), "wait N" (N ms pass; the owner's timer polls on time),
    // "hold" the line held, "hold a" a alone, "release", "again a" (a's session ended without
    // reaching it: started again later).
    std::vector<const char*> steps;
    // "<ms> start a", "<ms> unplugged a" and "<ms> held a", in order.
    std::vector<const char*> calls;
    // Final states, "a=ended"; a device the plan forgot is "a=-".
    std::vector<const char*> states = {};
};

class BenchPlanRules : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BenchPlanRules, StartsWhatTheRulesSay) {
    ManualClock clock;
    std::set<std::string> busy;
    std::vector<std::string> calls;
    auto log = [&](const char* what, const std::string& path) {
        calls.push_back(std::to_string(clock.now().count()) + " " + what + " " + path);
    };
    // "a@1" is a link named a to the device 1; a link without '@' is a device of its own.
    BenchPlan plan(clock, {[&](const std::string& p) { return !busy.contains(p); },
                           [&](const std::string& p) { log("start", p); },
                           [&](const std::string& p) { log("unplugged", p); },
                           [](const std::string& p) { return p.substr(p.find('@') + 1); },
                           {},
                           [&](const std::string& p) { log("held", p); }});

    for (const char* step : GetParam().steps) {
        std::istringstream in(step);
        std::string verb;
        in >> verb;
        std::vector<std::string> args;
        for (std::string arg; in >> arg;)
            args.push_back(arg);
        if (verb == "begin" || verb == "begin+") {
            plan.Begin(args, verb == "begin+");
        } else if (verb[0] == '+') {
            plan.Appeared(verb.substr(1));
        } else if (verb[0] == '-') {
            plan.Removed(verb.substr(1));
        } else if (verb == "end") {
            plan.SessionEnded(args.at(0));
        } else if (verb == "stop") {
            plan.Stop();
        } else if (verb == "hold") {
            if (args.empty())
                plan.Hold();
            else
                plan.HoldDevice(args.at(0));
        } else if (verb == "release") {
            plan.Release();
        } else if (verb == "again") {
            plan.StartAgainLater(args.at(0));
        } else if (verb == "busy") {
            busy.insert(args.at(0));
        } else if (verb == "free") {
            busy.erase(args.at(0));
        } else if (verb == "wait") {
            const auto until = clock.now() + std::chrono::milliseconds(std::stoi(args.at(0)));
            while (auto next = plan.NextCheck()) {
                if (*next > until)
                    break;
                if (*next > clock.now())
                    clock.advance(*next - clock.now());
                plan.Poll();
            }
            clock.advance(until - clock.now());
        } else {
            FAIL() << "unknown step " << step;
        }
    }
    EXPECT_EQ(calls, std::vector<std::string>(GetParam().calls.begin(), GetParam().calls.end()));
    for (const std::string expected : GetParam().states) {
        const std::string path = expected.substr(0, expected.find('='));
        const auto state = plan.StateOf(path);
        EXPECT_EQ(path + "=" + (state ? BenchDeviceStateName(*state) : "-"), expected);
    }
}

const PlanCase kCases[] = {
    {"ANewDeviceStarts", {"begin", "+a"}, {"0 start a"}, {"a=running"}},
    {"NothingBeforeTheBenchBegins", {"+a", "begin"}, {}, {"a=-"}},
    {"DevicesPresentAtTheStartAreOnlyListed",
     {"begin a b", "+c"},
     {"0 start c"},
     {"a=idle", "b=idle", "c=running"}},
    {"DevicesPresentAtTheStartStartWhenIncluded", {"begin+ a b"}, {"0 start a", "0 start b"}},
    {"AnEndedDeviceIsNotStartedAgainWhilePluggedIn",
     {"begin", "+a", "end a", "+a", "wait 5000"},
     {"0 start a"},
     {"a=ended"}},
    {"PluggedInAgainItStartsAgain",
     {"begin", "+a", "end a", "-a", "wait 1000", "+a"},
     {"0 start a", "1000 start a"}},
    {"AListedDeviceUnpluggedAndPluggedInStarts", {"begin a", "-a", "+a"}, {"0 start a"}},
    {"UnplugUnderARunningSessionTellsIt",
     {"begin", "+a", "+b", "-a", "end a"},
     {"0 start a", "0 start b", "0 unplugged a"},
     {"a=-", "b=running"}},
    {"BackBeforeItsOldSessionEndedStartsAfterIt",
     {"begin", "+a", "-a", "+a", "wait 100", "end a"},
     {"0 start a", "0 unplugged a", "100 start a"},
     {"a=running"}},
    {"StopStartsNothingNewAndRunningOnesFinish",
     {"begin", "+a", "stop", "+b", "end a", "-a", "+a"},
     {"0 start a"},
     {"a=idle", "b=idle"}},
    {"BackAfterStopIsNotStarted",
     {"begin", "+a", "-a", "+a", "stop", "end a"},
     {"0 start a", "0 unplugged a"},
     {"a=idle"}},
    {"ADeviceThatCannotBeOpenedYetIsRetried",
     {"begin", "busy a", "+a", "wait 600", "free a", "wait 1000"},
     {"750 start a"}},
    {"NotStartedBeforeThreeSeconds", {"begin", "busy a", "+a", "wait 2999"}, {}, {"a=waiting"}},
    {"AfterThreeSecondsItStartsAnyway", {"begin", "busy a", "+a", "wait 10000"}, {"3000 start a"}},
    {"AnIncludedDeviceIsRetriedToo",
     {"busy a", "begin+ a", "wait 300", "free a", "wait 300"},
     {"500 start a"}},
    {"StopEndsTheWaiting",
     {"begin", "busy a", "+a", "stop", "free a", "wait 5000"},
     {},
     {"a=idle"}},
    {"UnpluggedWhileWaitingIsForgotten",
     {"begin", "busy a", "+a", "-a", "free a", "wait 5000"},
     {},
     {"a=-"}},
    {"ASecondAppearanceIsNoSecondSession", {"begin", "+a", "+a"}, {"0 start a"}},
    {"AnEndForAnUnknownDeviceIsIgnored", {"begin", "end a", "-a", "+b"}, {"0 start b"}},
    {"TwoLinksToOneDeviceStartOneSession",
     {"begin", "+p@1", "+i@1", "+q@2"},
     {"0 start p@1", "0 start q@2"},
     {"p@1=running", "i@1=ended", "q@2=running"}},
    {"TwoLinksPresentAndIncludedStartOnce",
     {"begin+ p@1 i@1 q@2"},
     {"0 start p@1", "0 start q@2"},
     {"i@1=ended"}},
    {"ASecondLinkWhileTheFirstWaitsStartsNothing",
     {"begin", "busy p@1", "+p@1", "+i@1", "free p@1", "wait 300"},
     {"250 start p@1"},
     {"i@1=ended"}},
    {"PluggedInAgainUnderTwoLinksStartsOnce",
     {"begin", "+p@1", "+i@1", "end p@1", "-p@1", "-i@1", "+i@1", "+p@1"},
     {"0 start p@1", "0 start i@1"},
     {"p@1=ended"}},
    {"ALinkToADeviceLeftAloneStartsNothing", {"begin p@1", "+i@1"}, {}, {"i@1=ended"}},
    // A held line starts nothing new; running sessions finish, and the devices that came
    // meanwhile start in the order they came once it is released.
    {"AHeldLineStartsTheWaitingInTurnWhenReleased",
     {"begin", "+a", "hold", "+c", "wait 10", "+b", "end a", "-a", "+a", "wait 10", "release"},
     {"0 start a", "0 held c", "10 held b", "10 held a", "20 start c", "20 start b",
      "20 start a"}},
    {"AHeldDeviceUnpluggedIsForgotten",
     {"begin", "hold", "+a", "-a", "release"},
     {"0 held a"},
     {"a=-"}},
    {"OneHeldSlotWaitsWhileTheOthersStart",
     {"begin", "+a", "end a", "hold a", "-a", "+a", "+b", "wait 10", "release"},
     {"0 start a", "0 held a", "0 start b", "10 start a"}},
    {"StopEndsTheHolding", {"begin", "hold", "+a", "stop", "release"}, {"0 held a"}, {"a=idle"}},
    // A session that could not reach its device is started again while the device stays:
    // 5 s later, then 10 s after the next.
    {"StartedAgainLaterAtGrowingIntervals",
     {"begin", "+a", "again a", "wait 5000", "again a", "wait 10000", "end a", "wait 60000"},
     {"0 start a", "5000 start a", "15000 start a"},
     {"a=ended"}},
    {"StartedAgainLaterOnlyWhileItStays",
     {"begin", "+a", "again a", "-a", "wait 60000"},
     {"0 start a"},
     {"a=-"}},
    {"StartedAgainLaterWaitsWhileTheLineIsHeld",
     {"begin", "+a", "again a", "hold", "wait 5000", "release"},
     {"0 start a", "5000 held a", "5000 start a"}},
};

INSTANTIATE_TEST_SUITE_P(Bench, BenchPlanRules, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(BenchPlan, AStartHookMayEndTheSessionAtOnce) {
    ManualClock clock;
    BenchPlan* self = nullptr;
    int starts = 0;
    BenchPlan plan(clock, {nullptr,
                           [&](const std::string& path) {
                               ++starts;
                               self->SessionEnded(path); // e.g. the port would not open
                           },
                           nullptr, nullptr, nullptr, nullptr});
    self = &plan;
    plan.Begin({}, false);
    plan.Appeared("/dev/serial/by-id/usb-x");
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(plan.StateOf("/dev/serial/by-id/usb-x"), BenchPlan::DeviceState::Ended);
    EXPECT_EQ(plan.Running(), 0);
    EXPECT_FALSE(plan.NextCheck());
}

TEST(BenchPlan, CountsRunningSessionsUntilTheyEnd) {
    ManualClock clock;
    BenchPlan plan(clock, {});
    plan.Begin({"a"}, true);
    plan.Appeared("b");
    plan.Removed("b"); // still running until its session ends
    EXPECT_EQ(plan.Running(), 2);
    plan.SessionEnded("a");
    plan.SessionEnded("b");
    EXPECT_EQ(plan.Running(), 0);
}

} // namespace
