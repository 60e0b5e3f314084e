#pragma once
// ConnectionProfile: the ordered NAME=VALUE entries that describe one connection, and the
// settings file they are kept in. One owner at a time; used on the user-interface thread.
//
// An entry's name is the text before its first '='; entries without '=' never match a name
// but are kept and saved unchanged. Only the first entry of a name counts. Names compare
// without regard to ASCII case. Bytes are kept as they are, NUL bytes included: nothing is
// trimmed or recoded, and a UTF-8 byte-order mark at the start is read past and written
// back.

#include <string>
#include <string_view>
#include <vector>

#include "profile/generations.h"

class ConnectionProfile {
public:
    // Replaces all entries by the lines of the file: lines end at CR LF, lone CR or lone LF;
    // a final line break gives no empty last entry. Throws std::runtime_error when the
    // file cannot be read (entries unchanged).
    void LoadFile(const std::string& path);
    // Writes Text() to a new file beside the old one (beside a symbolic link's target),
    // flushes it to disk and renames it over the old one with the old one's mode, so a
    // failure part-way leaves the old file whole. Where the folder refuses a new file, it
    // writes in place instead. Throws std::runtime_error when the file cannot be written.
    void SaveFile(const std::string& path) const;
    // Parses text as LoadFile does.
    void SetText(std::string_view text);
    // The file's bytes: the byte-order mark when one was read, then every entry followed
    // by CR LF.
    std::string Text() const;

    std::string ReadText(std::string_view name) const;
    // Non-empty value: replaces the first entry of that name in place (spelled as given
    // here) or appends it. Empty value: removes the first entry of that name.
    void WriteText(std::string_view name, std::string_view value);
    // ReadText as a decimal integer; empty, missing or malformed text gives the default.
    int ReadInt(std::string_view name, int defaultValue) const;

    const std::vector<std::string>& Entries() const { return m_entries; }

private:
    static void saveInPlace(const std::string& path, const std::string& text);

    std::vector<std::string> m_entries;
    bool m_byteOrderMark = false;
};

// The settings file at `path` as a profile, or an empty one when there is no such file (or
// `path` is empty): every reader of the settings file loads it through here. A file that is
// there but cannot be read also gives an empty profile, with the reason in `error` when
// given, so that a caller about to write the file back leaves it alone instead of replacing
// the technician's settings by its one line.
ConnectionProfile LoadSettingsOrEmpty(const std::string& path, std::string* error = nullptr);

// ASCII case-insensitive equality, the rule for every name in the settings file.
bool SameTextAscii(std::string_view a, std::string_view b);
// "The usual rules for decimal integer text": optional sign, digits only, no blanks, fits
// in an int. Returns false for anything else.
bool ParseDecimalInt(std::string_view text, int& value);

// The device generation the profile's DEVICETYPE names. A profile without DEVICETYPE, or
// with a value no generation has, names the default one: only a value of a row says
// otherwise (DEVICETYPE=0 is an NVX-310 II, 1, 7, "abc" or none an NVX-310 III).
DeviceGeneration GenerationOf(const ConnectionProfile& profile);

// Writes the modem's fixed line into the profile: 19200 bit/s, 8 data bits, no parity,
// 1 stop bit, RTS/CTS (BAUDRATE, DATABITS, STOPBITS, PARITY, FLOWCONTROL), whatever it held.
void WriteModemLine(ConnectionProfile& profile);

// Full path of the running executable.
std::string ExecutablePath();
// Directory of the running executable, ending in '/'.
std::string ExecutableDir();
// The executable's path with its extension replaced by ".ini" (".ini" appended when it has
// none): /opt/nvx/nvx310-upgrader gives /opt/nvx/nvx310-upgrader.ini.
std::string SettingsFilePath();
std::string SettingsFilePathFor(const std::string& executable);
