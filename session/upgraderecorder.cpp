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

UpgradeRecorder::UpgradeRecorder(Session session)
    : m_session(std::move(session)), m_started(IsoUtcNow()) {}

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
    record.outcome = result.outcome.empty() ? "aborted" : result.outcome;
    if (!result.error.empty())
        record.error = result.error;
    return record;
}

std::optional<std::string> UpgradeRecorder::Write(const UpgradeResult& result) {
    const std::lock_guard lock(m_mutex);
    if (m_tried)
        return std::nullopt;
    m_tried = true;
    std::string error;
    m_record = Record(result);
    if (!AppendHistoryRecord(m_session.historyPath, m_record, &error))
        m_problem = "Upgrade history not written: " + error;
    m_written = true;
    return m_problem;
}

std::string UpgradeRecorder::TakeProblem() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_problem, std::string());
}

UpgradeRecord UpgradeRecorder::WrittenRecord() const {
    const std::lock_guard lock(m_mutex);
    return m_written ? m_record : UpgradeRecord{};
}

RecordListener::RecordListener(std::weak_ptr<SessionListener> events)
    : m_events(std::move(events)) {}

void RecordListener::Started(SessionStart& start) {
    m_recorder = std::make_shared<UpgradeRecorder>(start.facts);
}

void RecordListener::RecordDue(const UpgradeResult& result, RecordWrite write) {
    if (!m_recorder)
        return;
    const std::optional<std::string> wrote = m_recorder->Write(result);
    if (!wrote)
        return;
    if (const auto events = m_events.lock())
        events->Recorded(m_recorder->WrittenRecord(), *wrote, write);
}
