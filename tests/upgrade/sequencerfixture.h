#pragma once
// The sequencer on a mapped port against a scripted modem, with a host that records every
// call and answers the confirmation box from a list, and a clock that records the pauses.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mappedport.h"
#include "profile/connectionprofile.h"
#include "scriptedmodem.h"
#include "testclock.h"
#include "upgrade/sequencer.h"

// Every call as one event: "status:<text>", "error:<text>", "box:<text>", "ask:<text>",
// "terminal:on|off", "clear", "transfer:<path>", "update", "pause:<ms>". The timer and the
// echo are kept apart (they would drown the rest).
class RecordingHost final : public SequencerHost {
public:
    void ShowStatus(const std::string& text) override { events.push_back("status:" + text); }
    void ShowError(const std::string& text) override { events.push_back("error:" + text); }
    void ShowInfoBox(const std::string& text) override { events.push_back("box:" + text); }
    bool AskYesNo(const std::string& text) override {
        events.push_back("ask:" + text);
        if (answers.empty())
            return true;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    void SetTerminalActive(bool active) override {
        events.push_back(active ? "terminal:on" : "terminal:off");
    }
    void EchoReceivedByte(std::uint8_t byte) override { echoed.push_back(static_cast<char>(byte)); }
    void ClearTerminal() override { events.push_back("clear"); }
    void SetStateTimerEnabled(bool enabled) override {
        timerOn = enabled;
        timerLog.push_back(enabled);
    }
    void StartFileTransfer(const std::string& path, std::int64_t, const std::string&) override {
        events.push_back("transfer:" + path);
        transferPending = true;
        if (onTransfer)
            onTransfer();
    }
    void UpdateCommandStates() override { events.push_back("update"); }

    // The events of one kind, without their prefix ("status:" gives the status texts).
    std::vector<std::string> Only(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0)
                out.push_back(e.substr(prefix.size()));
        return out;
    }

    std::vector<std::string> events;
    std::string echoed;
    std::deque<bool> answers; // answers to the confirmation box; Yes once they run out
    bool timerOn = false;
    std::vector<bool> timerLog;
    bool transferPending = false;
    std::function<void()> onTransfer; // plays the transfer's first bytes, when set
};

// How long a probe after a reset waits in the tests (100 ms real at twenty times speed).
inline constexpr std::chrono::milliseconds kTestProbeWait{2000};

// Replies of a modem that works.
inline const std::string kAck = "\x01\x03\x04";
inline const std::string kOkReply = "\r\nOK\r\n";
inline const std::string kNoPluginReply = "\r\n+WIPCFG: 0\r\n\r\nOK\r\n";
inline const std::string kPluginReply = "\r\n+WIPCFG: 1,\"WIPSOFT\",\"v5.43\"\r\n\r\nOK\r\n";
inline std::string VersionReply(const std::string& release, const std::string& rest = "") {
    return "ATE1;I3\r\r\n" + release + ".201108091301.GL6110 Q2687RD 080911 17:04" + rest +
           "\r\n\r\nOK\r\n";
}
inline const std::string kSerialReply = "AT+CGSN\r\r\n354270090123456\r\n\r\nOK\r\n";
inline const std::string kOldVersion = VersionReply("R7.46.0");
inline const std::string kNewVersion = VersionReply("R7.47.0");
inline const std::string kFirmware = "R7.47.0_Q2687RD.dwl";

inline const std::string kTypeIIMode = "\x01\x52\x04";
inline const std::string kOtherMode = "\x01\x50\x04";
inline const std::string kReturn = "\x1A";

// Plays the session window: ticks while the timer is on and ends each transfer the
// sequencer starts with the next code of `finishCodes` (0 once they run out), until the
// sequence rests (timer off, no transfer running).
inline void RunSequence(UpgradeSequencer& sequencer, RecordingHost& host,
                        std::deque<int> finishCodes) {
    for (int step = 0; step < 500; ++step) {
        if (host.timerOn) {
            sequencer.StateTimerTimer();
        } else if (host.transferPending) {
            host.transferPending = false;
            int code = 0;
            if (!finishCodes.empty()) {
                code = finishCodes.front();
                finishCodes.pop_front();
            }
            sequencer.ScProtocolProtocolFinish(code);
        } else {
            break;
        }
    }
    ASSERT_FALSE(host.timerOn) << "the sequence did not come to rest";
}

// The firmware files a working installation has beside the program.
inline void WriteFirmwareFiles(const TempDir& dir, const std::string& sub) {
    for (const std::string& name :
         {kFirmware, std::string("dwl.dwl"), std::string("ads_WIPSoft_256KB.wpb.dwl")})
        dir.WriteFile(sub + "/" + name, "image of " + name);
}

class SequencerTest : public ::testing::Test {
protected:
    // An expected text with '@' where the firmware folder searched is named.
    std::string InFolder(std::string text) const {
        if (const auto at = text.find('@'); at != std::string::npos)
            text.replace(at, 1, m_appDir);
        return text;
    }
    // clockFactor: see TestClock (0 = manual time, for a device that stays silent).
    explicit SequencerTest(int clockFactor = 20) : m_clock(clockFactor), m_modem(m_pty) {
        m_clock.SetPauseListener([this](std::chrono::milliseconds pause) {
            m_host.events.push_back("pause:" + std::to_string(pause.count()));
        });
    }

    void SetUp() override {
        m_appDir = m_dir.File("app") + "/";
        std::filesystem::create_directory(m_appDir);
        WriteFirmwareFiles(m_dir, "app");
        OpenMappedPort(m_port, m_dir, m_pty.SlavePath());
        m_profile.SetText("COMPORT=9\r\nDEVICETYPE=1\r\nFWV=R7.47.0\r\n");
        // A modem that needs the upgrade and reports the new release and its plug-in once
        // it has had it.
        m_modem.On(kTypeIIMode, {kAck});
        m_modem.On(kOtherMode, {kAck});
        m_modem.On("AT+WIPCFG=3", {kNoPluginReply, kPluginReply});
        m_modem.On("ATE1;I3", {kOldVersion, kNewVersion});
        m_modem.On("AT+CGSN", {kSerialReply});
        for (const char* command :
             {"AT+WOPEN=0", "AT+WOPEN=3", "AT+WOPEN=4", "AT+CFUN=1", "AT+WOPEN=1", "AT+WIPCFG=1"})
            m_modem.On(command, {kOkReply});
        m_modem.On("AT+WDWL", {"\x15"});
        // Asked after every reset until it answers; this modem is back at once.
        m_modem.On("AT", {kOkReply});
    }

    // Starts the modem and the sequence the way the session window does.
    void Start() {
        m_modem.Start();
        m_sequencer = MakeSequencer();
        m_sequencer->StartUpgrade();
    }

    std::unique_ptr<UpgradeSequencer> MakeSequencer() {
        auto sequencer =
            std::make_unique<UpgradeSequencer>(m_host, m_port, m_clock, m_profile, m_appDir);
        sequencer->SetGeneration(GenerationOf(m_profile));
        // On a clock twenty times faster the modem's answer to a probe, in real time, needs
        // more than the product's probe wait.
        sequencer->SetProbeWait(kTestProbeWait);
        return sequencer;
    }

    // Runs the sequence until it rests (RunSequence), then waits for the device to have the
    // return byte when the sequence finished.
    void Run(std::deque<int> finishCodes = {}) {
        RunSequence(*m_sequencer, m_host, std::move(finishCodes));
        if (m_sequencer->State() == UpgradeSequencer::kFinished) {
            ASSERT_TRUE(m_modem.WaitFor(kReturn, std::chrono::seconds(3)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // nothing may follow
        }
    }

    // What the device received, as commands, once nothing more is coming; the "AT" probes
    // after a reset left out (how many go out depends on the machine's pace, see
    // AllCommands for them).
    std::vector<std::string> Commands() const {
        std::vector<std::string> commands;
        for (std::string& command : m_modem.Commands())
            if (command != "AT")
                commands.push_back(std::move(command));
        return commands;
    }
    std::vector<std::string> AllCommands() const { return m_modem.Commands(); }

    static std::string Visible(const std::string& bytes) { return ::Visible(bytes); }
    static std::vector<std::string> Visible(std::vector<std::string> commands) {
        for (auto& c : commands)
            c = ::Visible(c);
        return commands;
    }

    PtyPair m_pty;
    TempDir m_dir;
    std::string m_appDir;
    RecordingHost m_host;
    TestClock m_clock;
    TScComPort m_port;
    ConnectionProfile m_profile;
    ScriptedModem m_modem;
    std::unique_ptr<UpgradeSequencer> m_sequencer;
};
