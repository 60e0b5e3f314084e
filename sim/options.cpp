/*
 * Turns the command line into Options, throwing UsageError for anything it cannot accept, and
 * builds the two texts printed for people: the --help page and the ready line. Options are read
 * left to right and each assignment overwrites what an earlier copy of the same option set, while
 * each --fault is handed to faults.Add in turn. Every numeric value goes through Number(), which
 * demands the whole text be a decimal in a given range. The --type paragraph of the help is
 * generated from the generation table by TypeHelp(), so it lists the same tokens that ParseOptions
 * accepts.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace sim {

namespace {

// from_chars reads base 10 with an optional leading minus but no plus sign or spaces, and the
// whole text must be used. So "12ms" fails at end, "" fails with invalid_argument, and too large a
// value fails as out of range. The message then reads, for example: --baud: "x" is not a number
// from 0 to 4000000.
long Number(const std::string& option, const std::string& text, long min, long max) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw UsageError(option + ": \"" + text + "\" is not a number from " + std::to_string(min) +
                         " to " + std::to_string(max));
    return value;
}

// The help's paragraph on --type, one entry per generation of the table, wrapped to the
// help's width in the column of the other options' texts.
std::string TypeHelp() {
    // The column at which HelpText's option descriptions begin, so wrapped lines line up with the
    // rest of the help.
    constexpr std::size_t kColumn = 21;
    // No line of the paragraph grows past this many characters unless a single word is longer.
    constexpr std::size_t kWidth = 88;
    std::string text =
        "generation: " +
        JoinGenerations(
            [](const DeviceGeneration& g) {
                return std::string(g.simulatorToken) + " = " + std::string(g.name) + " (switch " +
                       HexBytes(g.modeSwitch) + (g == DefaultGeneration() ? ", default)" : ")");
            },
            ", ", ", ") +
        (kDeviceGenerations.size() == 2 ? ". Both" : ". All") + " are acknowledged with 01 03 04.";
    std::string help =
        "  --type " +
        JoinGenerations([](const DeviceGeneration& g) { return g.simulatorToken; }, "|", "|");
    // The option name is padded to the description column, with at least one space, so a name of
    // 20 characters or more pushes only the first line's text further right; "  --type a|b" (12
    // characters) becomes 21.
    help.resize(std::max(help.size() + 1, kColumn), ' ');
    std::size_t lineLength = help.size();
    bool lineEmpty = true;
    std::size_t begin = 0;
    // Greedy word wrap: each word goes on the current line unless the space and the word would
    // pass kWidth.
    while (begin < text.size()) {
        // find returns npos after the last word, and min clamps it to the size; begin then becomes
        // size + 1 and the loop ends.
        const std::size_t end = std::min(text.find(' ', begin), text.size());
        const std::string_view word = std::string_view(text).substr(begin, end - begin);
        begin = end + 1;
        // A line that is still empty always takes the word, so a word longer than the width sits
        // alone on its line instead of looping. For example, at length 85 a 4-letter word gives 85
        // + 1 + 4 = 90 > 88 and starts a new line.
        if (!lineEmpty && lineLength + 1 + word.size() > kWidth) {
            help += '\n';
            help.append(kColumn, ' ');
            lineLength = kColumn;
            lineEmpty = true;
        }
        // The first word after the padding or a line break gets no extra space, since the padding
        // already separates it.
        if (!lineEmpty) {
            help += ' ';
            ++lineLength;
        }
        help += word;
        lineLength += word.size();
        lineEmpty = false;
    }
    return help;
}

} // namespace

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // The next argument is taken as the value whatever it looks like, so "--record --help"
        // records to a file named --help.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(option + " needs a value");
            return argv[++i];
        };
        // Help does not stop parsing: later errors still throw, and main prints the help only
        // after the whole line parsed.
        if (option == "--help" || option == "-h") {
            options.help = true;
        } else if (option == "--type") {
            const std::string type = value();
            const std::optional<DeviceGeneration> generation = GenerationOfSimulatorToken(type);
            if (!generation)
                throw UsageError("--type: " +
                                 JoinGenerations(
                                     [](const DeviceGeneration& g) {
                                         return std::string(g.simulatorToken) + " (" +
                                                std::string(g.name) + ")";
                                     },
                                     ", ", " or ") +
                                 ", not \"" + type + "\"");
            options.generation = *generation;
        } else if (option == "--release") {
            options.modem.release = value();
        } else if (option == "--new-release") {
            options.modem.newRelease = value();
        } else if (option == "--hardware") {
            options.modem.hardware = value();
        } else if (option == "--imei") {
            options.modem.imei = value();
        } else if (option == "--version-text") {
            options.modem.versionText = value();
        } else if (option == "--no-plugin") {
            options.modem.plugin = false;
        } else if (option == "--empty-flash") {
            options.modem.flashApplication = false;
        } else if (option == "--checksum") {
            options.modem.checksum = true;
        } else if (option == "--reset-ms") {
            // A reset time of 0 is allowed and makes the modem finish its reset at once; the byte
            // wait must be at least 1 ms.
            options.modem.resetTime = std::chrono::milliseconds(Number(option, value(), 0, 600000));
        } else if (option == "--byte-wait-ms") {
            options.modem.byteWait = std::chrono::milliseconds(Number(option, value(), 1, 60000));
        } else if (option == "--banner") {
            options.modem.banner = value();
        } else if (option == "--baud") {
            // 0 is accepted and means unpaced, as ReadyText reports.
            options.baud = static_cast<unsigned>(Number(option, value(), 0, 4000000));
        } else if (option == "--delay") {
            // "250:50" gives 250 ms give or take 50; "250" leaves the jitter as it was, and "250:"
            // fails because the empty jitter text is no number.
            const std::string text = value();
            const std::size_t colon = text.find(':');
            options.delay =
                std::chrono::milliseconds(Number(option, text.substr(0, colon), 0, 60000));
            if (colon != std::string::npos)
                options.jitter = std::chrono::milliseconds(
                    Number(option + " jitter", text.substr(colon + 1), 0, options.delay.count()));
        } else if (option == "--record") {
            options.recordPath = value();
        } else if (option == "--store") {
            options.modem.storeDir = value();
        } else if (option == "--link") {
            options.linkPath = value();
        } else if (option == "--device") {
            options.devicePath = value();
        } else if (option == "--stdin-quit") {
            options.stdinQuit = true;
        } else if (option == "--fault") {
            // Add's invalid_argument is rethrown as UsageError so main reports it with exit status
            // 2 like other usage errors.
            try {
                options.faults.Add(value());
            } catch (const std::invalid_argument& e) {
                throw UsageError(e.what());
            }
        } else {
            throw UsageError("unknown option " + option + " (see --help)");
        }
    }
    // Checked after the loop, so the conflict is caught whichever of --link and --device comes
    // first.
    if (!options.devicePath.empty() && !options.linkPath.empty())
        throw UsageError("--link only goes with a pseudo-terminal, not with --device");
    return options;
}

std::string ReadyText(const Options& options) {
    // With the defaults and no other options this reads "... whose modem has release R7.46.0
    // (hardware Q2687RD, with the IP plug-in), unpaced: ready." followed by the stop line.
    std::string text = "Simulating an " + std::string(options.generation.name) +
                       " whose modem has release " + options.modem.release + " (hardware " +
                       options.modem.hardware + ", " + (options.modem.plugin ? "with" : "without") +
                       " the IP plug-in)";
    text +=
        options.baud == 0 ? ", unpaced" : ", paced at " + std::to_string(options.baud) + " bit/s";
    // The delay part appears only for a delay above zero, and the jitter part only for a jitter
    // above zero.
    if (options.delay.count() > 0)
        text +=
            ", " + std::to_string(options.delay.count()) + " ms late each way" +
            (options.jitter.count() > 0 ? " (+/- " + std::to_string(options.jitter.count()) + " ms)"
                                        : std::string());
    if (!options.linkPath.empty())
        text += ", linked as " + options.linkPath;
    text += ": ready.\nStop it with Ctrl-C or SIGTERM";
    if (options.stdinQuit)
        text += ", or by closing its standard input";
    return text + ".";
}

// TypeHelp's paragraph ends without a newline; the raw string after it begins with one, which
// closes that paragraph's last line.
std::string HelpText() {
    return R"(Usage: nvx310-sim [OPTION]...
Simulates an NVX-310 device with its cellular modem on a serial line, for testing the
NVX-310 modem firmware upgrader.

Line:
  (default)          create a pseudo-terminal; the first line on stdout is
                     "PTY /dev/pts/N" (the device to open), followed by what is
                     simulated ("... ready.") and how to stop it
  --link PATH        also place a symlink to that device at PATH (removed at exit)
  --device PATH      attach to this serial device instead (raw, 19200 8N1); the first
                     line on stdout is then "DEVICE PATH"
  --baud N           pace the line at N bit/s each way, 10 bits a byte (0: unpaced, default)
  --delay MS[:J]     every byte arrives MS ms late, each way, as over a network; with J,
                     each chunk MS ms give or take up to J ms (bytes keep their order)
  --stdin-quit       also end when stdin reaches end of file
  The simulator runs until SIGTERM or SIGINT.

Device:
)" + TypeHelp() +
           R"(
                     In COM-direct a 0x1A (outside a file transfer) returns to device mode.

Modem:
  --release R        firmware release reported before an upgrade (default R7.46.0)
  --new-release R    release reported after a reset that follows a received firmware
                     image (default R7.47.0)
  --hardware CODE    hardware code in the version reply (default Q2687RD); the reply to
                     ATI3 reads "<release>.201108091301.<CODE> 2131816 080911 17:01"
  --version-text T   reply to ATI3 with the line T instead, always
  --imei DIGITS      the modem's serial number, the reply to AT+CGSN (default
                     354270090123456; --fault cmd:AT+CGSN:error makes it answer ERROR)
  --no-plugin        start without the IP plug-in (WIPsoft)
  --empty-flash      start with nothing to clear: AT+WOPEN=3 answers ERROR
  --checksum         the XMODEM receiver asks for checksum blocks (NAK) instead of CRC-16
  --reset-ms N       AT+CFUN=1 answers OK, then the modem is deaf for N ms (default 300)
  --byte-wait-ms N   how long the XMODEM receiver waits for the next byte of a block
                     before it takes the block as cut short (default 1000)
  --banner TEXT      line the modem sends when a reset is over (default none)
  --store DIR        write the n-th received file to DIR/file<n>.bin
  --record FILE      append one line per event to FILE (format below)

  Commands (ended by CR, LF ignored, echo on until ATE0; ';' chains commands):
    AT, ATE0, ATE1, ATZ, AT&F, AT&W, ATI / ATI0 (hardware code), ATI3 / AT+CGMR (version),
    AT+WIPCFG=3 (plug-in query: "WIPsoft v5.42" and OK when installed), AT+WIPCFG=0/1,
    AT+WOPEN=0/1 (stop/start the embedded application), AT+WOPEN? ,
    AT+WOPEN=3 (clear flash; ERROR when nothing to clear or the application runs),
    AT+WOPEN=4 (remove the plug-in; ERROR when none is installed or the application runs),
    AT+CGSN (serial number), AT+CFUN=1 (reset), AT+WDWL (answers 0x15, then receives one
    file by XMODEM).
  The plug-in's commands (AT+WIPCFG) answer ERROR, as an unknown command does, while the
  plug-in is missing or the embedded application is stopped.
  Files are told apart by their order after AT+WOPEN=0: downloader, firmware image, plug-in.
  The firmware takes effect at the next reset; the plug-in as soon as it has arrived.
  The receiver asks with 'C' every second (NAK after ten tries, or from the start with
  --checksum), takes 128- and 1024-byte blocks, re-ACKs a repeated block, NAKs a bad one,
  ACKs EOT, and stops on two CANs from the sender.

Faults (--fault FAULT, repeatable):
  cmd:PREFIX:ACTION[:COUNT]  a command line starting with PREFIX (any case) gets ACTION:
                             silent  (echoed, never answered nor carried out),
                             error   (answered ERROR, not carried out),
                             lower   (carried out, answered in lower case: "ok"),
                             garbage (carried out, the bytes FF 00 7E 23 40 before the
                             answer); only the first COUNT matches when COUNT is given
  cmd:PREFIX:trickle[:MS[:COUNT]]
                             a command line starting with PREFIX is echoed, not carried
                             out, and answered with one '.' every MS ms (default 2000),
                             never with a result code, until the next command line (its
                             CR) or a 0x1A back to device mode; COUNT as above
  xfer:N:nak:K[:TIMES]       transfer N (the N-th AT+WDWL; * for every one) NAKs its
                             K-th block TIMES times (default 1) although it was good
  xfer:N:can:K               transfer N answers its K-th block with CAN CAN
  xfer:N:silent:K            transfer N stops answering at its K-th block, until the sender
                             cancels (two CANs)
  xfer:N:hangup:K            at the K-th block of transfer N: close the line and exit
  mode:silent[:COUNT]        the mode switch goes unanswered (the first COUNT times)
  Blocks count from 1 in the order they are accepted, not by their number on the wire.

Record (one line per event, written before the device answers):
  MODE 01 50 04              mode switch acknowledged
  MODE 01 52 04 ignored      switch of another generation, not answered
  MODE 01 50 04 silent       switch not answered because of mode:silent
  CMD <line>                 a command line as received, without its CR (bytes outside
                             printable ASCII, and '\', written as \xHH)
  FAULT <action> <command>   a cmd: fault changed the answer to that command (action:
                             silent, error, lower, garbage, trickle)
  RESET                      AT+CFUN=1 accepted, the modem restarts
  RETURN                     0x1A: back to device mode
  FILE <n> size=<bytes> sha256=<hex> blocks=<count> check=crc|checksum
       role=downloader|firmware|plugin|extra
                             transfer n completed; size counts the padding of the last
                             block; written before the EOT is acknowledged
  NAK <n> block=<k> <why>    block k of transfer n refused: crc, checksum, number
                             (bad complement), short (silence inside the block),
                             timeout (no block came), fault
  DUP <n> block=<k>          block k came again and was acknowledged again
  CANCELLED <n> <why>        transfer n ended without a file: sender (two CANs), fault
                             block=<k> (xfer:can), timeout, errors, sequence (wrong block
                             number); the simulator sends CANs for the last three
  SILENT <n> block=<k>       xfer:silent took effect
  HANGUP <n> block=<k>       xfer:hangup took effect; the simulator exits

Exit status: 0 when stopped (signal, end of stdin, hang-up fault), 1 on a failure of the
line, 2 on a usage error.
)";
}

} // namespace sim
