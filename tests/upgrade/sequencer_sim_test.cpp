// The sequencer against the device simulator on a mapped COM port, as a technician would
// meet it. File transfers are not run here (the session window's transfer component sends
// them); each hand-over is ended with a transfer error, which returns the device.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "sequencerfixture.h"
#include "support/simprocess.h"

using namespace std::chrono_literals;

namespace {

const std::string kPlainQuestion = "Are you sure you want to update the firmware?";
const std::string kCongratulation = "Congratulations your MODEM firmware and plugin is up to date!";
constexpr int kTransferFailed = -6005;

class SimSequencerTest : public ::testing::Test {
protected:
    // An expected text with '@' where the firmware folder searched is named.
    std::string InFolder(std::string text) const {
        if (const auto at = text.find('@'); at != std::string::npos)
            text.replace(at, 1, m_appDir);
        return text;
    }
    // clockFactor: see TestClock; 1 for a test whose peer's own time-outs must keep pace.
    explicit SimSequencerTest(int clockFactor = 20) : m_clock(clockFactor) {
        m_clock.SetPauseListener([this](std::chrono::milliseconds pause) {
            m_host.events.push_back("pause:" + std::to_string(pause.count()));
        });
    }

    void SetUp() override {
        if (!std::filesystem::exists(NVX_SIM_PATH))
            GTEST_SKIP() << "the device simulator was not built";
        m_appDir = m_dir.File("app") + "/";
        std::filesystem::create_directory(m_appDir);
        WriteFirmwareFiles(m_dir, "app");
        m_profile.SetText("COMPORT=9\r\nDEVICETYPE=1\r\nFWV=R7.47.0\r\n");
    }

    // Starts the simulator with `args`, opens COM9 mapped to it and starts the sequence.
    void Start(std::vector<std::string> args) {
        m_sim = std::make_unique<SimProcess>(std::move(args));
        OpenMappedPort(m_port, m_dir, m_sim->DevicePath());
        m_sequencer =
            std::make_unique<UpgradeSequencer>(m_host, m_port, m_clock, m_profile, m_appDir);
        m_sequencer->SetGeneration(GenerationOf(m_profile));
        m_sequencer->SetProbeWait(kTestProbeWait);
        m_sequencer->StartUpgrade();
    }

    void Run() {
        RunSequence(*m_sequencer, m_host, {kTransferFailed});
        EXPECT_EQ(m_sequencer->State(), UpgradeSequencer::kFinished);
    }

    // The record's MODE, CMD and RETURN lines: what the device made of the bytes it got.
    std::vector<std::string> Dialogue(bool waitForReturn) const {
        if (waitForReturn)
            EXPECT_TRUE(m_sim->WaitForRecord("RETURN", 3s).has_value());
        else
            std::this_thread::sleep_for(100ms);
        std::vector<std::string> lines;
        for (const auto& line : m_sim->RecordLines())
            if (line.rfind("MODE", 0) == 0 || line.rfind("CMD", 0) == 0 ||
                line.rfind("RETURN", 0) == 0)
                lines.push_back(line);
        return lines;
    }

    TempDir m_dir;
    std::string m_appDir;
    RecordingHost m_host;
    TestClock m_clock;
    ConnectionProfile m_profile;
    std::unique_ptr<SimProcess> m_sim;
    TScComPort m_port;
    std::unique_ptr<UpgradeSequencer> m_sequencer;
};

struct GenerationCase {
    const char* name;
    const char* deviceType;
    const char* simType;
    const char* modeLine;
};

void PrintTo(const GenerationCase& c, std::ostream* os) {
    *os << c.name;
}

class SimGeneration : public SimSequencerTest,
                      public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(SimGeneration, DeviceSeesTheStatesOneToSevenInOrder) {
    const GenerationCase& c = GetParam();
    m_profile.WriteText("DEVICETYPE", c.deviceType);
    Start({"--type", c.simType});
    Run();
    // The transfer failed with the receiver waiting: the device is returned past it.
    EXPECT_EQ(Dialogue(true),
              (std::vector<std::string>{c.modeLine, "CMD AT+WIPCFG=3", "CMD ATE1;I3", "CMD AT+CGSN",
                                        "CMD AT+WOPEN=0", "CMD AT+WOPEN=3", "CMD AT+WOPEN=4",
                                        "CMD AT+WDWL", "RETURN"}));
    EXPECT_EQ(m_host.Only("ask:"), std::vector<std::string>{kPlainQuestion});
    EXPECT_EQ(m_host.Only("transfer:"), std::vector<std::string>{m_appDir + "dwl.dwl"});
    EXPECT_TRUE(m_sequencer->PluginPresent());
    EXPECT_TRUE(m_sequencer->VersionAnswered());
    EXPECT_EQ(m_sequencer->FirmwareFile(), kFirmware);
}

INSTANTIATE_TEST_SUITE_P(Devices, SimGeneration,
                         ::testing::Values(GenerationCase{"TypeII", "0", "2", "MODE 01 52 04"},
                                           GenerationCase{"TypeIII", "1", "3", "MODE 01 50 04"}),
                         [](const auto& row) { return std::string(row.param.name); });

struct DeclineCase {
    const char* name;
    std::vector<std::string> args;
    std::string question;
    int pluginQueries = 1;
};

void PrintTo(const DeclineCase& c, std::ostream* os) {
    *os << c.name;
}

class SimDecline : public SimSequencerTest, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(SimDecline, DecliningReturnsTheDeviceWithoutAnError) {
    m_host.answers = {false};
    Start(GetParam().args);
    Run();
    EXPECT_EQ(m_host.Only("ask:"), std::vector<std::string>{GetParam().question});
    std::vector<std::string> dialogue{"MODE 01 50 04"};
    dialogue.insert(dialogue.end(), GetParam().pluginQueries, "CMD AT+WIPCFG=3");
    dialogue.insert(dialogue.end(), {"CMD ATE1;I3", "CMD AT+CGSN", "RETURN"});
    EXPECT_EQ(Dialogue(true), dialogue);
    EXPECT_EQ(m_host.Only("error:"), std::vector<std::string>{""});
    EXPECT_EQ(m_host.Only("pause:"), std::vector<std::string>{"6000"});
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SimDecline,
    ::testing::Values(
        DeclineCase{"R7_46", {}, kPlainQuestion},
        DeclineCase{"R6_57",
                    {"--release", "R6.57.0"},
                    "Warning: MODEM release: R6 to old, are you sure you want to update the "
                    "firmware?"},
        DeclineCase{"VersionInLowerCase", {"--fault", "cmd:ATE1:lower"}, kPlainQuestion},
        DeclineCase{"GarbageBeforeVersion", {"--fault", "cmd:ATE1:garbage"}, kPlainQuestion},
        DeclineCase{"PluginQueryError", {"--fault", "cmd:AT+WIPCFG=3:error"}, kPlainQuestion, 3}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SimSequencerTest, UpToDateDeviceWithPluginIsCongratulated) {
    Start({"--release", "R7.47.0"});
    Run();
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{kCongratulation});
    EXPECT_EQ(Dialogue(true), (std::vector<std::string>{"MODE 01 50 04", "CMD AT+WIPCFG=3",
                                                        "CMD ATE1;I3", "CMD AT+CGSN", "RETURN"}));
    EXPECT_EQ(m_sequencer->Result().modemSerial, "354270090123456");
}

TEST_F(SimSequencerTest, EmptyFlashAndNoPluginAnswersAreAccepted) {
    Start({"--empty-flash", "--no-plugin"});
    Run();
    EXPECT_EQ(Dialogue(true),
              (std::vector<std::string>{"MODE 01 50 04", "CMD AT+WIPCFG=3", "CMD AT+WIPCFG=3",
                                        "CMD AT+WIPCFG=3", "CMD ATE1;I3", "CMD AT+CGSN",
                                        "CMD AT+WOPEN=0", "CMD AT+WOPEN=3", "CMD AT+WOPEN=3",
                                        "CMD AT+WOPEN=3", "CMD AT+WOPEN=4", "CMD AT+WOPEN=4",
                                        "CMD AT+WOPEN=4", "CMD AT+WDWL", "RETURN"}));
    EXPECT_FALSE(m_sequencer->PluginPresent());
    EXPECT_EQ(m_host.Only("transfer:"), std::vector<std::string>{m_appDir + "dwl.dwl"});
}

// One switch unanswered, nobody answering "AT" either, the return a device left in COM-direct
// needs (one run of bytes whose line time is the pause of 537 ms), two more switches, then
// the error: three switches in all, as a device that never answers always heard.
TEST_F(SimSequencerTest, SilentDeviceGetsThreeModeSwitchesThenTheError) {
    Start({"--fault", "mode:silent"});
    Run();
    const std::string message = "ERROR: Could not set NVX-310 to COM-direct mode!";
    EXPECT_EQ(m_host.Only("error:"), (std::vector<std::string>{"", message}));
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{message});
    EXPECT_EQ(m_host.Only("pause:"), (std::vector<std::string>{"537", "6000"}));
    EXPECT_EQ(Dialogue(false), std::vector<std::string>(3, "MODE 01 50 04 silent"));
}

// A device that answers only the switch after the return is upgraded as any other.
TEST_F(SimSequencerTest, ADeviceThatAnswersAfterTheReturnGoesOn) {
    Start({"--fault", "mode:silent:1"});
    Run();
    EXPECT_EQ(m_host.Only("error:").front(), "");
    const auto dialogue = Dialogue(false);
    ASSERT_GE(dialogue.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(dialogue.begin(), dialogue.begin() + 3),
              (std::vector<std::string>{"MODE 01 50 04 silent", "MODE 01 50 04", "CMD AT+WIPCFG=3"}));
}

class SimSequencerRealTime : public SimSequencerTest {
protected:
    SimSequencerRealTime() : SimSequencerTest(1) {}
};

// A file that fails with the modem's receiver inside a block, a patient receiver that waits
// 5 s for the rest of it: the last state reaches past the receiver before the 0x1A, so the
// device takes it and is back in its own mode instead of left in COM-direct.
TEST_F(SimSequencerRealTime, AFailedFileStillReturnsTheDevice) {
    m_host.onTransfer = [this] {
        std::string block{"\x02\x01\xFE", 3};
        block += std::string(400, 'f');
        m_port.PutString(block);
        std::this_thread::sleep_for(200ms); // the part of a block is on the line
    };
    Start({"--baud", "19200", "--byte-wait-ms", "5000"});
    Run();
    ASSERT_TRUE(m_sim->WaitForRecord("RETURN", 10s).has_value()) << "the device was left in COM-direct";
    const auto lines = m_sim->RecordLines();
    const auto cancelled = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("CANCELLED 1", 0) == 0;
    });
    EXPECT_LT(cancelled, std::find(lines.begin(), lines.end(), "RETURN"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("FILE", 0) == 0; }),
              0);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    const char* missingFile;
    std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class SimRefusal : public SimSequencerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SimRefusal, NothingChangesOnTheModem) {
    const RefusalCase& c = GetParam();
    if (*c.missingFile)
        std::filesystem::remove(m_appDir + c.missingFile);
    Start(c.args);
    Run();
    EXPECT_EQ(m_host.Only("error:"), (std::vector<std::string>{"", InFolder(c.error)}));
    EXPECT_EQ(m_host.Only("box:"), std::vector<std::string>{InFolder(c.error)});
    EXPECT_TRUE(m_host.Only("transfer:").empty());
    EXPECT_EQ(Dialogue(true), (std::vector<std::string>{"MODE 01 50 04", "CMD AT+WIPCFG=3",
                                                        "CMD ATE1;I3", "CMD AT+CGSN", "RETURN"}));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, SimRefusal,
    ::testing::Values(
        RefusalCase{"MissingFirmware",
                    {},
                    "R7.47.0_Q2687RD.dwl",
                    "ERROR: Downloader file: R7.47.0_Q2687RD.dwl not found! (firmware folder: @) - "
                    "the folder holds no firmware image (<release>_Q<code>.dwl): put the image "
                    "there, or name the folder that holds the release's files (--firmware-dir in "
                    "batch mode, "
                    "Firmware folder in the Connect dialog)"},
        RefusalCase{"ParentDirectoryCode",
                    {"--hardware", "Q../../x"},
                    "",
                    "ERROR: Invalid MODEM hardware version!"},
        RefusalCase{
            "WildcardCode", {"--hardware", "Q*"}, "", "ERROR: Invalid MODEM hardware version!"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
