#pragma once
// What a batch run is asked to do: the ports, the device generation and release, and how
// to answer and report. Filled by the command line (app/commandline.h).

#include <optional>
#include <string>
#include <vector>

#include "profile/generations.h"

// One --port argument: COMn (resolved like every port of the program), a device path or a
// remote port's URL (rfc2217://HOST:PORT, socket://HOST:PORT).
struct BatchPort {
    std::string Name;       // as given; it prefixes every line about this device
    int ComNumber = 0;      // n of COMn; 0 for a device path or URL
    std::string DevicePath; // for a device path or URL; empty for COMn
    std::string Slot;       // a bench's slot of the device (bench/slots.h); "" outside a bench
    // The trace of an interrupted session on this device, taken up again (session/interrupted.h).
    std::string InterruptedSession;
};

struct BatchOptions {
    std::vector<BatchPort> Ports;
    DeviceGeneration Type = DefaultGeneration(); // --type
    bool TypeFromSettings = false; // no --type: the settings file's DEVICETYPE= (a station's)
    std::string Release; // FWV, as the dialog would store it; empty: the firmware folder's only one
    std::string FirmwareDir; // --firmware-dir; empty: the settings' FIRMWAREDIR or the default
    // --firmware-keys: the keys a release must be signed by (a keyring or a folder of keys);
    // empty: the settings' FIRMWAREKEYS, and when that is empty too, no signature is asked for.
    std::string FirmwareKeys;
    bool Yes = false;    // answer Yes to every device's confirmation
    bool Json = false;   // JSON lines on standard output
    std::string EndProgram; // --on-end; also the desktop's: run after every session
    std::string StartProgram; // --on-start; also the desktop's: run as every session starts
    bool LogJournal = false;  // --log journal: the station's events to the system journal
    std::string MetricsFile;  // --metrics FILE: the station's figures for a dashboard
    // --watch: a bench - every device that appears in this folder of links to serial
    // devices is upgraded, until a signal ends the run (batch/benchrun.h). Empty: --port.
    std::string WatchFolder;
    bool WatchFolderGiven = false; // --watch DIR; without DIR the settings' WATCH= counts
    bool IncludePresent = false; // --include-present: the devices there at the start too
    // --stop-after K: a bench's line stops after K failures in a row (bench/lineguard.h);
    // nothing: the settings file's STOPAFTER=, and without it never.
    std::optional<int> StopAfter;
};

// The most failures in a row --stop-after and STOPAFTER= take.
inline constexpr int kMaxStopAfter = 1000;
// A --stop-after or STOPAFTER= value: a whole number from 0 to kMaxStopAfter; nothing else.
std::optional<int> ParseStopAfter(const std::string& text);

// A --port value: "COMn" (any case, n >= 1), an absolute device path or a remote port's
// URL; nothing otherwise.
std::optional<BatchPort> ParseBatchPort(const std::string& text);

struct OutputSettings;
// What every face's sessions tell beyond their trace and record (station/sessionoutputs.h):
// the command line's programs, journal and figures, with what the settings file adds.
OutputSettings OutputSettingsOf(const BatchOptions& options, const std::string& settingsFile);

// Exit codes of the program.
namespace ExitCode {
inline constexpr int Done = 0;          // every device upgraded or already up to date
inline constexpr int NotDone = 1;       // any other outcome
inline constexpr int Usage = 2;         // the command line was wrong
inline constexpr int NoPort = 3;        // no port could be opened (a bench: its folder not watched)
inline constexpr int BadFirmware = 4;   // the firmware check failed; no port was opened
inline constexpr int HungUp = 129;      // SIGHUP
inline constexpr int Interrupted = 130; // SIGINT
inline constexpr int Terminated = 143;  // SIGTERM
} // namespace ExitCode

// What a usage error prints on standard error, three lines short so that the error stays in
// sight: the error, one usage line and where the whole text is ("Try 'PROGRAM --help'...").
// The command line's errors and a batch run's (no --type, no --release) read alike.
std::string UsageErrorText(const std::string& program, const std::string& error);
