#include "session/upgraderecorder.h"

#include <utility>

#include "profile/connectionprofile.h"
#include "serial/adapterserial.h"

UpgradeRecorder::Session UpgradeRecorder::Describe(const std::string& historyPath,
                                                   const std::string& port,
                                                   const std::string& device,
                                                   const ConnectionProfile& profile) {
    Session session;
    session.historyPath = historyPath;
    session.port = port;
    session.device = device;
    session.adapterSerial = UsbSerialNumberOf(device);
    session.deviceType = GenerationOf(profile).name;
    session.release = profile.ReadText("FWV");
    return session;
}

UpgradeRecorder::UpgradeRecorder(Session session, std::chrono::milliseconds lockWait)
    : m_session(std::move(session)), m_started(IsoUtcNow()), m_lockWait(lockWait) {}

UpgradeRecord UpgradeRecorder::Record(const UpgradeResult& result) const {
    UpgradeRecord record;
    record.started = m_started;
    record.ended = IsoUtcNow();
    record.user = LoginName();
    record.port = m_session.port;
    record.device = m_session.device;
    record.adapter_serial = m_session.adapterSerial;
    record.slot = m_session.slot;
    record.trace = m_session.trace;
    record.interrupted_session = m_session.interruptedSession;
    record.device_type = m_session.deviceType;
    record.hardware = result.hardware;
    record.modem_serial = result.modemSerial;
    record.version_before = result.versionBefore;
    record.release_wanted = m_session.release;
    record.version_after = result.versionAfter;
    record.plugin_before = result.pluginBefore;
    record.plugin_after = result.pluginAfter;
    for (const FileOutcome& file : result.files)
        record.files.push_back(HistoryFile{file.name, file.size, file.sha256, file.result,
                                           file.seconds, file.sentBytes});
    // The image is the second of the three files; known once the files passed their check.
    if (result.signedBy) {
        record.signer = result.signedBy;
        if (result.files.size() == 3 && !result.files[1].sha256.empty())
            record.image_sha256 = result.files[1].sha256;
    }
    record.outcome = result.outcome.empty() ? "aborted" : result.outcome;
    if (!result.error.empty())
        record.error = result.error;
    return record;
}

std::optional<UpgradeRecorder::Outcome> UpgradeRecorder::Write(const UpgradeResult& result,
                                                               RecordWrite write) {
    const std::lock_guard lock(m_mutex);
    const bool again = m_tries == Tries::Again && write == RecordWrite::AtEnd;
    if (m_tries == Tries::Over || (m_tries == Tries::Again && !again))
        return std::nullopt;
    if (!again)
        m_record = Record(result); // a try again writes the record as it stood
    std::string error;
    bool lockedOut = false;
    Outcome outcome;
    if (AppendHistoryRecord(m_session.historyPath, m_record, &error, m_lockWait, &lockedOut)) {
        m_tries = Tries::Over;
        m_problem.clear();
    } else if (lockedOut && write == RecordWrite::AtOutcome) {
        m_tries = Tries::Again;
        outcome = {RecordFate::Pending, "Upgrade history not written yet: " + error +
                                            "; tried again as the session ends"};
    } else if (lockedOut) {
        m_tries = Tries::Over;
        outcome = {RecordFate::Pending, "Upgrade history not written: " + error +
                                            "; the next start records it from the trace"};
    } else {
        m_tries = Tries::Over;
        outcome = {RecordFate::NotWritten, "Upgrade history not written: " + error};
    }
    m_problem = outcome.problem;
    m_written = true;
    return outcome;
}

std::string UpgradeRecorder::TakeProblem() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_problem, std::string());
}

UpgradeRecord UpgradeRecorder::WrittenRecord() const {
    const std::lock_guard lock(m_mutex);
    return m_written ? m_record : UpgradeRecord{};
}

RecordListener::RecordListener(std::weak_ptr<SessionListener> events,
                               std::chrono::milliseconds lockWait)
    : m_events(std::move(events)), m_lockWait(lockWait) {}

void RecordListener::Started(SessionStart& start) {
    m_recorder = std::make_shared<UpgradeRecorder>(start.facts, m_lockWait);
}

void RecordListener::RecordDue(const UpgradeResult& result, RecordWrite write) {
    if (!m_recorder)
        return;
    const std::optional<UpgradeRecorder::Outcome> wrote = m_recorder->Write(result, write);
    if (!wrote)
        return;
    if (const auto events = m_events.lock())
        events->Recorded(m_recorder->WrittenRecord(), wrote->fate, wrote->problem, write);
}
