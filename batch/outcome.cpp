#include "batch/outcome.h"

std::string_view OutcomeText(UpgradeOutcome outcome) {
    switch (outcome) {
    case UpgradeOutcome::Upgraded:
        return "upgraded";
    case UpgradeOutcome::UpToDate:
        return "up to date";
    case UpgradeOutcome::Declined:
        return "declined";
    case UpgradeOutcome::Unverified:
        return "unverified";
    case UpgradeOutcome::Failed:
        return "failed";
    case UpgradeOutcome::Aborted:
        return "aborted";
    }
    return "failed";
}

bool OutcomeIsDone(UpgradeOutcome outcome) {
    return outcome == UpgradeOutcome::Upgraded || outcome == UpgradeOutcome::UpToDate;
}

UpgradeOutcome DeriveOutcome(const SequenceObservation& seen) {
    if (seen.aborted)
        return UpgradeOutcome::Aborted;
    if (!seen.error.empty())
        return UpgradeOutcome::Failed;
    if (seen.congratulated)
        return seen.filesSent > 0 ? UpgradeOutcome::Upgraded : UpgradeOutcome::UpToDate;
    if (seen.declined)
        return seen.filesSentWhenDeclined >= kFilesOfAnUpgrade ? UpgradeOutcome::Unverified
                                                               : UpgradeOutcome::Declined;
    return UpgradeOutcome::Failed; // ended without a word of success
}

UpgradeOutcome OutcomeOf(const UpgradeResult& sequence, const SequenceObservation& seen) {
    for (UpgradeOutcome outcome :
         {UpgradeOutcome::Upgraded, UpgradeOutcome::UpToDate, UpgradeOutcome::Declined,
          UpgradeOutcome::Unverified, UpgradeOutcome::Failed, UpgradeOutcome::Aborted})
        if (!sequence.outcome.empty() && OutcomeText(outcome) == sequence.outcome)
            return outcome;
    return DeriveOutcome(seen);
}
