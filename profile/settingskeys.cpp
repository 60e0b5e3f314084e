#include "profile/settingskeys.h"

#include <algorithm>

#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "profile/generations.h"
#include "profile/nearestname.h"

namespace {

// A name is near enough to be meant when two edits or fewer turn it into the key: a letter
// left out, doubled or swapped with its neighbour.
constexpr std::size_t kMaxKeyDistance = 2;

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// A name as the note shows it: a control byte as \xNN, so a stray byte shows where it is.
std::string Shown(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    return shown;
}

bool IsComment(std::string_view entry) {
    const auto first = entry.find_first_not_of(" \t");
    return first == std::string_view::npos || entry[first] == '#' || entry[first] == ';';
}

// "COM" and digits, in range or not.
bool LooksLikeComName(std::string_view name) {
    return name.size() > 3 && SameTextAscii(name.substr(0, 3), "COM") &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

const std::vector<SettingsKey>& KnownSettingsKeys() {
    static const std::vector<SettingsKey> keys = {
        // The connection dialog's (profile/connectionprofile.h), in the order it writes them.
        {"TYPE", SettingsKeyForm::Plain},
        {"COMPORT", SettingsKeyForm::Plain},
        {"FWV", SettingsKeyForm::Plain},
        {"BAUDRATE", SettingsKeyForm::Plain},
        {"DATABITS", SettingsKeyForm::Plain},
        {"STOPBITS", SettingsKeyForm::Plain},
        {"PARITY", SettingsKeyForm::Plain},
        {"FLOWCONTROL", SettingsKeyForm::Plain},
        {"DEVICETYPE", SettingsKeyForm::Plain},
        {"FIRMWAREDIR", SettingsKeyForm::Plain},
        // The main window's place on the screen.
        {"WINDOWPLACE", SettingsKeyForm::Plain},
        // A COM number's device (profile/comportmap.h).
        {"COM", SettingsKeyForm::Numbered},
        // A bench's and a station's.
        {"FIRMWAREKEYS", SettingsKeyForm::Plain},
        {"WATCH", SettingsKeyForm::Plain},
        {"SLOT:", SettingsKeyForm::Prefixed},
        {"ONSTART", SettingsKeyForm::Plain},
        {"ONEND", SettingsKeyForm::Plain},
        {"METRICS", SettingsKeyForm::Plain},
        {"STATION", SettingsKeyForm::Plain},
        {"STOPAFTER", SettingsKeyForm::Plain},
    };
    return keys;
}

bool IsKnownSettingsKey(std::string_view name) {
    return std::any_of(KnownSettingsKeys().begin(), KnownSettingsKeys().end(),
                       [name](const SettingsKey& key) {
                           switch (key.form) {
                           case SettingsKeyForm::Plain:
                               return SameTextAscii(name, key.name);
                           case SettingsKeyForm::Numbered:
                               return ComNumberOfName(name) != 0;
                           case SettingsKeyForm::Prefixed:
                               return name.size() > key.name.size() &&
                                      SameTextAscii(name.substr(0, key.name.size()), key.name);
                           }
                           return false;
                       });
}

std::string NearestSettingsKey(std::string_view name) {
    std::vector<std::string_view> plain;
    for (const SettingsKey& key : KnownSettingsKeys())
        if (key.form == SettingsKeyForm::Plain)
            plain.push_back(key.name);
    return NearestName(UpperAscii(name), plain, kMaxKeyDistance);
}

std::vector<SettingsNote> CheckSettingsKeys(const ConnectionProfile& profile) {
    std::vector<SettingsNote> notes;
    const std::vector<std::string>& entries = profile.Entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view entry = entries[i];
        const int line = static_cast<int>(i) + 1;
        if (IsComment(entry))
            continue;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            notes.push_back({line, "\"" + Shown(entry) + "\" is no NAME=VALUE line"});
            continue;
        }
        const std::string_view name = entry.substr(0, eq);
        if (IsKnownSettingsKey(name))
            continue;
        if (LooksLikeComName(name)) {
            notes.push_back({line, Shown(name) + "= is out of range: COMn= takes n from " +
                                       std::to_string(MinComNumber) + " to " +
                                       std::to_string(MaxComNumber)});
            continue;
        }
        std::string text = "unknown key " + Shown(name) + "=";
        if (const std::string nearest = NearestSettingsKey(name); !nearest.empty())
            text += " (did you mean " + nearest + "=?)";
        notes.push_back({line, text});
    }
    return notes;
}

int SettingsLineOf(const ConnectionProfile& profile, std::string_view name) {
    const std::vector<std::string>& entries = profile.Entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto eq = entries[i].find('=');
        if (eq != std::string::npos && SameTextAscii(std::string_view(entries[i]).substr(0, eq), name))
            return static_cast<int>(i) + 1;
    }
    return 0;
}

std::string DeviceTypeChoices() {
    return JoinGenerations(
        [](const DeviceGeneration& g) {
            return std::to_string(g.settingsValue) + " (" + std::string(g.name) + ")";
        },
        ", ", " or ");
}
