#pragma once
// The outcome of one device's upgrade, as a batch run reports it and decides its exit code.
//
// The sequencer does not name an outcome of its own; a batch session derives it from what
// the sequence showed (DeriveOutcome), in one place, so that it can give way to the
// sequencer's own word without touching anything else.

#include <string>

#include "upgrade/sequencer.h"
#include <string_view>

enum class UpgradeOutcome { Upgraded, UpToDate, Declined, Unverified, Failed, Aborted };

// "upgraded", "up to date", "declined", "unverified", "failed", "aborted".
std::string_view OutcomeText(UpgradeOutcome outcome);
// Upgraded and up to date are the outcomes a batch run counts as done.
bool OutcomeIsDone(UpgradeOutcome outcome);

// What a batch session saw of one sequence.
struct SequenceObservation {
    int filesSent = 0;          // transfers that ended with code 0
    bool congratulated = false; // the "Congratulations ..." box came
    bool declined = false;      // the last confirmation was answered No
    int filesSentWhenDeclined = 0;
    std::string error;    // the error line (or an error that stopped the sequence)
    bool aborted = false; // stopped by a signal before it ended
};

// All three files are sent in an upgrade; a confirmation asked after that is the
// verification pass finding the modem still not on the wanted release.
inline constexpr int kFilesOfAnUpgrade = 3;

UpgradeOutcome DeriveOutcome(const SequenceObservation& seen);

// The outcome the sequence named ("upgraded", ...); what the session saw when the sequence
// ended before naming one (a port that did not open, a stop by a signal).
UpgradeOutcome OutcomeOf(const UpgradeResult& sequence, const SequenceObservation& seen);
