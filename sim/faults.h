#pragma once
// Faults the simulator can be asked to show (--fault FAULT, repeatable). Syntax:
//
//   cmd:PREFIX:ACTION[:COUNT]     a command line starting with PREFIX (compared without
//                                 regard to case) is answered wrongly; ACTION is
//                                   silent   echoed, but neither answered nor carried out
//                                   error    answered "ERROR" and not carried out
//                                   lower    carried out, the answer in lower case ("ok")
//                                   garbage  carried out, a few stray bytes before the answer
//                                 COUNT limits the fault to the first COUNT matches.
//   cmd:PREFIX:trickle[:MS[:COUNT]]
//                                 echoed, not carried out, and instead of an answer one '.'
//                                 every MS milliseconds (2000) for as long as nothing ends
//                                 it: the next command line or the return to device mode
//   xfer:N:nak:K[:TIMES]          transfer N (the N-th AT+WDWL, or * for every one) NAKs its
//                                 K-th block TIMES times (default 1) although it was good
//   xfer:N:can:K                  transfer N answers its K-th block with CAN CAN
//   xfer:N:silent:K               transfer N stops answering at its K-th block (until the
//                                 sender cancels)
//   xfer:N:hangup:K               at the K-th block of transfer N the simulator closes the
//                                 line and exits
//   mode:silent[:COUNT]           the mode switch is not answered (the first COUNT times)
//
// Blocks are counted from 1 in the order they are accepted, not by their wire number.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class CommandFaultKind { Silent, Error, LowerCase, Garbage, Trickle };
enum class TransferFaultKind { Nak, Cancel, Silent, HangUp };

struct CommandFault {
    std::string prefix; // upper case
    CommandFaultKind kind;
    int remaining; // -1: every time
    std::chrono::milliseconds interval{2000}; // between two bytes of a trickle
};

struct TransferFault {
    int transfer; // 0: every transfer
    TransferFaultKind kind;
    int block;
    int times; // NAKs still to give; 1 for the other kinds
};

const char* FaultName(CommandFaultKind kind);
const char* FaultName(TransferFaultKind kind);

class FaultPlan {
public:
    // Throws std::invalid_argument naming what is wrong with the faultText.
    void Add(const std::string& faultText);

    // The fault for this command line, if one applies; uses up one of its count.
    std::optional<CommandFault> TakeCommandFault(const std::string& line);
    // Whether this mode switch is to go unanswered; uses up one of the count.
    bool TakeModeSilence();
    // The faults planned for the n-th transfer; the receiver keeps its own copy.
    std::vector<TransferFault> ForTransfer(int n) const;

private:
    std::vector<CommandFault> m_commands;
    std::vector<TransferFault> m_transfers;
    std::vector<int> m_modeSilences; // remaining count of each mode:silent, -1 every time
};

} // namespace sim
