// Whole upgrades in batch mode over lines that answer late: the simulator delays every byte
// each way, as a device across a network does, on a local pseudo-terminal and behind
// ser2net. Each must end upgraded, with the new release and the plug-in verified, and no
// command may have been answered with what was left of another's answer.

#include <fstream>
#include <gtest/gtest.h>

#include "history/upgradehistory.h"
#include "support/pty.h"
#include "support/ser2netprocess.h"
#include "support/simprocess.h"
#include "upgraderprocess.h"

namespace {

using namespace std::chrono_literals;

struct SlowLine {
    int delayMs;
    int jitterMs;
    int resetMs;
    const char* port; // "pty", "rfc2217" or "socket"
};

void PrintTo(const SlowLine& c, std::ostream* os) {
    *os << c.port << " " << c.delayMs << " ms";
}

std::string NameOf(const SlowLine& c) {
    return std::string(c.port) + "_" + std::to_string(c.delayMs) + "ms" +
           (c.jitterMs ? "_jitter" + std::to_string(c.jitterMs) : "") + "_reset" +
           std::to_string(c.resetMs);
}

class SlowLineBatch : public ::testing::TestWithParam<SlowLine> {
protected:
    SlowLineBatch() {
        dir.WriteFile("dwl.dwl", std::string(1500, 'd'));
        dir.WriteFile("R7.47.0_Q2687RD.dwl", std::string(3000, 'f'));
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", std::string(1000, 'p'));
    }
    TempDir dir;
};

TEST_P(SlowLineBatch, UpgradesAndVerifies) {
    const SlowLine& c = GetParam();
    std::string delay = std::to_string(c.delayMs);
    if (c.jitterMs)
        delay += ":" + std::to_string(c.jitterMs);
    SimProcess sim({"--baud", "19200", "--delay", delay, "--reset-ms", std::to_string(c.resetMs)});
    std::unique_ptr<Ser2netProcess> server;
    std::string port = sim.DevicePath();
    if (std::string(c.port) != "pty") {
        server = std::make_unique<Ser2netProcess>(sim.DevicePath());
        port = std::string(c.port) == "rfc2217" ? server->Rfc2217Url() : server->SocketUrl();
    }

    UpgraderProcess program(dir, {"--batch", "--port", port, "--type", "III", "--release",
                                  "R7.47.0", "--yes", "--json"});
    const std::optional<int> code = program.Wait(280s);
    ASSERT_TRUE(code) << "still running; stderr: " << program.Errors();
    EXPECT_EQ(*code, 0) << program.Errors();
    const auto records = ReadHistory(dir.File("nvx310-upgrader-history.jsonl"));
    ASSERT_EQ(records.size(), 1u);
    const UpgradeRecord& record = records[0];
    EXPECT_EQ(record.outcome, "upgraded") << record.error.value_or("");
    EXPECT_NE(record.version_after.value_or("").find("R7.47.0"), std::string::npos);
    EXPECT_EQ(record.plugin_after, std::optional<bool>(true));

    // The trace: every command's reply starts with its own echo (the mode switch, answered
    // by the device itself, has none), and nothing was taken for an answer it was not.
    ASSERT_TRUE(record.trace);
    std::ifstream trace(*record.trace);
    int commands = 0;
    for (std::string line; std::getline(trace, line);) {
        const auto sent = line.find("sent AT");
        if (sent == std::string::npos)
            continue;
        ++commands;
        const auto got = line.find(" got ", sent);
        ASSERT_NE(got, std::string::npos) << line;
        const std::string command = line.substr(sent + 5, got - sent - 5);
        const std::string reply = line.substr(got + 5);
        if (reply.rfind("nothing", 0) == 0)
            continue; // a probe the restarting modem did not hear
        EXPECT_EQ(reply.substr(0, command.size()), command) << line;
    }
    EXPECT_GT(commands, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SlowLineBatch,
    ::testing::Values(SlowLine{0, 0, 300, "pty"}, SlowLine{60, 0, 300, "pty"},
                      SlowLine{250, 0, 300, "pty"}, SlowLine{500, 0, 300, "pty"},
                      SlowLine{0, 0, 3000, "pty"}, SlowLine{500, 0, 3000, "pty"},
                      SlowLine{250, 0, 500, "rfc2217"}, SlowLine{500, 50, 500, "rfc2217"},
                      SlowLine{500, 50, 500, "socket"}),
    [](const auto& row) { return NameOf(row.param); });

} // namespace
