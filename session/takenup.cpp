#include "session/takenup.h"

#include <cstdio>

#include "session/endprogram.h"
#include "session/problemsink.h"

SessionSnapshot SnapshotOfTakenUp(const UpgradeRecord& record) {
    SessionSnapshot last;
    last.port = record.port;
    last.slot = record.slot.value_or("");
    last.devicePath = record.device;
    last.adapterSerial = record.adapter_serial.value_or("");
    last.modemSerial = record.modem_serial.value_or("");
    last.trace = record.trace.value_or("");
    last.deviceType = record.device_type;
    last.release = record.release_wanted;
    last.versionBefore = record.version_before.value_or("");
    last.versionAfter = record.version_after.value_or("");
    last.imageSha256 = record.image_sha256;
    last.signer = record.signer;
    last.ended = true;
    last.outcome = record.outcome;
    last.error = record.error.value_or("");
    return last;
}

void TellTakenUp(const std::vector<InterruptedSession>& sessions, const SessionOutputs& outputs) {
    for (const InterruptedSession& session : sessions) {
        const std::string port = session.record.port;
        auto events = std::make_shared<SessionEvents>();
        events->Attach(std::make_shared<ProgramListener>(
            events, outputs.settingsFile, outputs.endProgram, outputs.startProgram,
            [port, problems = outputs.problems](const std::string& text) {
                if (problems)
                    problems->Tell(port, text);
                else
                    std::fprintf(stderr, "%s: %s\n", port.c_str(), text.c_str());
            }));
        if (outputs.listeners)
            for (auto& listener : outputs.listeners())
                events->Attach(std::move(listener));
        events->Ended(SnapshotOfTakenUp(session.record));
        events->HandedBack(session.record);
    }
}
