#pragma once
// The modem line directory: the modems that ModemManager knows, each AT-command port given by
// its COM name. Its one user is the port discovery (discovery/portdiscovery.h), which builds a
// directory, copies the port names into the dialog's list and destroys it again.
//
// Threads: a directory is used by the thread that created it (the dialog's, within one port
// discovery). There is no message thread: ModemManager is asked with plain blocking D-Bus
// calls that end within a short time-out, and it sends us nothing that would need draining.
// `Lines` still keeps its own lock, so reading the directory from another thread is safe.
//
// ModemManager is never started on our behalf: D-Bus activation can keep the caller waiting
// for 25 s, so the directory first asks the bus daemon whether the service is running and
// gives up at once when it is not. Either way the dialog opens as quickly as without modems.

#include "discovery/portdiscovery.h"

#include <QDBusConnection>
#include <QDBusError>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct ModemLine {
    std::string LineName;       // the modem's model, else its device, else its D-Bus object path
    std::string PortName;       // COM name of one of the modem's AT ports ("COM35")
    std::string Device;         // that port's device path ("/dev/ttyUSB2")
    std::uint32_t DeviceId = 0; // the modem's index in ModemManager's list, from 0
};

class TModemLink {
public:
    // The system bus and the program's settings file.
    TModemLink();
    // `settingsFile` supplies the COMn= lines that may name a modem's port.
    TModemLink(QDBusConnection bus, std::string settingsFile);
    ~TModemLink(); // Shutdown
    TModemLink(const TModemLink&) = delete;
    TModemLink& operator=(const TModemLink&) = delete;

    // Builds the directory from scratch. False, with LastError/LastErrorText set and the
    // directory empty, when there is no bus, ModemManager is not running or its answer is
    // unusable. A running ModemManager without modems gives true and an empty directory.
    bool Initialize();
    // Empties `list` first when `clear`; then adds each line's PortName upper-cased unless
    // the list already holds that name (compared without regard to ASCII case).
    void AddPortNames(std::vector<PortListEntry>& list, bool clear) const;
    // Empties the directory.
    void Shutdown();
    void ClearError();

    // The QDBusError::ErrorType of the last failure, 0 (NoError) when none.
    std::int32_t LastError() const { return m_lastError; }
    const std::string& LastErrorText() const { return m_lastErrorText; }
    // A copy of the directory, taken under its lock.
    std::vector<ModemLine> Lines() const;

private:
    bool Fail(QDBusError::ErrorType error, std::string text);
    bool ModemManagerRunning();

    QDBusConnection m_bus;
    std::string m_settingsFile;
    std::int32_t m_lastError = 0;
    std::string m_lastErrorText;
    mutable std::mutex m_linesLock;
    std::vector<ModemLine> m_lines; // guarded by m_linesLock
};
