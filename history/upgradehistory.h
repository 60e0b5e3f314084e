#pragma once
// The upgrade history: one record per upgrade session, appended as one JSON line to a file
// beside the settings file, so a technician can tell later which device got which firmware
// and how each attempt ended.
//
// Principles of operation. A record is written once its outcome is known, in a single
// write() of the whole line, and synced to disk before the caller goes on; earlier lines are
// never rewritten. A line cut short by a crash or power loss stays behind as a damaged line:
// every reader skips lines that do not parse, and the next record starts on a line of its
// own. Several programs may append to one file; each line is theirs alone.
//
// No shared state: every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HistoryFile {
    std::string name;
    std::int64_t size = 0;
    std::string sha256;
    std::string result; // "sent" | "sent in part" | "failed" | "not sent"
    double seconds = 0;
    // Of a file sent in part: the bytes the modem took. Written only then; 0 when absent.
    std::int64_t sent_bytes = 0;
};

struct UpgradeRecord {
    std::string started, ended; // UTC, ISO 8601 with milliseconds and Z
    std::string user, port, device;
    std::optional<std::string> adapter_serial;
    std::string device_type;
    std::optional<std::string> hardware, version_before;
    std::string release_wanted;
    std::optional<std::string> version_after;
    std::optional<bool> plugin_before, plugin_after;
    std::vector<HistoryFile> files;
    // "upgraded" | "up to date" | "declined" | "unverified" | "failed" | "aborted"
    std::string outcome;
    std::optional<std::string> error;
};

// The outcomes a record may carry, in the order a filter offers them.
const std::vector<std::string>& HistoryOutcomes();

// The settings file's path with ".ini" replaced by "-history.jsonl" ("-history.jsonl"
// appended when it does not end in ".ini").
std::string HistoryPathFor(const std::string& settingsFile);

// "2024-05-01T10:22:03.123Z".
std::string IsoUtc(std::chrono::system_clock::time_point when);
std::string IsoUtcNow();

// The login name of the effective user, else $USER, else empty.
std::string LoginName();

// One JSON object, without the line end; keys in the order of UpgradeRecord, absent
// optionals as null. Texts come from the modem and the file system and need not be UTF-8:
// each byte that is not part of a valid UTF-8 sequence becomes U+FFFD, so the line is
// always valid UTF-8 and valid JSON. Control characters are escaped.
std::string RecordToJsonLine(const UpgradeRecord& record);

// The record of one line; nullopt when the line does not parse, lacks a key or has a key of
// the wrong type. Keys it does not know are ignored.
std::optional<UpgradeRecord> RecordFromJsonLine(const std::string& line);

// Appends the record as one line (see above), creating the file's folder when missing. False, with
// `error` set to "<path>: <reason>", when the file cannot be opened, written or synced; the file is
// then as it was or ends in a damaged line that readers skip.
bool AppendHistoryRecord(const std::string& path, const UpgradeRecord& record, std::string* error);

// Every record of the file in file order, damaged lines skipped; empty when the file is
// missing or unreadable.
std::vector<UpgradeRecord> ReadHistory(const std::string& path);

// The serial number of the USB adapter behind a serial device (symbolic links such as
// /dev/serial/by-id/... resolved): the `serial` attribute of the first USB device above
// /sys/class/tty/<name>/device. nullopt for pseudo-terminals, built-in ports and adapters
// without one, and for a remote port (rfc2217://, socket://).
std::optional<std::string> UsbSerialNumberOf(const std::string& devicePath,
                                             const std::string& sysfsRoot = "/sys");

// The columns of HistoryCsv, in order.
const std::vector<std::string>& HistoryCsvColumns();
// One field per column for a record: the time is when the attempt ended; absent values
// are empty.
std::vector<std::string> HistoryCsvFields(const UpgradeRecord& record);

// One CSV cell: a field beginning with =, +, -, @, TAB or CR gets a leading ' so that a
// spreadsheet shows it rather than running it as a formula; then, as RFC 4180 has it, a
// cell holding a comma, quote, CR or LF is quoted with its quotes doubled. Every CSV the
// program writes builds its cells here.
std::string CsvCell(const std::string& field);
// One row of cells written as CsvCell writes them, ending in CR LF.
std::string CsvRow(const std::vector<std::string>& fields);

// RFC 4180: a header row, then one row per record in the order given; CR LF line ends;
// each field written as CsvCell writes it.
std::string HistoryCsv(const std::vector<UpgradeRecord>& rows);
