#pragma once
// Opens a TScComPort on the slave side of a pseudo-terminal the way a technician maps a
// device: a settings file with "COM9=<device>", then port number 9.

#include <string>

#include "profile/comportmap.h"
#include "serial/comport.h"
#include "support/pty.h"

inline void OpenMappedPort(TScComPort& port, const TempDir& dir, const std::string& device) {
    dir.WriteFile("nvx310-upgrader.ini", "COM9=" + device + "\r\n");
    port.SetDeviceResolver(SettingsFileResolver(dir.File("nvx310-upgrader.ini")));
    port.SetComNumber(9);
    port.SetBaud(19200);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    port.Open();
}
