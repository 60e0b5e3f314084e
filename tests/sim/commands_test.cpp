// The simulated device's own mode and its modem's command dialogue.

#include "simterminal.h"
#include "support/simprocess.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

// The two three-byte mode switches. The simulator records each switch by its bytes in hex, so
// kSwitchII shows up as "MODE 01 52 04" and kSwitchIII as "MODE 01 50 04", which is how the
// ModeSwitch cases tell them apart in the record.
const std::string kSwitchII("\x01\x52\x04", 3);
const std::string kSwitchIII("\x01\x50\x04", 3);
// Both switches are acknowledged with these same three bytes, and only by a device of the matching
// type; EnterComDirect requires exactly them.
const std::string kAck("\x01\x03\x04", 3);
// The default answer to ATI3 and AT+CGMR. ReleaseAndHardwareOptions shows that --release replaces
// the leading "R7.46.0" and --hardware replaces "Q2687RD", while the rest of the text is kept.
const std::string kVersion = "R7.46.0.201108091301.Q2687RD 2131816 080911 17:01";

// With echo on, a reply is the echoed command with its CR, then CR LF, the result and CR LF:
// Ok("AT") is "AT\r\r\nOK\r\n". With echo off the echo part is absent, as in kNoEchoOk.
std::string Ok(const std::string& echo) {
    return echo + "\r\r\nOK\r\n";
}
std::string Error(const std::string& echo) {
    return echo + "\r\r\nERROR\r\n";
}

// Switches the device into COM-direct, where the modem answers AT commands. An ASSERT in a void
// helper only returns from the helper, so a missing ack marks the test failed while the caller
// carries on.
void EnterComDirect(SimTerminal& term, const std::string& sw = kSwitchIII) {
    term.Write(sw);
    ASSERT_EQ(term.Read(3, 2s), kAck);
}

// --- device mode -----------------------------------------------------------------------

struct ModeCase {
    const char* name;
    // Passed to --type as "2" or "3".
    const char* type;
    std::string sent;
    // Whether the switch is acknowledged and whether, after it, the modem answers AT.
    bool answered;
    // The single record line the switch must leave; a switch meant for the other type is recorded
    // with " ignored" after its bytes.
    const char* record;
};

// Lets gtest name a case in its output by its name rather than by printing its fields.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class ModeSwitch : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSwitch, AnswersOnlyItsOwnGeneration) {
    const ModeCase& c = GetParam();
    SimProcess sim({"--type", c.type});
    SimTerminal term(sim.DevicePath());
    term.Write("hello\r" + c.sent); // its console is not simulated: ignored quietly
    // Drain waits for 300 ms of quiet, so an ack that should not come is still caught even when it
    // comes late.
    EXPECT_EQ(term.Drain(300ms), c.answered ? kAck : "");
    // Exactly one line: the "hello\r" sent in device mode leaves nothing in the record.
    EXPECT_EQ(sim.RecordLines(), std::vector<std::string>{c.record});
    // Only in COM-direct does the modem answer.
    EXPECT_EQ(term.Command("AT", 500ms), c.answered ? Ok("AT") : "");
}

// Each type answers its own switch and ignores the other's. The last argument names each instance
// after ModeCase::name, e.g. Sim/ModeSwitch.AnswersOnlyItsOwnGeneration/TypeIIGetsIII.
INSTANTIATE_TEST_SUITE_P(
    Sim, ModeSwitch,
    ::testing::Values(ModeCase{"TypeIII", "3", kSwitchIII, true, "MODE 01 50 04"},
                      ModeCase{"TypeIIGetsIII", "2", kSwitchIII, false, "MODE 01 50 04 ignored"},
                      ModeCase{"TypeII", "2", kSwitchII, true, "MODE 01 52 04"},
                      ModeCase{"TypeIIIGetsII", "3", kSwitchII, false, "MODE 01 52 04 ignored"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SimDevice, LoneCtrlZReturnsToDeviceMode) {
    SimProcess sim;
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    // A lone Ctrl-Z (0x1a) in COM-direct returns to device mode. The return shows only in the
    // record, so the test waits for it before probing the modem.
    term.Write("\x1a");
    ASSERT_TRUE(sim.WaitForRecord("RETURN", 2s));
    EXPECT_EQ(term.Command("AT", 300ms), ""); // device mode again: no modem
    // The device must accept the switch again after a return, and the modem must then answer as
    // before.
    EnterComDirect(term);
    EXPECT_EQ(term.Command("AT"), Ok("AT"));
}

TEST(SimDevice, SilentModeSwitchFaultCountsDown) {
    // The last field of the fault is a count: the first two switches get no answer and are
    // recorded as "silent", and the third is acknowledged as usual.
    SimProcess sim({"--fault", "mode:silent:2"});
    SimTerminal term(sim.DevicePath());
    for (int i = 0; i < 2; ++i) {
        term.Write(kSwitchIII);
        // The attempt number tells which of the two switches was answered.
        EXPECT_EQ(term.Drain(200ms), "") << "attempt " << i;
    }
    EnterComDirect(term);
    EXPECT_EQ(sim.RecordLines(),
              (std::vector<std::string>{"MODE 01 50 04 silent", "MODE 01 50 04 silent",
                                        "MODE 01 50 04"}));
}

// --- modem dialogue --------------------------------------------------------------------

struct Step {
    // Sent with a CR appended by SimTerminal::Command.
    std::string command;
    std::string reply; // exact, echo included
};

// One simulator per case: args go to its command line and the steps run in order on it. Settings
// such as echo and the application state therefore carry from step to step.
struct DialogueCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
};

void PrintTo(const DialogueCase& c, std::ostream* os) {
    *os << c.name;
}

class Dialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, RepliesExactly) {
    const DialogueCase& c = GetParam();
    SimProcess sim(c.args);
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    for (const auto& step : c.steps)
        EXPECT_EQ(term.Command(step.command), step.reply) << step.command;
    // Nothing may follow the last result code of the last step.
    EXPECT_EQ(term.Drain(50ms), "");
    // The simulator must end with status 0 after the dialogue.
    EXPECT_EQ(sim.Stop(), 0);
}

// With echo off, a reply starts right at its CR LF.
const std::string kNoEchoOk = "\r\nOK\r\n";
const std::string kNoEchoError = "\r\nERROR\r\n";

// In brief: lower-case "at" is accepted and unknown commands get ERROR. ATE1 sent while echo is
// off is not echoed. An information line is framed by CR LF and followed by another CR LF before
// OK. The plug-in's AT+WIPCFG fails once the application is stopped with AT+WOPEN=0, and it also
// fails with --no-plugin. AT+WOPEN=3 and =4 each succeed once, only with the application stopped
// and only when there is something to clear or remove. A LF is echoed but ignored, a backspace
// removes the byte before it, and text before "AT" is not a fault.
INSTANTIATE_TEST_SUITE_P(
    Sim, Dialogue,
    ::testing::Values(
        DialogueCase{"EchoAndResults",
                     {},
                     {{"AT", Ok("AT")},
                      {"at", Ok("at")},
                      {"ATX9", Error("ATX9")},
                      {"AT+NOSUCH=1", Error("AT+NOSUCH=1")},
                      {"ATE0", Ok("ATE0")},
                      {"AT", kNoEchoOk},
                      {"ATE1", kNoEchoOk},
                      {"AT", Ok("AT")}}},
        DialogueCase{"CompoundVersionQuery",
                     {},
                     {{"ATE1;I3", "ATE1;I3\r\r\n" + kVersion + "\r\n\r\nOK\r\n"},
                      {"ATE0", Ok("ATE0")},
                      // Echo follows the setting in force when the line arrived.
                      {"ATE1;I3", "\r\n" + kVersion + "\r\n" + kNoEchoOk},
                      {"AT+CGMR", "AT+CGMR\r\r\n" + kVersion + "\r\n\r\nOK\r\n"}}},
        DialogueCase{"ReleaseAndHardwareOptions",
                     {"--release", "R6.57.1", "--hardware", "Q2686H"},
                     {{"ATI3", "ATI3\r\r\nR6.57.1.201108091301.Q2686H 2131816 080911 17:01\r\n" +
                                   kNoEchoOk}}},
        DialogueCase{"VersionTextOption",
                     {"--version-text", "R73a no hardware code"},
                     {{"ATI3", "ATI3\r\r\nR73a no hardware code\r\n" + kNoEchoOk}}},
        DialogueCase{"PluginInstalled",
                     {},
                     {{"AT+WIPCFG=3", "AT+WIPCFG=3\r\r\nWIPsoft v5.42\r\n" + kNoEchoOk},
                      {"AT+WIPCFG=1", Ok("AT+WIPCFG=1")},
                      // The plug-in's commands vanish with its host application...
                      {"AT+WOPEN=0", Ok("AT+WOPEN=0")},
                      {"AT+WIPCFG=3", Error("AT+WIPCFG=3")},
                      {"AT+WOPEN=1", Ok("AT+WOPEN=1")},
                      {"AT+WIPCFG=3", "AT+WIPCFG=3\r\r\nWIPsoft v5.42\r\n" + kNoEchoOk}}},
        DialogueCase{
            "NoPlugin",
            {"--no-plugin"},
            {{"AT+WIPCFG=3", Error("AT+WIPCFG=3")}, {"AT+WIPCFG=1", Error("AT+WIPCFG=1")}}},
        DialogueCase{"ClearFlashAndRemovePlugin",
                     {},
                     {// ...and flash and plug-in stay while the application runs.
                      {"AT+WOPEN=3", Error("AT+WOPEN=3")},
                      {"AT+WOPEN=4", Error("AT+WOPEN=4")},
                      {"AT+WOPEN=0", Ok("AT+WOPEN=0")},
                      {"AT+WOPEN?", "AT+WOPEN?\r\r\n+WOPEN: 0\r\n" + kNoEchoOk},
                      {"AT+WOPEN=3", Ok("AT+WOPEN=3")},
                      {"AT+WOPEN=3", Error("AT+WOPEN=3")},
                      {"AT+WOPEN=4", Ok("AT+WOPEN=4")},
                      {"AT+WOPEN=4", Error("AT+WOPEN=4")},
                      {"AT+WOPEN=1", Ok("AT+WOPEN=1")},
                      {"AT+WIPCFG=3", Error("AT+WIPCFG=3")}}},
        DialogueCase{"NothingToClearOrRemove",
                     {"--empty-flash", "--no-plugin"},
                     {{"AT+WOPEN=0", Ok("AT+WOPEN=0")},
                      {"AT+WOPEN=3", Error("AT+WOPEN=3")},
                      {"AT+WOPEN=4", Error("AT+WOPEN=4")}}},
        DialogueCase{"LineEditing",
                     {},
                     {// LF is ignored, backspace edits, text before "AT" is noise.
                      {"\nAT+WOPEN=1", "\nAT+WOPEN=1\r\r\nOK\r\n"},
                      {"AT+WOPEN=9\b1", Ok("AT+WOPEN=9\b1")},
                      {"xyzAT", Ok("xyzAT")}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Each command line is recorded as "CMD" followed by the line as received. A compound line stays
// in one piece, and a byte outside printable text is written as an escape such as \x7F.
TEST(SimModem, RecordsEveryCommandLineAsReceived) {
    SimProcess sim;
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    term.Command("AT+WIPCFG=3");
    term.Command("ATE1;I3");
    term.Command("junk\x7f");
    // Gives the simulator time to take the last line before the record is read; the reply to that
    // line is not checked.
    term.Drain(100ms);
    EXPECT_EQ(sim.RecordLines(), (std::vector<std::string>{"MODE 01 50 04", "CMD AT+WIPCFG=3",
                                                           "CMD ATE1;I3", "CMD junk\\x7F"}));
}

TEST(SimModem, ResetIsDeafForAMomentThenShowsBanner) {
    // Deaf for long enough that a busy machine cannot let the command arrive after it.
    SimProcess sim({"--reset-ms", "3000", "--banner", "+WIND: 4"});
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    ASSERT_EQ(term.Command("ATE0"), Ok("ATE0"));
    // AT+CFUN=1 is answered first, and then the modem resets. Lines sent during the next 3000 ms
    // are dropped, and then the --banner line comes, framed by CR LF.
    EXPECT_EQ(term.Command("AT+CFUN=1"), kNoEchoOk);
    EXPECT_EQ(term.Command("AT", 200ms), ""); // lost while it restarts
    // ReadUntil stops at the banner, so no byte of it is left for the next Command.
    EXPECT_EQ(term.ReadUntil("+WIND: 4\r\n", 10s), "\r\n+WIND: 4\r\n");
    EXPECT_EQ(term.Command("AT"), Ok("AT")); // echo is back on after a reset
    // The AT lost during the reset leaves no CMD line; only the one sent after the banner is
    // recorded.
    EXPECT_EQ(sim.RecordLines(), (std::vector<std::string>{"MODE 01 50 04", "CMD ATE0",
                                                           "CMD AT+CFUN=1", "RESET", "CMD AT"}));
}

// --- command faults --------------------------------------------------------------------

struct FaultCase {
    const char* name;
    // "cmd:", the command it matches and the kind; the test adds ":1" as the count.
    std::string fault;
    std::string command;
    std::string firstReply; // to the faulty command
    // The record line the fault must leave; WaitForRecord matches it as a prefix, as the FILE
    // lines in the XMODEM tests show.
    std::string faultRecord;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CommandFault, AppliesOnceThenAnswersNormally) {
    const FaultCase& c = GetParam();
    SimProcess sim({"--fault", c.fault + ":1"});
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    // A short time-out, since the silent case never sends a result code and Command then returns
    // what came by the deadline.
    EXPECT_EQ(term.Command(c.command, 500ms), c.firstReply);
    // No late bytes may follow the faulty reply.
    EXPECT_EQ(term.Drain(100ms), "");
    EXPECT_EQ(term.Command(c.command), Ok(c.command)); // COUNT 1: the fault is used up
    EXPECT_TRUE(sim.WaitForRecord(c.faultRecord, 1s)) << c.faultRecord;
}

// The Silent case spells its fault in lower case while the command is sent in upper case, so the
// fault's match ignores case. Silent sends only the echo, and Error answers ERROR. LowerCase turns
// the result code into "ok", which Command still takes as the end because it matches in upper
// case. Garbage puts five bytes between the echo and the result; their length is given because one
// of them is a NUL.
INSTANTIATE_TEST_SUITE_P(
    Sim, CommandFault,
    ::testing::Values(FaultCase{"Silent", "cmd:at+wopen=0:silent", "AT+WOPEN=0", "AT+WOPEN=0\r",
                                "FAULT silent AT+WOPEN=0"},
                      FaultCase{"Error", "cmd:AT+WOPEN=1:error", "AT+WOPEN=1", Error("AT+WOPEN=1"),
                                "FAULT error AT+WOPEN=1"},
                      FaultCase{"LowerCase", "cmd:AT+WIPCFG=1:lower", "AT+WIPCFG=1",
                                "AT+WIPCFG=1\r\r\nok\r\n", "FAULT lower AT+WIPCFG=1"},
                      FaultCase{"Garbage", "cmd:AT:garbage", "AT",
                                "AT\r" + std::string("\xFF\x00~#@", 5) + "\r\nOK\r\n",
                                "FAULT garbage AT"}),
    [](const auto& p) { return std::string(p.param.name); });

// Without a count, the error fault applies to every matching line. AT+WOPEN? still reporting 1
// shows that the command was never carried out.
TEST(SimModem, ErrorFaultDoesNotCarryOutTheCommand) {
    SimProcess sim({"--fault", "cmd:AT+WOPEN=0:error"});
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    EXPECT_EQ(term.Command("AT+WOPEN=0"), Error("AT+WOPEN=0"));
    EXPECT_EQ(term.Command("AT+WOPEN=0"), Error("AT+WOPEN=0")); // no count: every time
    EXPECT_EQ(term.Command("AT+WOPEN?"), "AT+WOPEN?\r\r\n+WOPEN: 1\r\n" + kNoEchoOk);
}

// The version line and the result code are lowered too, while the echo keeps the case it was sent
// in.
TEST(SimModem, LowerCaseFaultLowersTheWholeAnswer) {
    SimProcess sim({"--fault", "cmd:ATE1;I3:lower"});
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    EXPECT_EQ(term.Command("ATE1;I3"),
              "ATE1;I3\r\r\nr7.46.0.201108091301.q2687rd 2131816 080911 17:01\r\n\r\nok\r\n");
}

TEST(SimModem, TrickleFaultSendsBytesUntilTheNextCommandLine) {
    // The field after "trickle" is the interval between bytes; with no count, the fault is not
    // used up.
    SimProcess sim({"--fault", "cmd:AT+WOPEN=0:trickle:50"});
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    term.Write("AT+WOPEN=0\r");
    // Exactly the echo is read, so the first trickled byte is left for the next read.
    ASSERT_EQ(term.Read(11, 2s), "AT+WOPEN=0\r");
    // A bound for a busy machine, not a measure of the pace.
    EXPECT_EQ(term.Read(5, 10s), ".....");
    EXPECT_TRUE(sim.WaitForRecord("FAULT trickle AT+WOPEN=0", 1s));

    // The next command line ends it; a byte already on its way may still come with the echo.
    std::string reply = term.Command("AT+WOPEN?");
    // Strips dots that were already on their way when the next line arrived and got mixed into its
    // reply.
    reply.erase(std::remove(reply.begin(), reply.end(), '.'), reply.end());
    EXPECT_EQ(reply, "AT+WOPEN?\r\r\n+WOPEN: 1\r\n" + kNoEchoOk); // not carried out
    // The trickle has stopped: nothing more comes.
    EXPECT_EQ(term.Drain(300ms), "");
}

TEST(SimModem, TrickleFaultEndsWhenTheLineIsReturned) {
    // Here a count of 1 follows the interval.
    SimProcess sim({"--fault", "cmd:AT:trickle:50:1"});
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    term.Write("AT\r");
    ASSERT_EQ(term.Read(3, 2s), "AT\r");
    EXPECT_EQ(term.Read(3, 10s), "...");
    // A Ctrl-Z ends the trickle by returning the line to device mode.
    term.Write("\x1a");
    ASSERT_TRUE(sim.WaitForRecord("RETURN", 2s));
    term.Drain(100ms); // what was sent before the return
    // After the first drain, the line must stay quiet.
    EXPECT_EQ(term.Drain(300ms), "");
    EnterComDirect(term);
    EXPECT_EQ(term.Command("AT"), Ok("AT")); // COUNT 1: used up
}

// --- the program -----------------------------------------------------------------------

TEST(SimProgram, LinkPointsToTheDeviceWhileRunning) {
    // TempDir gives a directory in which the link can be made.
    TempDir dir;
    const std::string link = dir.File("COM7");
    std::string device;
    {
        // --link makes a symbolic link at the given path pointing to the simulator's
        // pseudo-terminal.
        SimProcess sim({"--link", link});
        device = sim.DevicePath();
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);
        // Opening through the link reaches the same device.
        SimTerminal term(link);
        EnterComDirect(term);
        EXPECT_EQ(sim.Stop(), 0);
    }
    // symlink_status looks at the link itself, so a link left dangling after the device went away
    // would still count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// Closing the test's side of the line ends neither the simulator nor COM-direct: the second open
// talks to the modem without switching again.
TEST(SimProgram, PtyStaysUpBetweenOpens) {
    SimProcess sim;
    {
        SimTerminal first(sim.DevicePath());
        EnterComDirect(first);
    }
    SimTerminal second(sim.DevicePath());
    EXPECT_EQ(second.Command("AT"), Ok("AT"));
    EXPECT_TRUE(sim.Running());
}

TEST(SimProgram, AttachesToADeviceInRawModeAndRestoresIt) {
    PtyPair pair; // stands in for a serial device: tests never open a real one
    const termios before = pair.SlaveAttributes();
    // --device attaches to an existing terminal instead of making a pseudo-terminal, and
    // DevicePath then reports that path.
    SimProcess sim({"--device", pair.SlavePath()});
    EXPECT_EQ(sim.DevicePath(), pair.SlavePath());
    const termios during = pair.SlaveAttributes();
    // Canonical input, echo and signal characters are all off while the simulator holds the
    // device.
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B19200));
    pair.Write(kSwitchIII);
    EXPECT_EQ(pair.Read(3, 2s), kAck);
    pair.Write("AT\r");
    EXPECT_EQ(pair.ReadUntil("OK\r\n", 2s), Ok("AT"));
    EXPECT_EQ(sim.Stop(), 0);
    const termios after = pair.SlaveAttributes();
    // After Stop, the speed and the local flags are back to what they were before the simulator
    // started.
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Ending by SIGTERM counts as a normal exit: the status must be 0, and Running must be false
// afterwards.
TEST(SimProgram, SigtermEndsItWithStatusZero) {
    SimProcess sim;
    EXPECT_TRUE(sim.Running());
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(sim.Running());
}

TEST(SimProgram, UsageErrorsAndHelp) {
    const std::string sim = NVX_SIM_PATH;
    // std::system returns a wait status; the lambda turns it into the exit code, or -1 when the
    // shell did not exit normally.
    auto status = [](const std::string& command) {
        int rc = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    // Exit codes: 0 for help, 2 for a usage error, and 1 when a named device cannot be opened.
    EXPECT_EQ(status(sim + " --help"), 0);
    EXPECT_EQ(status(sim + " --bogus"), 2);
    EXPECT_EQ(status(sim + " --type 4"), 2);
    EXPECT_EQ(status(sim + " --fault cmd:AT:explode"), 2);
    EXPECT_EQ(status(sim + " --fault cmd:AT:silent:5:3"), 2); // only trickle takes an interval
    // An interval of 0 is refused.
    EXPECT_EQ(status(sim + " --fault cmd:AT:trickle:0"), 2);
    // A valid fault with a count still leaves --help ending with 0.
    EXPECT_EQ(status(sim + " --fault cmd:AT:trickle:50:2 --help"), 0);
    // Transfers are numbered from 1, so transfer 0 is refused.
    EXPECT_EQ(status(sim + " --fault xfer:0:nak:1"), 2);
    // A nak fault takes a block and a count, as xfer:1:nak:2:2 does in the XMODEM tests, while a
    // can fault takes only a block, so a further field is refused.
    EXPECT_EQ(status(sim + " --fault xfer:1:can:1:3"), 2);
    // A negative reset time is refused.
    EXPECT_EQ(status(sim + " --reset-ms -5"), 2);
    EXPECT_EQ(status(sim + " --device /nonexistent/tty"), 1);
    EXPECT_EQ(status("true | " + sim + " --stdin-quit"), 0); // ends with its stdin
}

// The device line comes first, for the scripts that read it; then, for a person, what is
// simulated, that it is ready, and how to stop it.
TEST(SimProgram, FirstLinesNameTheDeviceWhatIsSimulatedAndHowToStop) {
    // The expected second and third output lines for one set of arguments; the first line only has
    // to start with "PTY /dev/pts/".
    struct Case {
        std::string arguments;
        std::string second;
        std::string third;
    };
    const std::string stop = "Stop it with Ctrl-C or SIGTERM, or by closing its standard input.";
    const std::vector<Case> cases{
        {"",
         "Simulating an NVX-310 III whose modem has release R7.46.0 (hardware Q2687RD, with the "
         "IP plug-in), unpaced: ready.",
         stop},
        {"--type 2 --release R7.40.0 --hardware Q2686G --no-plugin --baud 19200",
         "Simulating an NVX-310 II whose modem has release R7.40.0 (hardware Q2686G, without "
         "the IP plug-in), paced at 19200 bit/s: ready.",
         stop},
    };
    for (const Case& c : cases) {
        // Its standard input at its end: it stops at once, after its first lines.
        const std::string command =
            std::string(NVX_SIM_PATH) + " --stdin-quit " + c.arguments + " </dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        std::string output;
        char buffer[512];
        // fread returns 0 at end of file or on error, which ends the loop.
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        // pclose returns the wait status of the shell that ran the command.
        const int rc = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << c.arguments;
        std::vector<std::string> lines;
        // Only text ending in a newline becomes a line, so a last line without one is not counted.
        for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(output.substr(start, end - start));
        ASSERT_EQ(lines.size(), 3u) << output;
        // rfind at position 0 tests whether the line starts with the prefix.
        EXPECT_EQ(lines[0].rfind("PTY /dev/pts/", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], c.second);
        EXPECT_EQ(lines[2], c.third);
    }
}

TEST(SimProgram, BaudPacesBothDirections) {
    // 2400 bit/s = 240 bytes/s. Only a lower bound: a slow machine may take longer.
    SimProcess sim({"--baud", "2400"});
    SimTerminal term(sim.DevicePath());
    EnterComDirect(term);
    // The clock starts before the command is written, so the time also covers sending it.
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = term.Command("ATE1;I3");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(reply, "ATE1;I3\r\r\n" + kVersion + "\r\n\r\nOK\r\n");
    // Less the few bytes of credit an idle line may have.
    EXPECT_GE(took, std::chrono::milliseconds((reply.size() - 16) * 1000 / 240));
}

} // namespace
