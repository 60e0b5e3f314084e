/*
 * Interprets AT command lines fed to the modem byte by byte, answers them over the wire and keeps
 * the state an upgrade changes: release, plug-in, running application, flash contents and a
 * pending firmware image. Feed() collects a line until CR, and Execute() applies any command fault
 * before handing the text after "AT" to Run(). Run() splits that text into basic and extended
 * commands and ends the reply with OK, ERROR or the download's NAK. After AT+WDWL every byte goes
 * to an XmodemReceiver until it finishes, and each file it delivers is numbered within the upgrade
 * to choose its role. AT+CFUN=1 starts a reset during which input is dropped; Poll() ends it,
 * sends trickle bytes and drives the receiver, and NextDeadline() tells the loop when Poll() is
 * next due.
 */
#include "modem.h"

#include "checks.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>

namespace sim {

namespace {

// Bytes past this many are dropped from the command line, so endless noise without a CR cannot
// grow m_line without limit; the CR still runs the truncated line.
constexpr std::size_t kMaxLine = 512;
// Ends the reply to AT+WDWL in place of a result code (see Run).
constexpr char kNak = 0x15;
// What a modem in trouble might send before its answer: a NUL among line noise.
constexpr std::string_view kGarbage("\xFF\x00~#@", 5);
// What a trickling answer is made of: one byte that never adds up to a result code.
constexpr std::string_view kTrickleByte(".");

// Each char goes through unsigned char, because handing a negative char to toupper is undefined
// behaviour.
std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Used by the lower fault on the whole reply, so information lines come out in lower case as well
// as the result code.
std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Frames a line the way a verbose modem does: Info("OK") gives the six bytes \r\nOK\r\n.
std::string Info(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

// Takes a file's 1-based order within the current upgrade and returns the role shown in its FILE
// record; order 4 and above all give "extra".
const char* RoleName(int order) {
    switch (order) {
    case 1:
        return "downloader";
    case 2:
        return "firmware";
    case 3:
        return "plugin";
    default:
        return "extra";
    }
}

} // namespace

// These initialisers read m_settings, which works because it is declared before them in the class;
// later the const settings still supply the new release, the reset time and the receiver's
// options.
Modem::Modem(Wire& wire, ModemSettings settings, FaultPlan& faults)
    : m_wire(wire), m_settings(std::move(settings)), m_faults(faults),
      m_release(m_settings.release), m_plugin(m_settings.plugin),
      m_flashApplication(m_settings.flashApplication) {}

void Modem::Feed(unsigned char byte, TimePoint now) {
    // Every byte is dropped, CR included, so a command sent too early is lost, not queued.
    if (m_resetDone)
        return; // deaf while it restarts, as the real one is
    // A transfer takes every byte with no echo or line editing; once its outcome leaves Receiving
    // the receiver is destroyed and the modem is back in command mode.
    if (m_receiver) {
        m_receiver->Feed(byte, now);
        if (m_receiver->Result() != XmodemReceiver::Outcome::Receiving)
            m_receiver.reset();
        return;
    }
    // The echo goes out before the byte is interpreted, so CR and backspace are echoed too.
    if (m_echo)
        m_wire.Send(std::string(1, static_cast<char>(byte)));
    switch (byte) {
    case '\r': {
        m_trickle.reset(); // the next command line ends an answer that never ended
        std::string line;
        // Swapping leaves m_line empty before Execute runs, so the next line starts clean whatever
        // Execute does.
        line.swap(m_line);
        Execute(line, now);
        return;
    }
    case '\n':
        return;
    // Backspace removes the last stored byte; on an empty line it does nothing.
    case 0x08:
        if (!m_line.empty())
            m_line.pop_back();
        return;
    default:
        if (m_line.size() < kMaxLine)
            m_line.push_back(static_cast<char>(byte));
        return;
    }
}

void Modem::LineReturned() {
    m_trickle.reset();
}

void Modem::Poll(TimePoint now) {
    // The reset ends on the first Poll at or after its deadline, not exactly at it.
    if (m_resetDone && now >= *m_resetDone)
        FinishReset();
    // With a 2000 ms interval and next at 10 s, a Poll at 15 s sends one '.' and sets next to
    // max(12 s, 15 s) = 15 s.
    if (m_trickle && now >= m_trickle->next) {
        m_wire.Send(kTrickleByte);
        // After a stall the trickle goes on at its pace; it does not catch up in a burst.
        m_trickle->next = std::max(m_trickle->next + m_trickle->interval, now);
    }
    if (m_receiver) {
        m_receiver->Poll(now);
        if (m_receiver->Result() != XmodemReceiver::Outcome::Receiving)
            m_receiver.reset();
    }
}

// Returns the earliest of the reset end, the next trickle byte and the receiver's own deadline;
// nullopt means nothing is due until a byte arrives.
std::optional<TimePoint> Modem::NextDeadline() const {
    std::optional<TimePoint> next = m_resetDone;
    if (m_trickle && (!next || m_trickle->next < *next))
        next = m_trickle->next;
    if (m_receiver) {
        auto r = m_receiver->NextDeadline();
        if (r && (!next || *r < *next))
            next = r;
    }
    return next;
}

void Modem::Execute(const std::string& line, TimePoint now) {
    if (line.empty())
        return;
    // The line is recorded before the search for "AT", so noise lines show up in the record as
    // well.
    m_wire.Record("CMD " + Printable(line));
    // Like a real modem, look for the "AT" that starts a command; anything else is noise.
    const std::size_t at = Upper(line).find("AT");
    if (at == std::string::npos)
        return;
    const std::string command = line.substr(at);

    const auto fault = m_faults.TakeCommandFault(command);
    const std::optional<CommandFaultKind> kind =
        fault ? std::optional<CommandFaultKind>(fault->kind) : std::nullopt;
    if (fault)
        m_wire.Record(std::string("FAULT ") + FaultName(fault->kind) + " " + Printable(command));
    // Comparing an empty optional with an enumerator is false, so with no fault none of these
    // branches runs.
    if (kind == CommandFaultKind::Silent)
        return;
    if (kind == CommandFaultKind::Error) {
        m_wire.Send(Info("ERROR"));
        return;
    }
    if (kind == CommandFaultKind::Trickle) {
        // The first '.' is due one interval after the command; until then nothing is sent.
        m_trickle = Trickle{fault->interval, now + fault->interval};
        return;
    }

    // substr(2) drops the "AT"; a line of only "AT" gives an empty body and just OK.
    Reply reply = Run(command.substr(2));
    if (kind == CommandFaultKind::LowerCase)
        reply.text = Lower(reply.text);
    if (kind == CommandFaultKind::Garbage)
        reply.text.insert(0, kGarbage);
    m_wire.Send(reply.text);

    // The reply is sent before the reset or download starts, so OK reaches the wire first.
    switch (reply.after) {
    case After::Nothing:
        return;
    case After::Download:
        StartDownload(now);
        return;
    case After::Reset:
        m_wire.Record("RESET");
        m_resetDone = now + m_settings.resetTime;
        // With a reset time of zero or less the reset ends at once, and any banner follows OK with
        // no deaf period.
        if (m_settings.resetTime.count() <= 0)
            FinishReset();
        return;
    }
}

Modem::Reply Modem::Run(const std::string& body) {
    Reply reply;
    std::size_t i = 0;
    // The loop stops once a command asks for a reset or download, so in "AT+CFUN=1;I3" the I3 is
    // never run.
    while (i < body.size() && reply.after == After::Nothing) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
        if (c == ' ' || c == ';') {
            ++i;
            continue;
        }
        bool ok = false;
        if (c == '+') {
            // An extended command runs to the next ';' or the end of the line.
            std::size_t end = body.find(';', i);
            if (end == std::string::npos)
                end = body.size();
            // The extended command is upper-cased and compared whole, so spaces inside it or
            // unknown parameters give ERROR.
            ok = RunExtended(Upper(body.substr(i, end - i)), reply.text, reply.after);
            i = end;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '&') {
            std::string name(1, c);
            ++i;
            // '&' takes the next character as part of its name, giving "&F" or "&W", then any
            // digits follow as the argument.
            if (c == '&' && i < body.size())
                name += static_cast<char>(std::toupper(static_cast<unsigned char>(body[i++])));
            std::string arg;
            while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
                arg += body[i++];
            // AT&F and AT&W are accepted only without digits; AT&W changes nothing, AT&F only
            // turns echo back on.
            ok = name.size() == 1 ? RunBasic(c, arg, reply.text)
                                  : (name == "&F" || name == "&W") && arg.empty();
            if (ok && name == "&F")
                m_echo = true;
        }
        // Information already gathered stays before the ERROR: "ATI3X" sends the version line,
        // then ERROR. Clearing after cancels any reset or download.
        if (!ok) {
            reply.text += Info("ERROR");
            reply.after = After::Nothing;
            return reply;
        }
    }
    // AT+WDWL answers with the receiver's first NAK instead of a result code.
    reply.text += reply.after == After::Download ? std::string(1, kNak) : Info("OK");
    return reply;
}

bool Modem::RunBasic(char letter, const std::string& arg, std::string& info) {
    switch (letter) {
    case 'E':
        if (arg.empty() || arg == "0")
            m_echo = false;
        else if (arg == "1")
            m_echo = true;
        else
            return false;
        return true;
    case 'I':
        if (arg.empty() || arg == "0")
            info += Info(m_settings.hardware);
        else if (arg == "3")
            info += Info(VersionLine());
        else
            return false;
        return true;
    case 'Z':
        m_echo = true;
        // ATZ only turns echo on; it does not restore any other state.
        return arg.empty() || arg == "0";
    case 'V':
        // A bare ATV has an empty argument and so answers ERROR.
        return arg == "1"; // only verbose result codes are built
    case 'Q':
        return arg.empty() || arg == "0";
    default:
        return false;
    }
}

// Returns false for unknown or refused commands, which Run turns into ERROR.
bool Modem::RunExtended(const std::string& command, std::string& info, After& after) {
    // The IP plug-in's commands exist only while the plug-in is installed and the embedded
    // application that hosts it runs; otherwise they are unknown commands (ERROR).
    const bool wip = m_plugin && m_applicationRunning;
    if (command == "+WIPCFG=3") {
        if (wip)
            info += Info("WIPsoft v5.42");
        return wip;
    }
    if (command == "+WIPCFG=1" || command == "+WIPCFG=0")
        return wip;
    if (command == "+WOPEN=0") {
        m_applicationRunning = false;
        m_filesInUpgrade = 0; // an upgrade starts by stopping the application
        return true;
    }
    if (command == "+WOPEN=1") {
        m_applicationRunning = true;
        return true;
    }
    if (command == "+WOPEN=3") {
        // Clearing flash needs the application stopped and something to clear; it can succeed only
        // once per run.
        if (m_applicationRunning || !m_flashApplication)
            return false;
        m_flashApplication = false;
        return true;
    }
    if (command == "+WOPEN=4") {
        if (m_applicationRunning || !m_plugin)
            return false;
        m_plugin = false;
        return true;
    }
    if (command == "+WOPEN?") {
        info += Info(m_applicationRunning ? "+WOPEN: 1" : "+WOPEN: 0");
        return true;
    }
    if (command == "+CGSN") {
        info += Info(m_settings.imei);
        return true;
    }
    if (command == "+CGMR") {
        info += Info(VersionLine());
        return true;
    }
    if (command == "+CFUN=1") {
        after = After::Reset;
        return true;
    }
    if (command == "+WDWL") {
        after = After::Download;
        return true;
    }
    return false;
}

// With the defaults this gives "R7.46.0.201108091301.Q2687RD 2131816 080911 17:01".
std::string Modem::VersionLine() const {
    if (!m_settings.versionText.empty())
        return m_settings.versionText;
    return m_release + ".201108091301." + m_settings.hardware + " 2131816 080911 17:01";
}

void Modem::StartDownload(TimePoint now) {
    // Transfers are numbered from 1 over the whole run and are never reset by AT+WOPEN=0, so file
    // names and xfer: faults follow AT+WDWL count, not file order.
    const int transfer = ++m_transfers;
    m_receiver = std::make_unique<XmodemReceiver>(
        m_wire, transfer, !m_settings.checksum, m_faults.ForTransfer(transfer),
        [this](const ReceivedFile& file) { FileReceived(file); }, now, m_settings.byteWait);
}

void Modem::FileReceived(const ReceivedFile& file) {
    // The order restarts only at AT+WOPEN=0, so a file received after a restart-less retry
    // continues the count.
    const int order = ++m_filesInUpgrade;
    if (!m_settings.storeDir.empty()) {
        const std::string path =
            m_settings.storeDir + "/file" + std::to_string(file.transfer) + ".bin";
        // Truncating means a later run with the same store directory overwrites fileN.bin instead
        // of appending.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
        // A failed write is reported on stderr and the transfer still counts as received.
        if (!out.flush())
            std::cerr << "nvx310-sim: cannot write " << path << "\n";
    }
    m_wire.Record("FILE " + std::to_string(file.transfer) +
                  " size=" + std::to_string(file.data.size()) + " sha256=" + Sha256Hex(file.data) +
                  " blocks=" + std::to_string(file.blocks) +
                  " check=" + (file.crc ? "crc" : "checksum") + " role=" + RoleName(order));
    // The firmware stays pending until the next reset; the plug-in is installed at once, so
    // AT+WIPCFG works as soon as the application runs again.
    if (order == 2)
        m_firmwarePending = true;
    else if (order == 3)
        m_plugin = true;
}

// A reset turns echo back on and drops any half-typed line, but leaves the application's running
// state and the upgrade's file count as they were.
void Modem::FinishReset() {
    m_resetDone.reset();
    m_echo = true;
    m_line.clear();
    if (m_firmwarePending) {
        m_release = m_settings.newRelease;
        m_firmwarePending = false;
    }
    if (!m_settings.banner.empty())
        m_wire.Send(Info(m_settings.banner));
}

} // namespace sim
