#pragma once
// The cellular modem inside the simulated NVX-310: an AT command interpreter with the state
// the upgrade touches (release, plug-in, application, flash), resets that take a moment, and
// the XMODEM receiver that AT+WDWL starts.
//
// Files received in one upgrade are told apart by their order: the first after AT+WOPEN=0
// (or after start) is the downloader, the second the firmware image, the third the IP
// plug-in. A firmware image takes effect at the next reset (the version reply then names the
// new release); a plug-in is installed as soon as it has arrived.
//
// Driven from the event loop like the receiver: Feed(), Poll(), NextDeadline().

#include "faults.h"
#include "wire.h"
#include "xmodemreceiver.h"

#include <memory>
#include <optional>
#include <string>

namespace sim {

struct ModemSettings {
    // How long the XMODEM receiver waits for the next byte inside a block.
    std::chrono::milliseconds byteWait{1000};
    std::string release = "R7.46.0";
    std::string newRelease = "R7.47.0";
    std::string hardware = "Q2687RD";
    std::string versionText; // replaces the whole version line when not empty
    std::string imei = "354270090123456"; // the reply to AT+CGSN
    bool plugin = true;
    bool flashApplication = true; // AT+WOPEN=3 has something to clear
    bool checksum = false;
    std::chrono::milliseconds resetTime{300};
    std::string banner; // sent after a reset when not empty
    std::string storeDir;
};

class Modem {
public:
    Modem(Wire& wire, ModemSettings settings, FaultPlan& faults);

    void Feed(unsigned char byte, TimePoint now);
    void Poll(TimePoint now);
    std::optional<TimePoint> NextDeadline() const;
    // While a file comes in every byte belongs to it (0x1A included).
    bool Receiving() const { return m_receiver != nullptr; }
    // The device took the line back (0x1A): whatever the modem was still sending stops.
    void LineReturned();

private:
    enum class After { Nothing, Download, Reset };
    // An answer that never ends (cmd:...:trickle): one byte at each `next`.
    struct Trickle {
        std::chrono::milliseconds interval;
        TimePoint next;
    };
    struct Reply {
        std::string text;
        After after = After::Nothing;
    };

    void Execute(const std::string& line, TimePoint now);
    Reply Run(const std::string& body);
    bool RunBasic(char letter, const std::string& arg, std::string& info);
    bool RunExtended(const std::string& command, std::string& info, After& after);
    std::string VersionLine() const;
    void StartDownload(TimePoint now);
    void FileReceived(const ReceivedFile& file);
    void FinishReset();

    Wire& m_wire;
    const ModemSettings m_settings;
    FaultPlan& m_faults;

    std::string m_line;
    bool m_echo = true;
    std::string m_release;
    bool m_plugin;
    bool m_flashApplication;
    bool m_applicationRunning = true;
    bool m_firmwarePending = false;
    int m_filesInUpgrade = 0;
    int m_transfers = 0;
    std::optional<TimePoint> m_resetDone;
    std::optional<Trickle> m_trickle;
    std::unique_ptr<XmodemReceiver> m_receiver;
};

} // namespace sim
