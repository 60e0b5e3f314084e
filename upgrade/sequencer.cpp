#include "upgrade/sequencer.h"

#include <string>
#include <utility>
#include <vector>

#include "errors/commerrors.h"
#include "profile/connectionprofile.h"
#include "profile/release.h"
#include "serial/comport.h"
#include "serial/remotedevice.h"
#include "upgrade/devicereturn.h"
#include "upgrade/firmwarefolder.h"
#include "upgrade/replyparse.h"

namespace {

// Device dialogue. AT commands end in one carriage return.
constexpr std::string_view kModeSwitchAck{"\x01\x03\x04", 3};
constexpr std::string_view kReadyToReceive{"\x15", 1}; // the XMODEM receiver's first NAK
constexpr std::uint8_t kReturnToDeviceMode = 0x1A;
constexpr std::string_view kOk = "OK";
constexpr std::string_view kResetCommand = "AT+CFUN=1\r";
constexpr std::string_view kDownloadCommand = "AT+WDWL\r";
constexpr std::string_view kClearFlashCommand = "AT+WOPEN=3\r";
constexpr std::string_view kSerialCommand = "AT+CGSN\r";

// The texts the technician knows from the device's service documents. "Quering",
// "Reseting" and "to old" are spelled as those documents spell them: leave them so.
constexpr std::string_view kPluginQueryStatus = "Quering Plugin type, please wait...";
constexpr std::string_view kVersionQueryStatus = "Quering MODEM version, please wait...";
constexpr std::string_view kResetStatus = "Reseting MODEM, please wait...";
constexpr std::string_view kTooOldQuestion =
    " to old, are you sure you want to update the firmware?";

constexpr std::string_view kProbeCommand = "AT\r";
constexpr std::string_view kReturnFromCommandModeStatus =
    "The device is still in COM-direct after an interrupted upgrade: returning it and trying "
    "again";
constexpr std::string_view kReturnAndRetryStatus =
    "No answer from the device; it may still be in COM-direct after an interrupted upgrade: "
    "returning it and trying again";

constexpr std::string_view kResetFailed = "ERROR: Resetting MODEM failed!";
constexpr std::string_view kUpToDate =
    "Congratulations your MODEM firmware and plugin is up to date!";

// The files in the order they are sent.
constexpr std::size_t kDownloader = 0;
constexpr std::size_t kImage = 1;
constexpr std::size_t kPlugin = 2;

std::optional<std::string> AnswerOrNull(std::string_view reply) {
    std::string answer = AnswerLines(reply);
    if (answer.empty())
        return std::nullopt;
    return answer;
}

} // namespace

UpgradeSequencer::UpgradeSequencer(SequencerHost& host, TScComPort& port, Clock& clock,
                                   const ConnectionProfile& profile, std::string appDir)
    : m_host(host), m_port(port), m_clock(clock), m_profile(profile),
      m_exchange(port, clock, [this](std::uint8_t byte) { m_host.EchoReceivedByte(byte); }),
      m_appDir(std::move(appDir)) {
    if (!m_appDir.empty() && m_appDir.back() != '/')
        m_appDir.push_back('/');
}

void UpgradeSequencer::StartUpgrade() {
    m_host.ShowError("");
    // From here on the exchange alone reads the port; the view only shows its echo.
    m_host.SetTerminalActive(false);
    m_versionAnswered = false;
    m_pluginPresent = false;
    m_verifying = false;
    m_versionQueried = false;
    m_restarting = false;
    m_serialRefused = false;
    m_atStake = false;
    m_comDirect = false;
    m_receiverMayListen = false;
    m_flashCleared = false;
    m_result = UpgradeResult{};
    m_state = kFirstState;
    m_host.SetStateTimerEnabled(true);
}

void UpgradeSequencer::GotoFinalState() {
    m_state = kFinalState;
    m_host.SetStateTimerEnabled(true);
}

void UpgradeSequencer::StateTimerTimer() {
    // Off first: no second tick may start while this one runs. If the state throws (a port
    // that went away), the timer stays off and State unchanged.
    m_host.SetStateTimerEnabled(false);
    Apply(RunState(m_state));
}

void UpgradeSequencer::Apply(const Step& step) {
    switch (step.kind) {
    case Step::Kind::Advance:
        ++m_state;
        m_host.SetStateTimerEnabled(true);
        return;
    case Step::Kind::GoTo:
        m_state = step.state;
        m_host.SetStateTimerEnabled(true);
        return;
    case Step::Kind::Error:
        m_host.ShowError(step.text);
        SetOutcome("failed", step.text);
        m_host.ShowInfoBox(step.text);
        GotoFinalState();
        return;
    case Step::Kind::Final:
        GotoFinalState();
        return;
    case Step::Kind::HandOver:
        return; // the timer stays off until the transfer's finish
    case Step::Kind::Finished:
        m_state = kFinished;
        return;
    }
}

void UpgradeSequencer::ScProtocolProtocolFinish(int ErrorCode, const std::string& sentSha256) {
    FileOutcome& file = m_result.files.at(m_sending);
    file.seconds = std::chrono::duration<double>(m_clock.now() - m_sendStart).count();
    if (ErrorCode != 0) {
        std::string detail = ErrorMsg(ErrorCode);
        // The catalogue cannot know which server went away or misbehaved; the port does.
        if (ErrorCode == RemoteConnectionLostCode || ErrorCode == RemoteProtocolErrorCode)
            detail += ": " + m_port.DevicePath();
        FailTransfer(detail);
        return;
    }
    file.result = "sent";
    file.sentBytes = file.size;
    m_receiverMayListen = false;
    if (!sentSha256.empty())
        file.sha256 = sentSha256;
    ++m_state;
    m_host.UpdateCommandStates();
    m_host.SetStateTimerEnabled(true);
}

void UpgradeSequencer::TransferNotStarted(const std::string& reason) {
    FileOutcome& file = m_result.files.at(m_sending);
    file.seconds = std::chrono::duration<double>(m_clock.now() - m_sendStart).count();
    FailTransfer(reason);
}

void UpgradeSequencer::FailTransfer(const std::string& detail) {
    // Transfer errors are shown on the error line only, without a box. The state's own text
    // says what is at stake; the engine's says why ("Cancel requested" alone reads like the
    // technician's own cancel).
    m_result.files.at(m_sending).result = "failed";
    const std::string text = m_sendingFailure + " (" + detail + ")";
    m_host.ShowError(text);
    SetOutcome("failed", text);
    GotoFinalState();
    m_host.UpdateCommandStates();
    m_host.SetStateTimerEnabled(true);
}

UpgradeSequencer::Step UpgradeSequencer::RunState(int state) {
    switch (state) {
    case 1:
        // The release names the image file beside the program: a value that could name a
        // file anywhere else is refused before anything goes to the device.
        if (!IsValidRelease(m_profile.ReadText("FWV")))
            return Step::Error("ERROR: Invalid firmware release!");
        return ModeSwitchState();
    case 2:
        return PluginQueryState();
    case 3:
        return VersionState();
    case 4:
        return SimpleState("Stopping OpenAT application, please wait...", "AT+WOPEN=0\r",
                           "ERROR: OpenAT application not stopped!");
    case 5:
        return FlashState("Clearing flash, please wait...", kClearFlashCommand,
                          "ERROR: Flash not cleared!");
    case 6:
        return FlashState("Removing plugin, please wait...", "AT+WOPEN=4\r",
                          "ERROR: Removing plugin failed!");
    case 7:
        return FileState("Updating downloader, Please wait...", kDownloader,
                         "ERROR: Updating downloader failed!");
    case 8:
        // The version query got "ERROR": ask again once the new downloader runs.
        return ResetState(m_versionAnswered ? 9 : 2);
    case 9:
        return FileState("Updating firmware, Please wait...", kImage,
                         "ERROR: Updating firmware failed!");
    case 10:
        return ResetState(11);
    case 11:
        return FileState("Updating plugin, Please wait...", kPlugin,
                         "ERROR: Updating plugin failed!");
    case 12:
        return ResetState(13);
    case 13:
        return SimpleState("Starting OpenAT application, please wait...", "AT+WOPEN=1\r",
                           "ERROR: Starting OpenAT application failed!");
    case 14:
        return StackState();
    case 15:
        return ReturnState();
    default:
        return Step::Error("ERROR: Unknown state??");
    }
}

UpgradeSequencer::Step UpgradeSequencer::ModeSwitchState() {
    m_host.ShowStatus("Setting NVX-310 to COM-direct");
    // From the first byte of the switch on, the device may be in COM-direct.
    m_comDirect = true;
    const std::string_view command = m_generation.modeSwitch;
    std::string reply;
    if (RunExchange(command, reply, kModeSwitchAck, 1))
        return Step::Advance();
    // An upgrade cut off earlier may have left the device in COM-direct: its modem takes the
    // switch for text, or its receiver, in the middle of a file, for block data.
    const bool commandMode = ModemAnswersAt();
    m_host.ShowStatus(
        std::string(commandMode ? kReturnFromCommandModeStatus : kReturnAndRetryStatus));
    m_receiverMayListen = !commandMode; // a session stopped now returns the device the same way
    ReturnDeviceToOwnMode(m_port, m_clock, !commandMode);
    // Whatever listened has been reached past; a switch that is answered now starts afresh.
    m_receiverMayListen = false;
    reply.clear();
    if (RunExchange(command, reply, kModeSwitchAck, CommandExchange::kAttempts - 1))
        return Step::Advance();
    return Step::Error("ERROR: Could not set NVX-310 to COM-direct mode!");
}

bool UpgradeSequencer::ModemAnswersAt() {
    std::string reply;
    return m_exchange.ExchangeCommand(kProbeCommand, reply, kOk,
                                      m_exchange.ProbeWindow(kQuestionWait), 1);
}

bool UpgradeSequencer::ModemBack() {
    if (!m_restarting)
        return true;
    m_restarting = false;
    return m_exchange.AwaitDevice(kProbeCommand, kOk, m_probeWait, kRestartLimit) !=
           CommandExchange::Readiness::Silent;
}

UpgradeSequencer::Step UpgradeSequencer::PluginQueryState() {
    m_host.ShowStatus(std::string(kPluginQueryStatus));
    std::string reply;
    if (ModemBack() && RunExchange("AT+WIPCFG=3\r", reply, kOk)) {
        m_pluginPresent = ContainsText(UpperAscii(reply), "WIPSOFT");
        if (m_verifying)
            m_result.pluginAfter = m_pluginPresent;
        else if (!m_result.pluginBefore)
            m_result.pluginBefore = m_pluginPresent;
    } else if (m_verifying) {
        // Only a modem that has just confirmed its plug-in counts as upgraded.
        m_pluginPresent = false;
    }
    // Before the upgrade, a modem that does not answer is simply not known to have it.
    return Step::Advance();
}

UpgradeSequencer::Step UpgradeSequencer::VersionState() {
    m_host.ShowStatus(std::string(kVersionQueryStatus));
    std::string reply;
    const bool answered = RunExchange("ATE1;I3\r", reply, kOk);
    if (m_verifying) {
        m_result.versionAfter = answered ? AnswerOrNull(reply) : std::nullopt;
    } else if (!m_versionQueried) {
        m_versionQueried = true;
        if (answered)
            m_result.versionBefore = AnswerOrNull(reply);
        if (const std::string code = HardwareCode(reply); !code.empty())
            m_result.hardware = code;
    }
    // Which modem this is, whatever cable it hangs on: read-only, asked of every modem that
    // answers its version while the number is unknown (an old downloader answers neither),
    // and nothing it answers (or not) changes the upgrade.
    if (answered)
        QueryModemSerial();
    m_host.ResultChanged(m_result);
    if (answered)
        m_versionAnswered = true;
    else if (!ContainsText(reply, "ERROR"))
        return Step::Error("ERROR: NVX-310 Modem not responding!");
    return VersionCheck(reply);
}

void UpgradeSequencer::QueryModemSerial() {
    if (m_result.modemSerial || m_serialRefused)
        return;
    // One attempt: a modem that does not know the command says so at once, and is not
    // asked again.
    std::string reply;
    if (RunExchange(kSerialCommand, reply, kOk, 1)) {
        if (std::string serial = ModemSerialOf(reply); !serial.empty())
            m_result.modemSerial = std::move(serial);
    } else if (ContainsText(UpperAscii(reply), "ERROR")) {
        m_serialRefused = true;
    }
}

UpgradeSequencer::Step UpgradeSequencer::VersionCheck(const std::string& reply) {
    // The wanted release is used as stored: a lower-case value never matches the
    // upper-cased reply, so such a modem is never taken for up to date.
    const std::string wanted = m_profile.ReadText("FWV");
    const std::string upper = UpperAscii(reply);
    const bool upToDate = ContainsText(upper, wanted);
    const bool release74 = ContainsText(upper, "R7.4");

    if (upToDate && m_pluginPresent) {
        SetOutcome(m_verifying ? "upgraded" : "up to date", "");
        m_host.ShowInfoBox(std::string(kUpToDate));
        return Step::Final();
    }

    const int release = ReleaseNumber(reply);
    const std::string question =
        (release > 70 || release74)
            ? std::string("Are you sure you want to update the firmware?")
            : "Warning: MODEM release: R" + std::to_string(release) + std::string(kTooOldQuestion);
    if (!m_host.AskYesNo(question)) {
        // After all three files went in, a No leaves an upgrade the modem did not confirm.
        if (m_verifying) {
            const std::string text = "ERROR: The MODEM does not report release " + wanted + "!";
            m_host.ShowError(text);
            SetOutcome("unverified", text);
        } else {
            SetOutcome("declined", "");
        }
        return Step::Final();
    }
    m_atStake = true;
    m_verifying = false;

    // The code comes from the modem and becomes part of a file name: HardwareCode accepts
    // only letters and digits, so it can name no other directory and holds no wildcard.
    const std::string code = HardwareCode(reply);
    if (code.empty())
        return Step::Error("ERROR: Invalid MODEM hardware version!");
    m_firmwareFile = wanted + "_Q" + code + ".dwl";
    return CheckFiles();
}

UpgradeSequencer::Step UpgradeSequencer::CheckFiles() {
    // All three files are checked before anything changes on the modem: each must read to
    // its end, and match SHA256SUMS when that lies beside them. What was read is what the
    // transfers must send. Missing files keep the texts technicians know, in their order.
    const std::string downloader(kDownloaderFile), plugin(kPluginFile);
    const std::vector<std::string> reportOrder = {m_firmwareFile, downloader, plugin};
    const FirmwareCheckResult check = FirmwareFolder(m_appDir, m_profile.ReadText(kFirmwareKeysKey))
                                          .CheckFiles(reportOrder, m_maxFileSize);

    m_result.files.clear();
    for (const std::string& name : {downloader, m_firmwareFile, plugin}) {
        FileOutcome file;
        file.name = name;
        for (const CheckedFile& checked : check.files)
            if (checked.name == name) {
                file.size = checked.size;
                file.sha256 = checked.sha256;
            }
        m_result.files.push_back(file);
    }
    m_result.signedBy.reset();
    if (!check.error)
        m_result.signedBy = check.signedBy;
    m_host.ResultChanged(m_result);
    if (!check.error)
        return Step::Advance();
    const FirmwareCheckError& error = *check.error;
    // The texts name the file alone; which folder was searched follows them.
    const std::string searched = " (firmware folder: " + m_appDir + ")";
    if (error.kind != FirmwareProblem::Missing)
        return Step::Error(error.text + searched);
    if (error.name == plugin)
        return Step::Error("ERROR: Plugin file: ads_WIPSoft_256KB.wpb.dwl not found!" + searched);
    if (error.name != m_firmwareFile)
        return Step::Error("ERROR: Downloader file: " + error.name + " not found!" + searched);
    return Step::Error("ERROR: Downloader file: " + error.name + " not found!" + searched +
                       FirmwareFolder(m_appDir).ReleasesAdvice());
}

UpgradeSequencer::Step UpgradeSequencer::SimpleState(std::string_view status,
                                                     std::string_view command,
                                                     std::string_view failure) {
    m_host.ShowStatus(std::string(status));
    std::string reply;
    if (!ModemBack() || !RunExchange(command, reply, kOk))
        return Step::Error(std::string(failure));
    return Step::Advance();
}

UpgradeSequencer::Step UpgradeSequencer::FlashState(std::string_view status,
                                                    std::string_view command,
                                                    std::string_view failure) {
    m_host.ShowStatus(std::string(status));
    if (command == kClearFlashCommand)
        m_flashCleared = true; // from the moment the modem may act on it
    std::string reply;
    // A modem with nothing to clear or remove answers ERROR; that is no failure here.
    // The test is case-sensitive, on the reply as received.
    if (!RunExchange(command, reply, kOk) && !ContainsText(reply, "ERROR"))
        return Step::Error(std::string(failure));
    return Step::Advance();
}

UpgradeSequencer::Step UpgradeSequencer::FileState(std::string_view status, std::size_t file,
                                                   std::string_view failure) {
    m_host.ShowStatus(std::string(status));
    if (!ModemBack())
        return Step::Error(std::string(failure));
    // From the command on, the modem's receiver may be waiting for the file.
    m_receiverMayListen = true;
    std::string reply;
    if (!RunExchange(kDownloadCommand, reply, kReadyToReceive))
        return Step::Error(std::string(failure));
    // Exactly the file that was checked; the timer stays off until the transfer finishes.
    const FileOutcome& checked = m_result.files.at(file);
    m_sending = file;
    m_sendingFailure = std::string(failure);
    m_sendStart = m_clock.now();
    m_host.StartFileTransfer(m_appDir + checked.name, checked.size, checked.sha256);
    return Step::HandOver();
}

UpgradeSequencer::Step UpgradeSequencer::ResetState(int next) {
    m_host.ShowStatus(std::string(kResetStatus));
    std::string reply;
    if (!RunExchange(kResetCommand, reply, kOk))
        return Step::Error(std::string(kResetFailed));
    m_restarting = true; // the next state's command waits for the modem to come back
    return Step::GoTo(next);
}

UpgradeSequencer::Step UpgradeSequencer::StackState() {
    m_host.ShowStatus("Starting TCP/IP stack, please wait...");
    m_clock.sleepFor(kStackPause);
    std::string reply;
    if (!RunExchange("AT+WIPCFG=1\r", reply, kOk))
        return Step::Error("ERROR: Starting TCP Stack failed!");
    m_verifying = true;
    return Step::GoTo(2); // the verification pass
}

UpgradeSequencer::Step UpgradeSequencer::ReturnState() {
    // The technician sees the device's answer to the return, and has a terminal afterwards.
    m_host.SetTerminalActive(true);
    m_host.ShowStatus("Returning to NVX-310 mode, please wait...");
    m_clock.sleepFor(kReturnPause);
    // After a file that failed, the modem's receiver may still wait inside it and would take
    // a plain 0x1A for block data: the device is returned past it, as a hand-back does.
    if (m_receiverMayListen)
        ReturnDeviceToOwnMode(m_port, m_clock, true);
    else
        m_port.PutChar(kReturnToDeviceMode);
    m_comDirect = false;
    m_receiverMayListen = false;
    m_host.ClearTerminal();
    m_host.ShowStatus("");
    return Step::Finished();
}

bool UpgradeSequencer::RunExchange(std::string_view command, std::string& reply,
                                   std::string_view expected, int attempts) {
    return m_exchange.ExchangeCommand(command, reply, expected, kReplyTimeout, attempts);
}

void UpgradeSequencer::SetOutcome(std::string outcome, std::string error) {
    if (outcome == "upgraded")
        m_flashCleared = false;
    m_result.outcome = std::move(outcome);
    m_result.error = std::move(error);
    m_atStake = false;
    m_host.OutcomeKnown(m_result);
}
