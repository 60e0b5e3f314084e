#pragma once
// The last snapshot a session taken up at a run's start (session/interrupted.h) would have
// shown, from its record: what its end tells the run's outputs (station/sessionoutputs.h).

#include "history/upgradehistory.h"
#include "session/sessionsnapshot.h"

SessionSnapshot SnapshotOfTakenUp(const UpgradeRecord& record);
