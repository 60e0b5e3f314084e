// The upgrade sequence as a whole: the states in order, their texts, the commands the
// device sees, the hand-overs to the transfer, the loops back to state 2 and the return to
// the device's own mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sequencerfixture.h"
#include "errors/commerrors.h"

using namespace std::chrono_literals;

namespace {

const std::string kPlainQuestion = "Are you sure you want to update the firmware?";
const std::string kCongratulation = "Congratulations your MODEM firmware and plugin is up to date!";

// One state of a first run against a modem that needs the upgrade: its status text and
// the command the device receives (binary bytes, or the AT text without its CR).
struct StateStep {
    int state;
    const char* status;
    std::string command;
};

const StateStep kFirstRun[] = {
    {1, "Setting NVX-310 to COM-direct", kOtherMode},
    {2, "Quering Plugin type, please wait...", "AT+WIPCFG=3"},
    {3, "Quering MODEM version, please wait...", "ATE1;I3"},
    {4, "Stopping OpenAT application, please wait...", "AT+WOPEN=0"},
    {5, "Clearing flash, please wait...", "AT+WOPEN=3"},
    {6, "Removing plugin, please wait...", "AT+WOPEN=4"},
    {7, "Updating downloader, Please wait...", "AT+WDWL"},
    {8, "Reseting MODEM, please wait...", "AT+CFUN=1"},
    {9, "Updating firmware, Please wait...", "AT+WDWL"},
    {10, "Reseting MODEM, please wait...", "AT+CFUN=1"},
    {11, "Updating plugin, Please wait...", "AT+WDWL"},
    {12, "Reseting MODEM, please wait...", "AT+CFUN=1"},
    {13, "Starting OpenAT application, please wait...", "AT+WOPEN=1"},
    {14, "Starting TCP/IP stack, please wait...", "AT+WIPCFG=1"},
    // the verification pass
    {2, "Quering Plugin type, please wait...", "AT+WIPCFG=3"},
    {3, "Quering MODEM version, please wait...", "ATE1;I3"},
    {15, "Returning to NVX-310 mode, please wait...", kReturn},
};

TEST_F(SequencerTest, FirstRunGoesThroughEveryStateAndVerifies) {
    Start();
    EXPECT_EQ(m_sequencer->State(), 1);
    EXPECT_EQ(m_host.events, (std::vector<std::string>{"error:", "terminal:off"}));
    Run();

    std::vector<std::string> statuses, commands;
    for (const auto& step : kFirstRun) {
        statuses.push_back(step.status);
        commands.push_back(step.command);
    }
    statuses.push_back("");
    EXPECT_EQ(m_host.Only("status:"), statuses);
    // The modem's serial number is asked once, right after the first version query, within
    // its state.
    commands.insert(std::find(commands.begin(), commands.end(), "ATE1;I3") + 1, "AT+CGSN");
    EXPECT_EQ(Visible(Commands()), Visible(commands));
    const std::string start = kOtherMode + "AT+WIPCFG=3\rATE1;I3\r";
    EXPECT_EQ(Visible(m_modem.Received().substr(0, start.size())), Visible(start));

    EXPECT_EQ(m_host.Only("transfer:"),
              (std::vector<std::string>{m_appDir + "dwl.dwl", m_appDir + kFirmware,
                                        m_appDir + "ads_WIPSoft_256KB.wpb.dwl"}));
    EXPECT_EQ(m_host.Only("update").size(), 3u);
    EXPECT_EQ(m_host.Only("ask:"), std::vector<std::string>{kPlainQuestion});
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{kCongratulation});
    EXPECT_EQ(m_host.Only("error:"), std::vector<std::string>{""});
    EXPECT_EQ(m_host.Only("pause:"), (std::vector<std::string>{"1000", "6000"}));
    EXPECT_EQ(m_sequencer->FirmwareFile(), kFirmware);
    EXPECT_TRUE(m_sequencer->VersionAnswered());
    EXPECT_TRUE(m_sequencer->PluginPresent());
    EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinished);
    EXPECT_NE(m_host.echoed.find("R7.47.0.201108091301.GL6110 Q2687RD"), std::string::npos);
}

TEST_F(SequencerTest, StackStatePausesOneSecondBeforeItsCommand) {
    Start();
    Run();
    const auto& e = m_host.events;
    auto stack = std::find(e.begin(), e.end(), "status:Starting TCP/IP stack, please wait...");
    ASSERT_NE(stack, e.end());
    EXPECT_EQ(*(stack + 1), "pause:1000");
    EXPECT_EQ(*(stack + 2), "status:Quering Plugin type, please wait...");
}

TEST_F(SequencerTest, FinalStateGivesTheTerminalBackThenPausesAndSendsOneReturnByte) {
    Start();
    Run();
    const std::vector<std::string> tail(m_host.events.end() - 6, m_host.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"box:" + kCongratulation, "terminal:on",
                                              "status:Returning to NVX-310 mode, please wait...",
                                              "pause:6000", "clear", "status:"}));
    const std::string received = m_modem.Received();
    EXPECT_EQ(std::count(received.begin(), received.end(), '\x1A'), 1);
    EXPECT_EQ(received.back(), '\x1A');
    EXPECT_FALSE(m_host.timerOn);
    EXPECT_FALSE(m_host.timerLog.back());
}

// DEVICETYPE chooses the mode switch: 0 is a type II device, anything else is not.
struct DeviceTypeCase {
    const char* entry;
    std::string command;
};

void PrintTo(const DeviceTypeCase& c, std::ostream* os) {
    *os << '"' << c.entry << '"';
}

class SequencerDeviceType : public SequencerTest,
                            public ::testing::WithParamInterface<DeviceTypeCase> {};

TEST_P(SequencerDeviceType, FirstStateSendsTheModeSwitchOfTheGeneration) {
    m_profile.SetText(std::string("FWV=R7.47.0\r\n") + GetParam().entry);
    Start();
    m_sequencer->StateTimerTimer();
    EXPECT_EQ(m_host.Only("status:"), std::vector<std::string>{"Setting NVX-310 to COM-direct"});
    EXPECT_EQ(m_sequencer->State(), 2);
    EXPECT_TRUE(m_host.timerOn);
    ASSERT_TRUE(m_modem.WaitForCommands(1, 2s));
    EXPECT_EQ(Visible(m_modem.Received()), Visible(GetParam().command));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SequencerDeviceType,
                         ::testing::Values(DeviceTypeCase{"DEVICETYPE=0", kTypeIIMode},
                                           DeviceTypeCase{"devicetype=0", kTypeIIMode},
                                           DeviceTypeCase{"DEVICETYPE=1", kOtherMode},
                                           DeviceTypeCase{"", kOtherMode},
                                           DeviceTypeCase{"DEVICETYPE=2", kOtherMode},
                                           DeviceTypeCase{"DEVICETYPE=abc", kOtherMode}),
                         [](const auto& row) { return CaseName(row.param.entry); });

class SequencerSilentDevice : public SequencerTest {
protected:
    SequencerSilentDevice() : SequencerTest(0) {}
};

// A device that does not answer the switch, nor the "AT" asked then, may be one left in
// COM-direct by an upgrade cut off in the middle of a file: it is returned (the rest of a
// block and the cancel for the modem's receiver, then the lone 0x1A) and switched twice
// more before the error, three switches in all.
TEST_F(SequencerSilentDevice, NoAcknowledgementReturnsTheDeviceAndTriesAgainBeforeTheError) {
    m_modem.On(kOtherMode, {""});
    m_modem.On("AT", {""});
    Start();
    const auto start = m_clock.now();
    Run();
    const std::string message = "ERROR: Could not set NVX-310 to COM-direct mode!";
    const std::string retry = "No answer from the device; it may still be in COM-direct after "
                              "an interrupted upgrade: returning it and trying again";
    EXPECT_EQ(
        m_host.events,
        (std::vector<std::string>{
            "error:", "terminal:off", "status:Setting NVX-310 to COM-direct", "status:" + retry,
            "pause:537", "error:" + message, "box:" + message, "terminal:on",
            "status:Returning to NVX-310 mode, please wait...", "pause:6000", "clear", "status:"}));
    // One attempt of one time-out, the question's wait, the return with its two quiet waits,
    // two more attempts, then the pause; the drains add a few polling slices.
    const auto least = 3 * 8000ms + UpgradeSequencer::kQuestionWait + 537ms + 2 * 1500ms + 6000ms;
    EXPECT_GE(m_clock.now() - start, least);
    EXPECT_LT(m_clock.now() - start, least + 4s);
    const std::string returned = std::string(1030, '\x18') + "\x18\x18\x18\x08\x08\x08" + kReturn;
    EXPECT_EQ(Visible(m_modem.Received()),
              Visible(kOtherMode + "AT\r" + returned + kOtherMode + kOtherMode + kReturn));
    EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinished);
}

// A device left in COM-direct with its modem in command mode: the modem answers the "AT"
// asked after the first unanswered switch, so the device gets the lone 0x1A after a quiet
// line (no run of bytes for a receiver) and one switch more. On a clock that runs (only
// faster), so the modem's answers in real time keep up with the exchanges.
TEST_F(SequencerTest, AModemInCommandModeIsReturnedAndSwitchedOnceMore) {
    m_modem.On(kOtherMode, {"", kAck});
    Start();
    Run();
    EXPECT_EQ(m_host.Only("error:"), std::vector<std::string>{""});
    const auto all = AllCommands();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(Visible(std::vector<std::string>(all.begin(), all.begin() + 5)),
              Visible({kOtherMode, "AT", kReturn, kOtherMode, "AT+WIPCFG=3"}));
    EXPECT_EQ(m_host.Only("status:")[1],
              "The device is still in COM-direct after an interrupted upgrade: returning it and "
              "trying again");
    EXPECT_EQ(m_modem.Received().find('\x18'), std::string::npos) << "no cancel was needed";
    EXPECT_EQ(m_sequencer->Result().outcome, "upgraded");
}

// After a reset the next command waits for the modem to answer "AT"; one that never does
// fails that state as its own exchange would have, without the command ever going out.
TEST_F(SequencerTest, AModemThatNeverComesBackFailsTheStateAfterTheReset) {
    m_modem.On("AT", {""});
    Start();
    Run();
    const std::string failure = "ERROR: Updating firmware failed!";
    EXPECT_EQ(m_host.Only("error:"), (std::vector<std::string>{"", failure}));
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{failure});
    EXPECT_EQ(m_modem.Count("AT+WDWL"), 1) << "only the downloader's";
    EXPECT_GE(m_modem.Count("AT"), 2);
    const auto commands = Commands();
    EXPECT_EQ(Visible(std::vector<std::string>(commands.end() - 2, commands.end())),
              Visible({"AT+CFUN=1", kReturn}));
}

// A device in its own mode that answers the switch hears nothing more: no "AT", no return.
TEST_F(SequencerTest, ADeviceThatAnswersTheSwitchIsAskedNothingMore) {
    Start();
    Run();
    const auto all = AllCommands();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(Visible(std::vector<std::string>(all.begin(), all.begin() + 2)),
              Visible({kOtherMode, "AT+WIPCFG=3"}));
}

TEST_F(SequencerTest, UpToDateWithPluginIsCongratulatedAndLeftAlone) {
    m_modem.On("AT+WIPCFG=3", {kPluginReply});
    m_modem.On("ATE1;I3", {kNewVersion});
    Start();
    Run();
    EXPECT_EQ(Visible(Commands()),
              Visible({kOtherMode, "AT+WIPCFG=3", "ATE1;I3", "AT+CGSN", kReturn}));
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{kCongratulation});
    EXPECT_TRUE(m_host.Only("ask:").empty());
    EXPECT_EQ(m_host.Only("error:"), std::vector<std::string>{""});
}

TEST_F(SequencerTest, UpToDateWithoutPluginIsAskedAndUpgraded) {
    m_modem.On("ATE1;I3", {kNewVersion});
    Start();
    Run();
    EXPECT_EQ(m_host.Only("ask:"), std::vector<std::string>{kPlainQuestion});
    EXPECT_EQ(m_modem.Count("AT+WOPEN=0"), 1);
    EXPECT_EQ(m_host.Only("transfer:").size(), 3u);
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{kCongratulation});
}

TEST_F(SequencerTest, StillOldAfterTheUpgradeAsksAgain) {
    m_modem.On("ATE1;I3", {kOldVersion});
    m_host.answers = {true, false};
    Start();
    Run();
    EXPECT_EQ(m_host.Only("ask:"), (std::vector<std::string>{kPlainQuestion, kPlainQuestion}));
    EXPECT_EQ(m_host.Only("transfer:").size(), 3u);
    EXPECT_EQ(m_host.Only("error:"),
              (std::vector<std::string>{"", "ERROR: The MODEM does not report release R7.47.0!"}));
    EXPECT_EQ(Commands().back(), kReturn);
}

TEST_F(SequencerTest, PluginQueryThatFailsAfterTheUpgradeCountsAsAbsent) {
    // Plug-in reported before the upgrade; after it the query fails: not confirmed, so no
    // congratulation, and a No to the new question leaves the upgrade unverified.
    m_modem.On("AT+WIPCFG=3", {kPluginReply, "ERROR\r\n"});
    m_modem.On("ATE1;I3", {kOldVersion, kNewVersion});
    m_host.answers = {true, false};
    Start();
    Run();
    EXPECT_FALSE(m_sequencer->PluginPresent());
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{});
    EXPECT_EQ(m_host.Only("ask:"), (std::vector<std::string>{kPlainQuestion, kPlainQuestion}));
    EXPECT_EQ(m_sequencer->Result().outcome, "unverified");
    // The error line says why, not just the record.
    EXPECT_EQ(m_host.Only("error:"),
              (std::vector<std::string>{"", "ERROR: The MODEM does not report release R7.47.0!"}));
    EXPECT_EQ(m_sequencer->Result().error, "ERROR: The MODEM does not report release R7.47.0!");
    EXPECT_EQ(m_sequencer->Result().pluginBefore, std::optional<bool>(true));
    EXPECT_EQ(m_sequencer->Result().pluginAfter, std::nullopt);
}

TEST_F(SequencerTest, PluginNamedWithoutOkDoesNotCount) {
    m_modem.On("AT+WIPCFG=3", {"+WIPCFG: WIPSOFT ERROR\r\n", "+WIPCFG: WIPSOFT ERROR\r\n",
                               "+WIPCFG: WIPSOFT ERROR\r\n", kPluginReply});
    m_modem.On("ATE1;I3", {kNewVersion});
    Start();
    Run();
    // not congratulated on the first pass: the plug-in was never confirmed by an OK
    EXPECT_EQ(m_host.Only("ask:"), std::vector<std::string>{kPlainQuestion});
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{kCongratulation});
}

TEST_F(SequencerTest, VersionAnsweredErrorQueriesAgainAfterTheNewDownloader) {
    const std::string errorReply = "R7.46.0 Q2687RD ERROR\r\n";
    m_modem.On("ATE1;I3", {errorReply, errorReply, errorReply, kNewVersion});
    m_modem.On("AT+WIPCFG=3", {kPluginReply});
    Start();
    Run();
    EXPECT_EQ(Visible(Commands()),
              Visible({kOtherMode, "AT+WIPCFG=3", "ATE1;I3", "ATE1;I3", "ATE1;I3", "AT+WOPEN=0",
                       "AT+WOPEN=3", "AT+WOPEN=4", "AT+WDWL", "AT+CFUN=1", "AT+WIPCFG=3", "ATE1;I3",
                       "AT+CGSN", kReturn}));
    EXPECT_EQ(m_sequencer->Result().modemSerial, std::optional<std::string>("354270090123456"));
    EXPECT_EQ(m_host.Only("transfer:"), std::vector<std::string>{m_appDir + "dwl.dwl"});
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{kCongratulation});
    EXPECT_TRUE(m_sequencer->VersionAnswered());
}

// The modem's serial number is asked after every answered version query while it is
// unknown, one attempt each; a modem that answers ERROR is not asked again.
struct SerialCase {
    const char* name;
    std::vector<std::string> replies; // to AT+CGSN, in turn
    int asked;                        // in a first run and its verification
    std::optional<std::string> serial;
};

class SequencerSerial : public SequencerTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SequencerSerial, IsAskedWhileUnknown) {
    const SerialCase& c = GetParam();
    m_modem.On("AT+CGSN", c.replies);
    Start();
    Run();
    EXPECT_EQ(m_sequencer->Result().outcome, "upgraded");
    EXPECT_EQ(m_modem.Count("AT+CGSN"), c.asked);
    EXPECT_EQ(m_sequencer->Result().modemSerial, c.serial);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SequencerSerial,
    ::testing::Values(SerialCase{"Answered", {kSerialReply}, 1, "354270090123456"},
                      SerialCase{"Refused", {"\r\nERROR\r\n"}, 1, std::nullopt},
                      SerialCase{"UnreadableThenAnswered",
                                 {"\r\n12\r\n\r\nOK\r\n", kSerialReply},
                                 2,
                                 "354270090123456"}),
    [](const auto& row) { return std::string(row.param.name); });

// A transfer that fails shows the engine's message on the error line only, then returns.
struct FinishCase {
    const char* name;
    std::deque<int> codes; // finish code of each hand-over in turn
    const char* lastCommandStatus;
    const char* failure; // the file state's own failure text
};

void PrintTo(const FinishCase& c, std::ostream* os) {
    *os << c.name;
}

class SequencerTransferFailure : public SequencerTest,
                                 public ::testing::WithParamInterface<FinishCase> {};

TEST_P(SequencerTransferFailure, ShowsTheMessageWithoutABoxAndReturns) {
    const FinishCase& c = GetParam();
    const int code = c.codes.back();
    Start();
    Run(c.codes);
    // The state's own failure first, so that no engine message reads as the whole story.
    EXPECT_EQ(m_host.Only("error:"),
              (std::vector<std::string>{"", std::string(c.failure) + " (" + ErrorMsg(code) + ")"}));
    EXPECT_EQ(m_sequencer->Result().error, m_host.Only("error:").back());
    EXPECT_TRUE(m_host.Only("box:").empty());
    EXPECT_EQ(m_host.Only("transfer:").size(), c.codes.size());
    EXPECT_EQ(m_host.Only("update").size(), c.codes.size());
    const auto statuses = m_host.Only("status:");
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[statuses.size() - 3], c.lastCommandStatus);
    EXPECT_EQ(statuses[statuses.size() - 2], "Returning to NVX-310 mode, please wait...");
    const auto commands = Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "AT+WDWL");
    EXPECT_EQ(Visible(commands.back()), Visible(kReturn));
    EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinished);
}

INSTANTIATE_TEST_SUITE_P(
    HandOvers, SequencerTransferFailure,
    ::testing::Values(FinishCase{"Downloader", {-6014}, "Updating downloader, Please wait...",
                                 "ERROR: Updating downloader failed!"},
                      FinishCase{"Firmware", {0, -6005}, "Updating firmware, Please wait...",
                                 "ERROR: Updating firmware failed!"},
                      FinishCase{"Plugin", {0, 0, -2}, "Updating plugin, Please wait...",
                                 "ERROR: Updating plugin failed!"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SequencerTest, TransferFinishedWithZeroRunsTheNextStateOnTheNextTick) {
    Start();
    for (int tick = 0; tick < 20 && !m_host.transferPending; ++tick)
        m_sequencer->StateTimerTimer();
    EXPECT_EQ(m_sequencer->State(), 7);
    EXPECT_FALSE(m_host.timerOn) << "no tick may run while the file is sent";
    m_host.transferPending = false;
    m_host.events.clear();
    m_sequencer->ScProtocolProtocolFinish(0);
    EXPECT_EQ(m_sequencer->State(), 8);
    EXPECT_EQ(m_host.events, std::vector<std::string>{"update"});
    EXPECT_TRUE(m_host.timerOn);
    m_sequencer->StateTimerTimer();
    EXPECT_EQ(m_host.Only("status:"), std::vector<std::string>{"Reseting MODEM, please wait..."});
    EXPECT_EQ(m_sequencer->State(), 9);
}

TEST_F(SequencerTest, UnknownStateReportsAndReturns) {
    m_modem.Start();
    m_sequencer = MakeSequencer(); // State 0: never started
    m_sequencer->StateTimerTimer();
    EXPECT_EQ(m_host.events, (std::vector<std::string>{"error:ERROR: Unknown state??",
                                                       "box:ERROR: Unknown state??"}));
    EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinalState);
    EXPECT_TRUE(m_host.timerOn);
    Run();
    EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinished);

    m_host.events.clear();
    m_sequencer->StateTimerTimer(); // a stray tick after the end
    EXPECT_EQ(m_host.Only("error:"), std::vector<std::string>{"ERROR: Unknown state??"});
    EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinalState);
}

TEST_F(SequencerTest, SendFailureLeavesTheTickWithTheTimerOffAndTheStateKept) {
    Start();
    m_port.Close();
    EXPECT_ANY_THROW(m_sequencer->StateTimerTimer());
    EXPECT_EQ(m_sequencer->State(), 1);
    EXPECT_FALSE(m_host.timerOn);
    EXPECT_EQ(m_host.Only("error:"), std::vector<std::string>{""});

    m_sequencer->GotoFinalState();
    EXPECT_ANY_THROW(m_sequencer->StateTimerTimer());
    EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinalState);
    EXPECT_FALSE(m_host.timerOn);
}

// What the sequence tells the session about each way it can end, for the upgrade's record.
struct OutcomeCase {
    const char* name;
    std::function<void(ScriptedModem&, RecordingHost&)> setUp;
    std::deque<int> finishCodes;
    const char* outcome;
    const char* error;
    std::vector<std::string> fileResults; // empty: the files were never checked
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class SequencerOutcome : public SequencerTest,
                         public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SequencerOutcome, IsReportedWithWhatWasLearnt) {
    const OutcomeCase& c = GetParam();
    c.setUp(m_modem, m_host);
    Start();
    Run(c.finishCodes);
    const UpgradeResult& result = m_sequencer->Result();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    std::vector<std::string> results;
    for (const FileOutcome& file : result.files)
        results.push_back(file.result);
    EXPECT_EQ(results, c.fileResults);
    EXPECT_EQ(result.hardware, std::optional<std::string>("2687RD"));
    EXPECT_FALSE(m_sequencer->ModemAtStake());
    EXPECT_EQ(result.versionBefore,
              std::string(c.name) == "up to date"
                  ? "R7.47.0.201108091301.GL6110 Q2687RD 080911 17:04"
                  : "R7.46.0.201108091301.GL6110 Q2687RD 080911 17:04");
    if (std::string(c.outcome) == "upgraded") {
        EXPECT_EQ(result.versionAfter, "R7.47.0.201108091301.GL6110 Q2687RD 080911 17:04");
        EXPECT_EQ(result.pluginBefore, false);
        EXPECT_EQ(result.pluginAfter, true);
    }
}

const std::vector<std::string> kNoneSent(3, "not sent");

INSTANTIATE_TEST_SUITE_P(
    Endings, SequencerOutcome,
    ::testing::Values(
        OutcomeCase{"upgraded", [](auto&, auto&) {}, {}, "upgraded", "",
                    std::vector<std::string>(3, "sent")},
        OutcomeCase{"up to date",
                    [](ScriptedModem& modem, auto&) {
                        modem.On("AT+WIPCFG=3", {kPluginReply});
                        modem.On("ATE1;I3", {kNewVersion});
                    },
                    {}, "up to date", "", {}},
        OutcomeCase{"declined", [](auto&, RecordingHost& host) { host.answers = {false}; }, {},
                    "declined", "", {}},
        OutcomeCase{"failed transfer", [](auto&, auto&) {}, {0, -6005}, "failed",
                    "ERROR: Updating firmware failed! (Cancel requested)",
                    {"sent", "failed", "not sent"}},
        OutcomeCase{"failed command",
                    [](ScriptedModem& modem, auto&) { modem.On("AT+WOPEN=0", {"ERROR\r\n"}); },
                    {}, "failed", "ERROR: OpenAT application not stopped!", kNoneSent}),
    [](const ::testing::TestParamInfo<OutcomeCase>& param) {
        std::string name = param.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

} // namespace
