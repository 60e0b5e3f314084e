#include "batch/devicesetup.h"


#include "profile/comportmap.h"
#include "profile/filelocations.h"
#include "serial/comport.h"
#include "upgrade/firmwarefolder.h"

ConnectionProfile BatchProfile(const std::string& settingsFile, const BatchOptions& options,
                               const BatchPort& port) {
    // No settings file: the command line says everything that matters.
    ConnectionProfile profile = LoadSettingsOrEmpty(settingsFile);
    profile.WriteText("TYPE", "COM");
    profile.WriteText("COMPORT", std::to_string(port.ComNumber));
    profile.WriteText("FWV", options.Release);
    WriteModemLine(profile);
    profile.WriteText("DEVICETYPE", std::to_string(options.Type.settingsValue));
    // The sequence checks the files it sends against the same keys as the start did.
    if (!options.FirmwareKeys.empty())
        profile.WriteText(kFirmwareKeysKey, options.FirmwareKeys);
    return profile;
}

std::string BatchFirmwareFolder(const BatchOptions& options, const std::string& settingsFile,
                                const std::string& defaultDir) {
    if (!options.FirmwareDir.empty())
        return options.FirmwareDir.back() == '/' ? options.FirmwareDir : options.FirmwareDir + "/";
    // No settings file: no FIRMWAREDIR either.
    return FirmwareDirOf(LoadSettingsOrEmpty(settingsFile), settingsFile, defaultDir);
}

void AssignPortDevice(TScComPort& port, const BatchPort& target, const std::string& settingsFile) {
    if (target.DevicePath.empty()) {
        port.SetDeviceResolver(SettingsFileResolver(settingsFile));
        port.SetComNumber(target.ComNumber);
        port.SetPortName({});
        return;
    }
    // A device path names its device whatever the number: the port only needs one.
    port.SetDeviceResolver([device = target.DevicePath](int) { return device; });
    port.SetComNumber(1);
    port.SetPortName(target.DevicePath);
}
