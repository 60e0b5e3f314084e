#include "upgrade/sequencer.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "profile/connectionprofile.h"
#include "serial/comport.h"
#include "errors/commerrors.h"
#include "upgrade/replyparse.h"

namespace {

// Device dialogue. AT commands end in one carriage return.
constexpr std::string_view kModeSwitchTypeII{"\x01\x52\x04", 3};
constexpr std::string_view kModeSwitchOther{"\x01\x50\x04", 3};
constexpr std::string_view kModeSwitchAck{"\x01\x03\x04", 3};
constexpr std::string_view kReadyToReceive{"\x15", 1}; // the XMODEM receiver's first NAK
constexpr std::uint8_t kReturnToDeviceMode = 0x1A;
constexpr std::string_view kOk = "OK";

constexpr std::string_view kResetStatus = "Reseting MODEM, please wait...";
constexpr std::string_view kResetCommand = "AT+CFUN=1\r";
constexpr std::string_view kResetFailed = "ERROR: Resetting MODEM failed!";
constexpr std::string_view kDownloadCommand = "AT+WDWL\r";

} // namespace

UpgradeSequencer::UpgradeSequencer(SequencerHost& host, TScComPort& port, Clock& clock,
                                   const ConnectionProfile& profile, std::string appDir)
    : m_host(host), m_port(port), m_clock(clock), m_profile(profile),
      m_exchange(port, clock, [this](std::uint8_t byte) { m_host.EchoReceivedByte(byte); }),
      m_appDir(std::move(appDir)) {
    if (!m_appDir.empty() && m_appDir.back() != '/')
        m_appDir.push_back('/');
}

bool UpgradeSequencer::IsTypeIIDevice(const ConnectionProfile& profile) {
    return profile.ReadInt("DEVICETYPE", 1) == 0;
}

void UpgradeSequencer::StartUpgrade() {
    m_host.ShowError("");
    // From here on the exchange alone reads the port; the view only shows its echo.
    m_host.SetTerminalActive(false);
    m_versionAnswered = false;
    m_pluginPresent = false;
    m_state = kFirstState;
    m_host.SetStateTimerEnabled(true);
}

void UpgradeSequencer::GotoFinalState() {
    m_state = kFinalState;
    m_host.SetStateTimerEnabled(true);
}

void UpgradeSequencer::StateTimerTimer() {
    // Off first: the state may block for seconds, and no second tick may start meanwhile.
    // If the state throws (a port that went away), the timer stays off and State unchanged.
    m_host.SetStateTimerEnabled(false);
    if (RunState(m_state) == Outcome::Advance) {
        ++m_state;
        if (m_state < kFinished)
            m_host.SetStateTimerEnabled(true);
    }
}

void UpgradeSequencer::ScProtocolProtocolFinish(int ErrorCode) {
    if (ErrorCode != 0) {
        // Transfer errors are shown on the error line only, without a box.
        m_host.ShowError(ErrorMsg(ErrorCode));
        GotoFinalState();
    } else {
        ++m_state;
    }
    m_host.UpdateCommandStates();
    m_host.SetStateTimerEnabled(true);
}

UpgradeSequencer::Outcome UpgradeSequencer::RunState(int state) {
    switch (state) {
    case 1:
        return ModeSwitchState();
    case 2:
        return PluginQueryState();
    case 3:
        return VersionState();
    case 4:
        return SimpleState("Stopping OpenAT application, please wait...", "AT+WOPEN=0\r",
                           "ERROR: OpenAT application not stopped!");
    case 5:
        return FlashState("Clearing flash, please wait...", "AT+WOPEN=3\r",
                          "ERROR: Flash not cleared!");
    case 6:
        return FlashState("Removing plugin, please wait...", "AT+WOPEN=4\r",
                          "ERROR: Removing plugin failed!");
    case 7:
        return FileState("Updating downloader, Please wait...", kDownloaderFile,
                         "ERROR: Updating downloader failed!");
    case 8: {
        const Outcome outcome = SimpleState(kResetStatus, kResetCommand, kResetFailed);
        // The version query got "ERROR": ask again once the new downloader runs.
        if (outcome == Outcome::Advance && !m_versionAnswered)
            m_state = 1;
        return outcome;
    }
    case 9:
        return FileState("Updating firmware, Please wait...", m_firmwareFile,
                         "ERROR: Updating firmware failed!");
    case 10:
        return SimpleState(kResetStatus, kResetCommand, kResetFailed);
    case 11:
        return FileState("Updating plugin, Please wait...", kPluginFile,
                         "ERROR: Updating plugin failed!");
    case 12:
        return SimpleState(kResetStatus, kResetCommand, kResetFailed);
    case 13:
        return SimpleState("Starting OpenAT application, please wait...", "AT+WOPEN=1\r",
                           "ERROR: Starting OpenAT application failed!");
    case 14:
        return StackState();
    case 15:
        return ReturnState();
    default:
        return ReportError("ERROR: Unknown state??");
    }
}

UpgradeSequencer::Outcome UpgradeSequencer::ModeSwitchState() {
    m_host.ShowStatus("Setting NVX-310 to COM-direct");
    std::string reply;
    if (!RunExchange(m_typeIIDevice ? kModeSwitchTypeII : kModeSwitchOther, reply, kModeSwitchAck))
        return ReportError("ERROR: Could not set NVX-310 to COM-direct mode!");
    return Outcome::Advance;
}

UpgradeSequencer::Outcome UpgradeSequencer::PluginQueryState() {
    m_host.ShowStatus("Quering Plugin type, please wait...");
    std::string reply;
    // A modem that does not answer the plug-in query is simply not known to have it.
    if (RunExchange("AT+WIPCFG=3\r", reply, kOk))
        m_pluginPresent = ContainsText(UpperAscii(reply), "WIPSOFT");
    return Outcome::Advance;
}

UpgradeSequencer::Outcome UpgradeSequencer::VersionState() {
    m_host.ShowStatus("Quering MODEM version, please wait...");
    std::string reply;
    if (RunExchange("ATE1;I3\r", reply, kOk))
        m_versionAnswered = true;
    else if (!ContainsText(reply, "ERROR"))
        return ReportError("ERROR: NVX-310 Modem not responding!");
    return VersionCheck(reply);
}

UpgradeSequencer::Outcome UpgradeSequencer::VersionCheck(const std::string& reply) {
    // The wanted release is used as stored: a lower-case value never matches the
    // upper-cased reply, so such a modem is never taken for up to date.
    const std::string wanted = m_profile.ReadText("FWV");
    const std::string upper = UpperAscii(reply);
    const bool upToDate = ContainsText(upper, wanted);
    const bool release74 = ContainsText(upper, "R7.4");

    if (upToDate && m_pluginPresent) {
        m_host.ShowInfoBox("Congratulations your MODEM firmware and plugin is up to date!");
        GotoFinalState();
        return Outcome::Handled;
    }

    const int release = ReleaseNumber(reply);
    const std::string question = (release > 70 || release74)
                                     ? std::string("Are you sure you want to update the firmware?")
                                     : "Warning: MODEM release: R" + std::to_string(release) +
                                           " to old, are you sure you want to update the firmware?";
    if (!m_host.AskYesNo(question)) {
        GotoFinalState();
        return Outcome::Handled;
    }

    // The code comes from the modem and becomes part of a file name: HardwareCode accepts
    // only letters and digits, so it can name no other directory and holds no wildcard.
    const std::string code = HardwareCode(reply);
    if (code.empty())
        return ReportError("ERROR: Invalid MODEM hardware version!");
    m_firmwareFile = wanted + "_Q" + code + ".dwl";

    // All three files are checked before anything changes on the modem.
    if (!FileExists(m_firmwareFile))
        return ReportError("ERROR: Downloader file: " + m_firmwareFile + " not found!");
    if (!FileExists(kDownloaderFile))
        return ReportError("ERROR: Downloader file: dwl.dwl not found!");
    if (!FileExists(kPluginFile))
        return ReportError("ERROR: Plugin file: ads_WIPSoft_256KB.wpb.dwl not found!");
    return Outcome::Advance;
}

UpgradeSequencer::Outcome UpgradeSequencer::SimpleState(std::string_view status,
                                                        std::string_view command,
                                                        std::string_view failure) {
    m_host.ShowStatus(std::string(status));
    std::string reply;
    if (!RunExchange(command, reply, kOk))
        return ReportError(std::string(failure));
    return Outcome::Advance;
}

UpgradeSequencer::Outcome UpgradeSequencer::FlashState(std::string_view status,
                                                       std::string_view command,
                                                       std::string_view failure) {
    m_host.ShowStatus(std::string(status));
    std::string reply;
    // A modem with nothing to clear or remove answers ERROR; that is no failure here.
    // The test is case-sensitive, on the reply as received.
    if (!RunExchange(command, reply, kOk) && !ContainsText(reply, "ERROR"))
        return ReportError(std::string(failure));
    return Outcome::Advance;
}

UpgradeSequencer::Outcome UpgradeSequencer::FileState(std::string_view status,
                                                      std::string_view fileName,
                                                      std::string_view failure) {
    m_host.ShowStatus(std::string(status));
    std::string reply;
    if (!RunExchange(kDownloadCommand, reply, kReadyToReceive))
        return ReportError(std::string(failure));
    // The exact file state 3 checked; the timer stays off until the transfer finishes.
    m_host.StartFileTransfer(m_appDir + std::string(fileName));
    return Outcome::Handled;
}

UpgradeSequencer::Outcome UpgradeSequencer::StackState() {
    m_host.ShowStatus("Starting TCP/IP stack, please wait...");
    m_clock.sleepFor(kStackPause);
    std::string reply;
    if (!RunExchange("AT+WIPCFG=1\r", reply, kOk))
        return ReportError("ERROR: Starting TCP Stack failed!");
    m_state = 1; // verification pass: the next state is 2
    return Outcome::Advance;
}

UpgradeSequencer::Outcome UpgradeSequencer::ReturnState() {
    // The technician sees the device's answer to the return, and has a terminal afterwards.
    m_host.SetTerminalActive(true);
    m_host.ShowStatus("Returning to NVX-310 mode, please wait...");
    m_clock.sleepFor(kReturnPause);
    m_port.PutChar(kReturnToDeviceMode);
    m_host.ClearTerminal();
    m_host.ShowStatus("");
    return Outcome::Advance; // 16: finished, the timer stays off
}

bool UpgradeSequencer::RunExchange(std::string_view command, std::string& reply,
                                   std::string_view expected) {
    return m_exchange.ExchangeCommand(command, reply, expected, kReplyTimeout);
}

UpgradeSequencer::Outcome UpgradeSequencer::ReportError(const std::string& text) {
    m_host.ShowError(text);
    m_host.ShowInfoBox(text);
    GotoFinalState();
    return Outcome::Handled;
}

bool UpgradeSequencer::FileExists(std::string_view name) const {
    // An exact name: no wildcard expansion, so the file checked is the file sent.
    std::error_code error;
    return std::filesystem::is_regular_file(m_appDir + std::string(name), error);
}
