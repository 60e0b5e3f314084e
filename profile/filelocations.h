#pragma once
// Where the program keeps its files: the settings file, the upgrade history and the folder
// of the firmware files. Pure rules plus one reading of the process's facts; any thread.
//
// A copy of the program is either portable or installed, and one rule tells them apart: it
// is installed when the install step wrote the marker file ../share/nvx310-upgrader/installed
// relative to the folder of the running executable (symbolic links resolved). Nothing else
// counts: not who owns the folder, not whether it can be written.
//
// - Portable (the build folder, a copy unpacked anywhere): everything lies beside the
//   executable, as it always did: <program>.ini, <program>-history.jsonl, the firmware.
// - Installed: $XDG_CONFIG_HOME/nvx310-upgrader/nvx310-upgrader.ini,
//   $XDG_DATA_HOME/nvx310-upgrader/nvx310-upgrader-history.jsonl and the firmware in
//   $XDG_DATA_HOME/nvx310-upgrader/firmware/. Unset, empty or relative XDG values fall back
//   to ~/.config and ~/.local/share. A program running as root (or with another user's
//   rights than its caller's) ignores HOME and the XDG variables and takes the home folder
//   of its effective user from the password database, so `sudo` never writes root's files
//   into another user's home.
//
// --settings-file and --history-file win over both. A settings file given without a
// history file keeps the history beside the settings file in a portable copy.

#include <string>

struct FileLocations {
    bool installed = false;
    std::string settingsFile;
    std::string historyFile;
    std::string firmwareDir; // the default firmware folder, ending in '/'
};

// What the rule looks at, gathered once from the process (CurrentLocationFacts) or set by
// a test.
struct LocationFacts {
    std::string executable;   // full path, symbolic links resolved
    bool installed = false;   // the marker exists
    bool ownHomeOnly = false; // root, or running with another user's rights
    std::string home;         // $HOME
    std::string accountHome;  // the effective user's home in the password database
    std::string xdgConfigHome, xdgDataHome;
};

struct LocationOverrides {
    std::string settingsFile; // --settings-file
    std::string historyFile;  // --history-file
};

inline constexpr const char* ProgramFolderName = "nvx310-upgrader";

// The settings file's path with ".ini" replaced by "-history.jsonl" ("-history.jsonl"
// appended when it does not end in ".ini"): where a portable copy keeps its history.
std::string HistoryFileBeside(const std::string& settingsFile);

// The marker that makes a copy of `executable` an installed one.
std::string InstalledMarkerFor(const std::string& executable);

FileLocations ResolveFileLocations(const LocationFacts& facts, const LocationOverrides& overrides);
LocationFacts CurrentLocationFacts();
// The running program's locations.
FileLocations ProgramFileLocations(const LocationOverrides& overrides = {});

// The firmware folder a session uses, ending in '/': the settings' FIRMWAREDIR when set
// (a relative one counts from the settings file's folder), else `defaultDir`.
class ConnectionProfile;
std::string FirmwareDirOf(const ConnectionProfile& profile, const std::string& settingsFile,
                          const std::string& defaultDir);

// Creates the folder a file is about to be written into, with its parents (mode 0700 for
// new folders, as XDG asks). False with `error` set when that fails.
bool MakeParentFolder(const std::string& file, std::string* error = nullptr);
