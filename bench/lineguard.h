#pragma once
// LineGuard: a bench's guard against a failure that repeats - a release the modems reject, a
// wrong generation set, a broken harness or adapter - before it spoils a tray of modems (each
// failure may leave a modem with its flash cleared).
//
// It counts sessions that failed ("failed", "unverified") in a row, over the whole line and
// per slot, in the order they end. When `stopAfter` sessions in a row failed on the line, the
// line stops: no new session starts until a person resumes it. When one slot failed
// `stopAfter` times in a row while other slots' sessions succeeded in between, only that slot
// is held (its cable or adapter is suspect); the others go on. A success ("upgraded", "up to
// date") ends a slot's run of failures and the line's. A declined, aborted or interrupted
// session is no failure and no success: a person or a stop ended it, and it changes nothing.
//
// Pure logic, used on one thread; the bench that owns it holds its devices and tells the
// outputs (batch/benchrun.h, app/benchmode.h).

#include <map>
#include <string>

class LineGuard {
public:
    // `stopAfter`: the failures in a row that stop the line; 0 never stops it.
    explicit LineGuard(int stopAfter = 0) : m_stopAfter(stopAfter < 0 ? 0 : stopAfter) {}

    enum class Verdict {
        Goes,        // nothing changes
        LineStopped, // the line stopped now
        SlotHeld,    // the session's slot is held now
    };
    // A session in `slot` ended with `outcome` (the history's text) and `error`.
    Verdict Ended(const std::string& slot, const std::string& outcome, const std::string& error);
    // A person resumes the line: it goes again, every slot with it, each count from zero.
    void Resume();

    int StopAfter() const { return m_stopAfter; }
    bool Stopped() const { return m_stopped; }
    bool Held(const std::string& slot) const { return m_held.count(slot) != 0; }
    bool AnyHeld() const { return !m_held.empty(); }
    // "line stopped: 3 failures in a row: <the last error>"; "" while the line goes.
    const std::string& Reason() const { return m_reason; }
    // "slot 1-1.2 held: 3 failures in a row in this slot while others succeeded: <the last
    // error>"; "" for a slot not held.
    std::string HeldReason(const std::string& slot) const;

    // Whether an outcome counts as a failure of the line.
    static bool IsFailure(const std::string& outcome);
    static bool IsSuccess(const std::string& outcome);

private:
    int m_stopAfter;
    int m_inARow = 0;                     // the line's failures in a row
    std::map<std::string, int> m_slotRun; // each slot's failures in a row
    bool m_stopped = false;
    std::string m_reason;
    std::map<std::string, std::string> m_held; // slot -> why
};
