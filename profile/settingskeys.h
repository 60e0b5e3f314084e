#pragma once
// The settings file's keys, in one table: every name that the desktop's dialogs and window,
// batch mode, a bench and a station read from a settings file or write to it. A line whose
// name no row has is a line the program never reads: CheckSettingsKeys names it, with the
// known key nearest to it (profile/nearestname.h, as a mistyped option is named), so that a
// station's METRIC= is found when the station starts instead of as a dashboard that stays
// empty. A test holds every key the sources read to this table.
//
// Pure functions of a profile's entries; any thread.

#include <string>
#include <string_view>
#include <vector>

class ConnectionProfile;

enum class SettingsKeyForm {
    Plain,    // the name itself: METRICS=
    Numbered, // the stem and a COM number: COM7= (COM1 to COM999, profile/comportmap.h)
    Prefixed, // the stem and any text: SLOT:<link>= (bench/slots.h)
};

struct SettingsKey {
    std::string_view name; // upper case, as the program writes it; a family's stem
    SettingsKeyForm form;
};

// Every key, the desktop's first, then a station's.
const std::vector<SettingsKey>& KnownSettingsKeys();

// True when a row has `name` (compared without regard to ASCII case, as every name is).
bool IsKnownSettingsKey(std::string_view name);
// The known key nearest to an unknown `name` ("METRICS" for "metric"), within two edits;
// "" when none is that near.
std::string NearestSettingsKey(std::string_view name);

// A line of the settings file that the program will not read as its writer meant.
struct SettingsNote {
    int line = 0;     // 1 for the first
    std::string text; // "unknown key METRIC= (did you mean METRICS=?)"
};
// The lines whose name is no known key, and those that are no NAME=VALUE at all; comments
// (lines starting with '#' or ';') and empty lines are no concern.
std::vector<SettingsNote> CheckSettingsKeys(const ConnectionProfile& profile);

// The line of the first entry named `name`, the one every reader takes; 0 when none is.
int SettingsLineOf(const ConnectionProfile& profile, std::string_view name);

// What DEVICETYPE= takes, from the generations' table: "0 (NVX-310 II) or 1 (NVX-310 III)".
std::string DeviceTypeChoices();
