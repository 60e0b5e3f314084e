#include "session/takenup.h"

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
