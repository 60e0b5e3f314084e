#pragma once
// The outcome of one device's upgrade, as a batch run reports it and decides its exit code.
//
// The sequencer names the outcome once it is known; a device whose sequence never got that
// far (its port did not open, a signal stopped it, an error escaped the sequence) takes its
// outcome from what the batch session saw.

#include <string>
#include <string_view>

#include "upgrade/sequencer.h"

enum class UpgradeOutcome { Upgraded, UpToDate, Declined, Unverified, Failed, Aborted };

// "upgraded", "up to date", "declined", "unverified", "failed", "aborted".
std::string_view OutcomeText(UpgradeOutcome outcome);
// Upgraded and up to date are the outcomes a batch run counts as done.
bool OutcomeIsDone(UpgradeOutcome outcome);

// What a batch session saw of one sequence.
struct SequenceObservation {
    int filesSent = 0;    // transfers that ended with code 0
    std::string error;    // the error line (or an error that stopped the sequence)
    bool aborted = false; // stopped by a signal before it ended
};

// All three files are sent in an upgrade; a confirmation asked after that is the
// verification pass finding the modem still not on the wanted release.
inline constexpr int kFilesOfAnUpgrade = 3;

// The outcome the sequence named ("upgraded", ...); else "aborted" for a device stopped by a
// signal and "failed" for any other.
UpgradeOutcome OutcomeOf(const UpgradeResult& sequence, const SequenceObservation& seen);
