#include "session/sessionsetup.h"

#include "profile/connectionprofile.h"
#include "serial/comport.h"
#include "transfer/scprotocol.h"

void ConfigureSessionPort(TScComPort& port, const ConnectionProfile& profile) {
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
