#include "bench/lineguard.h"

namespace {

std::string LastError(const std::string& outcome, const std::string& error) {
    return error.empty() ? outcome : error;
}

std::string Failures(int count) {
    return std::to_string(count) + (count == 1 ? " failure" : " failures");
}

} // namespace

bool LineGuard::IsFailure(const std::string& outcome) {
    return outcome == "failed" || outcome == "unverified";
}

bool LineGuard::IsSuccess(const std::string& outcome) {
    return outcome == "upgraded" || outcome == "up to date";
}

LineGuard::Verdict LineGuard::Ended(const std::string& slot, const std::string& outcome,
                                    const std::string& error) {
    if (IsSuccess(outcome)) {
        m_inARow = 0;
        m_slotRun.erase(slot);
        return Verdict::Goes;
    }
    if (!IsFailure(outcome) || m_stopAfter == 0)
        return Verdict::Goes;
    ++m_inARow;
    const int slotRun = ++m_slotRun[slot];
    if (m_stopped)
        return Verdict::Goes; // a session that was running when the line stopped
    const std::string last = LastError(outcome, error);
    if (m_inARow >= m_stopAfter) {
        m_stopped = true;
        m_reason = "line stopped: " + Failures(m_inARow) + " in a row: " + last;
        return Verdict::LineStopped;
    }
    if (slotRun >= m_stopAfter && !Held(slot)) {
        m_held[slot] = "slot " + slot + " held: " + Failures(slotRun) +
                       " in a row in this slot while others succeeded: " + last;
        return Verdict::SlotHeld;
    }
    return Verdict::Goes;
}

void LineGuard::Resume() {
    m_inARow = 0;
    m_slotRun.clear();
    m_stopped = false;
    m_reason.clear();
    m_held.clear();
}

std::string LineGuard::HeldReason(const std::string& slot) const {
    const auto it = m_held.find(slot);
    return it == m_held.end() ? std::string() : it->second;
}
