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

UpgradeOutcome OutcomeOf(const UpgradeResult& sequence, const SequenceObservation& seen) {
    for (UpgradeOutcome outcome :
         {UpgradeOutcome::Upgraded, UpgradeOutcome::UpToDate, UpgradeOutcome::Declined,
          UpgradeOutcome::Unverified, UpgradeOutcome::Failed, UpgradeOutcome::Aborted})
        if (!sequence.outcome.empty() && OutcomeText(outcome) == sequence.outcome)
            return outcome;
    return seen.aborted ? UpgradeOutcome::Aborted : UpgradeOutcome::Failed;
}
