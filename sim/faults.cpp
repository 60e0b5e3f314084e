/*
 * Parses --fault texts into three lists: command faults, transfer faults and mode-silence counts.
 * Add throws std::invalid_argument on text it cannot read and stores nothing then.
 * TakeCommandFault and TakeModeSilence use up one of a matching fault's count each time they
 * report it. ForTransfer hands out copies, so a transfer's own counting leaves the plan unchanged.
 */
#include "faults.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace sim {

namespace {

// Keeps empty parts and always returns at least one: "a::b" gives a, empty, b. At npos, end -
// start is huge, so substr takes the rest.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// At most eight digits, so std::stoi cannot overflow; no sign is accepted.
bool IsNumber(const std::string& text) {
    return !text.empty() && text.size() < 9 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Zero is refused but leading zeros are not: "007" gives 7, "00" throws.
int Positive(const std::string& text, const std::string& faultText) {
    if (!IsNumber(text) || std::stoi(text) < 1)
        throw std::invalid_argument("fault \"" + faultText + "\": \"" + text +
                                    "\" is not a positive number");
    return std::stoi(text);
}

std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A count of -1 never reaches 0, so it matches every time. A positive count goes down and 0 means
// used up, so a count of 2 answers true, true, then false.
bool Use(int& remaining) {
    if (remaining == 0)
        return false;
    if (remaining > 0)
        --remaining;
    return true;
}

} // namespace

// Returns the action word Add reads for each kind; "?" only for a value outside the enumeration.
const char* FaultName(CommandFaultKind kind) {
    switch (kind) {
    case CommandFaultKind::Silent:
        return "silent";
    case CommandFaultKind::Error:
        return "error";
    case CommandFaultKind::LowerCase:
        return "lower";
    case CommandFaultKind::Garbage:
        return "garbage";
    case CommandFaultKind::Trickle:
        return "trickle";
    }
    return "?";
}

const char* FaultName(TransferFaultKind kind) {
    switch (kind) {
    case TransferFaultKind::Nak:
        return "nak";
    case TransferFaultKind::Cancel:
        return "can";
    case TransferFaultKind::Silent:
        return "silent";
    case TransferFaultKind::HangUp:
        return "hangup";
    }
    return "?";
}

void FaultPlan::Add(const std::string& faultText) {
    std::vector<std::string> parts = Split(faultText, ':');
    const std::string what = parts.front();
    if (what == "cmd") {
        // The prefix may itself hold ':', so read the action and its numbers from the right:
        // a trickle takes its interval and then a count, every other action a count only.
        std::vector<std::string> numbers;
        // "cmd:AT+X:trickle:500:3" leaves cmd, AT+X, trickle with numbers 500 and 3. Stopping at
        // three parts makes a numeric last part the action, so "cmd:AT:5" is refused as an unknown
        // action.
        while (parts.size() >= 4 && numbers.size() < 2 && IsNumber(parts.back())) {
            numbers.insert(numbers.begin(), parts.back());
            parts.pop_back();
        }
        if (parts.size() < 3)
            throw std::invalid_argument("fault \"" + faultText + "\": use cmd:PREFIX:ACTION[:COUNT]");
        const std::string action = parts.back();
        parts.pop_back();
        std::string prefix = parts[1];
        for (std::size_t i = 2; i < parts.size(); ++i)
            prefix += ":" + parts[i];
        // An empty prefix, as in "cmd::silent", would start every line and so match all of them.
        if (prefix.empty())
            throw std::invalid_argument("fault \"" + faultText + "\": empty command prefix");
        CommandFaultKind kind;
        if (action == "silent")
            kind = CommandFaultKind::Silent;
        else if (action == "error")
            kind = CommandFaultKind::Error;
        else if (action == "lower")
            kind = CommandFaultKind::LowerCase;
        else if (action == "garbage")
            kind = CommandFaultKind::Garbage;
        else if (action == "trickle")
            kind = CommandFaultKind::Trickle;
        else
            throw std::invalid_argument("fault \"" + faultText + "\": unknown command action \"" +
                                        action + "\" (silent, error, lower, garbage, trickle)");
        // Stays -1 until a count is given: the fault then applies to every matching line.
        CommandFault fault{Upper(prefix), kind, -1};
        // For a trickle the first number is the interval: "trickle:500" sets 500 ms and no count.
        if (kind == CommandFaultKind::Trickle && !numbers.empty()) {
            fault.interval = std::chrono::milliseconds(Positive(numbers.front(), faultText));
            numbers.erase(numbers.begin());
        }
        if (numbers.size() > 1)
            throw std::invalid_argument("fault \"" + faultText + "\": only trickle takes an interval");
        if (!numbers.empty())
            fault.remaining = Positive(numbers.front(), faultText);
        m_commands.push_back(fault);
    } else if (what == "xfer") {
        // Four or five parts: xfer, N, action, block, and for nak an optional count.
        if (parts.size() < 4 || parts.size() > 5)
            throw std::invalid_argument("fault \"" + faultText + "\": use xfer:N:ACTION:BLOCK[:TIMES]");
        // "*" becomes 0, which ForTransfer matches to every transfer; Positive refuses a typed 0,
        // so 0 only ever means "*".
        const int transfer = parts[1] == "*" ? 0 : Positive(parts[1], faultText);
        const int block = Positive(parts[3], faultText);
        TransferFaultKind kind;
        if (parts[2] == "nak")
            kind = TransferFaultKind::Nak;
        else if (parts[2] == "can")
            kind = TransferFaultKind::Cancel;
        else if (parts[2] == "silent")
            kind = TransferFaultKind::Silent;
        else if (parts[2] == "hangup")
            kind = TransferFaultKind::HangUp;
        else
            throw std::invalid_argument("fault \"" + faultText + "\": unknown transfer action \"" +
                                        parts[2] + "\" (nak, can, silent, hangup)");
        int times = 1;
        if (parts.size() == 5) {
            if (kind != TransferFaultKind::Nak)
                throw std::invalid_argument("fault \"" + faultText + "\": only nak takes a count");
            times = Positive(parts[4], faultText);
        }
        m_transfers.push_back({transfer, kind, block, times});
    } else if (what == "mode") {
        if (parts.size() < 2 || parts.size() > 3 || parts[1] != "silent")
            throw std::invalid_argument("fault \"" + faultText + "\": use mode:silent[:COUNT]");
        // Without a count the entry holds -1, and every switch goes unanswered.
        m_modeSilences.push_back(parts.size() == 3 ? Positive(parts[2], faultText) : -1);
    } else {
        throw std::invalid_argument("fault \"" + faultText + "\": starts with cmd:, xfer: or mode:");
    }
}

// Faults are tried in the order added. The first whose prefix starts the upper-cased line and
// still has a count wins. Use runs only after the prefix matched, and the returned copy carries
// the count left after this use.
std::optional<CommandFault> FaultPlan::TakeCommandFault(const std::string& line) {
    const std::string upper = Upper(line);
    for (auto& fault : m_commands)
        if (upper.rfind(fault.prefix, 0) == 0 && Use(fault.remaining))
            return fault;
    return std::nullopt;
}

// The first entry with a count left is used, so "mode:silent:1" plus "mode:silent:2" silences
// three switches.
bool FaultPlan::TakeModeSilence() {
    for (int& remaining : m_modeSilences)
        if (Use(remaining))
            return true;
    return false;
}

// Transfer n gets the faults planned for n and those planned for every transfer, in the order
// added.
std::vector<TransferFault> FaultPlan::ForTransfer(int n) const {
    std::vector<TransferFault> faults;
    for (const auto& fault : m_transfers)
        if (fault.transfer == 0 || fault.transfer == n)
            faults.push_back(fault);
    return faults;
}

} // namespace sim
