#pragma once
// How every upgrade session sets up its line and its transfer component, whether it runs
// in a window or from the command line, so a device is upgraded the same way by both.

#include <string>

class ConnectionProfile;
class TScComPort;
class TScProtocol;

// Port number, speed, data bits, stop bits, parity and RTS/CTS from the profile, and the
// port's buffers. The port must be closed; how the number becomes a device is the caller's.
void ConfigureSessionPort(TScComPort& port, const ConnectionProfile& profile);

// XMODEM-1K on `port`, CRC, the handshake and turn-around times the device needs, status
// reports every 10 ticks. No progress display and no events are set here.
void ConfigureUpgradeProtocol(TScProtocol& protocol, TScComPort& port);
