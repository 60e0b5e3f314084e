#include "batch/devicesetup.h"

#include <fstream>
#include <stdexcept>

#include "serial/comport.h"
#include "transfer/scprotocol.h"

ConnectionProfile BatchProfile(const std::string& settingsFile, const BatchOptions& options,
                               const BatchPort& port) {
    ConnectionProfile profile;
    try {
        profile.LoadFile(settingsFile);
    } catch (const std::runtime_error&) {
        // no settings file: the command line says everything that matters
    }
    profile.WriteText("TYPE", "COM");
    profile.WriteText("COMPORT", std::to_string(port.ComNumber));
    profile.WriteText("FWV", options.Release);
    profile.WriteText("BAUDRATE", "19200");
    profile.WriteText("DATABITS", "8");
    profile.WriteText("STOPBITS", "1");
    profile.WriteText("PARITY", "0");
    profile.WriteText("FLOWCONTROL", "2");
    profile.WriteText("DEVICETYPE", options.Type == DeviceGeneration::II ? "0" : "1");
    return profile;
}

void ConfigurePort(TScComPort& port, const ConnectionProfile& profile) {
    port.SetInSize(8192);
    port.SetOutSize(8192);
    port.SetDeviceLayer(dlWin32);
    port.SetComNumber(profile.ReadInt("COMPORT", 1));
    port.SetBaud(profile.ReadInt("BAUDRATE", 9600));
    port.SetDataBits(profile.ReadInt("DATABITS", 8));
    port.SetStopBits(profile.ReadInt("STOPBITS", 1));
    const int parity = profile.ReadInt("PARITY", 0);
    port.SetParity(parity >= pNone && parity <= pSpace ? static_cast<TParity>(parity) : pNone);
    if (profile.ReadInt("FLOWCONTROL", 0) == 2)
        port.SetHWFlowOptions(port.HWFlowOptions() | hwfUseRTS | hwfRequireCTS);
}

void AssignPortDevice(TScComPort& port, const BatchPort& target, const std::string& settingsFile,
                      const std::string& scratchDir) {
    if (target.DevicePath.empty()) {
        port.SetSettingsFile(settingsFile);
        port.SetComNumber(target.ComNumber);
        return;
    }
    // The port resolves only COM numbers: give this path a number of its own in a mapping
    // that holds nothing else.
    const std::string mapping = scratchDir + "/port.ini";
    std::ofstream out(mapping, std::ios::binary | std::ios::trunc);
    out << "COM1=" << target.DevicePath << "\r\n";
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + mapping);
    port.SetSettingsFile(mapping);
    port.SetComNumber(1);
}

void ConfigureUpgradeProtocol(TScProtocol& protocol, TScComPort& port) {
    protocol.SetComPort(&port);
    protocol.SetProtocolType(ptXmodem1K);
    protocol.SetFileMask("*.*");
    protocol.SetBlockCheckMethod(bcmCrc16);
    protocol.SetHandshakeRetry(12);
    protocol.SetHandshakeWait(91);
    protocol.SetFinishWait(0);
    protocol.SetTurnDelay(1000);
    protocol.SetOverhead(5);
    protocol.SetWriteFailAction(wfWriteAnyway);
    protocol.SetStatusInterval(10);
}
