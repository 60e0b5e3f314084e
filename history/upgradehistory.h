#pragma once
// The upgrade history: one record per upgrade session, appended as one JSON line to a file
// beside the settings file, so a technician can tell later which device got which firmware
// and how each attempt ended.
//
// Principles of operation. A record is written once its outcome is known, in a single
// write() of the whole line, and synced to disk before the caller goes on; earlier lines are
// never rewritten. Several programs may append to one file (two benches on one station,
// stations sharing a network folder): a writer holds an advisory lock on the file (flock,
// which Linux carries to NFS as a lock on the whole file) from its look at the file's end to
// the sync, and readers hold it shared while they read. A program that does not lock is not
// held off. A record goes in whole or not at all: a write that fails or is cut short (disk
// full, the file's size limit) is taken back to where the record started, under the lock.
// Only a crash or power loss in the middle of a write leaves a damaged line behind; every
// reader skips lines that do not parse, and the next record starts on a line of its own.
//
// Waits: a writer waits at most kHistoryLockWait for another program's lock, then fails; a
// reader at most kHistoryReadLockWait, then reads without it. No shared state: every
// function may be called from any thread; a writer blocks its thread for the lock, the write
// and the sync.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// A field added here gets its entry in RecordFields() (history/recordfields.cpp), which
// writes, reads, exports and shows it.
struct UpgradeRecord {
    std::string started, ended; // UTC, ISO 8601 with milliseconds and Z
    std::string user, port, device;
    std::optional<std::string> adapter_serial;
    std::optional<std::string> slot; // the bench slot the device hung in
    std::string device_type;
    std::optional<std::string> hardware, version_before;
    std::optional<std::string> modem_serial; // the modem's own serial number (IMEI)
    std::string release_wanted;
    std::optional<std::string> version_after;
    std::optional<bool> plugin_before, plugin_after;
    std::vector<HistoryFile> files;
    // "upgraded" | "up to date" | "declined" | "unverified" | "failed" | "aborted", or
    // "interrupted": the program stopped during the session (taken up at its next start)
    std::string outcome;
    std::optional<std::string> error;
    std::optional<std::string> trace; // the session's trace file
    // The trace of an interrupted session on the same device that this one takes up again.
    std::optional<std::string> interrupted_session;
    // What was flashed: the SHA-256 of the firmware image as checked (and as sent, when it
    // went out), and the fingerprint of the trusted key that signed the release's SHA256SUMS,
    // "" when the release was not signed (no keys set). Absent until the files were checked.
    std::optional<std::string> image_sha256;
    std::optional<std::string> signer;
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

// One JSON object, without the line end; keys in the order of RecordFields(), absent
// optionals as null. Texts come from the modem and the file system and need not be UTF-8:
// each byte that is not part of a valid UTF-8 sequence becomes U+FFFD, so the line is
// always valid UTF-8 and valid JSON. Control characters are escaped.
std::string RecordToJsonLine(const UpgradeRecord& record);

// The record of one line; nullopt when the line does not parse, has a key of the wrong type or
// lacks a required key (RecordField::required). Any other key the line lacks (a field added
// since it was written) reads as empty. Keys it does not know are ignored.
std::optional<UpgradeRecord> RecordFromJsonLine(const std::string& line);

// Each line of a history file's `text` that holds a record (a CR before its LF dropped), with
// its record, in file order; damaged lines are skipped.
std::vector<std::pair<UpgradeRecord, std::string>> HistoryRecordLines(const std::string& text);

// How long a writer waits for another program's lock on the history: one line and a sync,
// which even a slow network folder does in well under this.
inline constexpr std::chrono::milliseconds kHistoryLockWait{10000};
// How long a reader waits for a writer's lock before it reads without it.
inline constexpr std::chrono::milliseconds kHistoryReadLockWait{1000};

// Appends the record as one line (see above), creating the file's folder when missing. False,
// with `error` set to "<path>: <reason>", when the file cannot be opened, locked within
// `lockWait`, written or synced; the file is then as it was (a record cut short is taken
// back), unless even taking it back fails, which the reason then says: then it ends in a
// damaged line that readers skip. `lockedOut`, when given, is set when the write failed
// only because another program held the lock for all of `lockWait`: one worth trying again.
bool AppendHistoryRecord(const std::string& path, const UpgradeRecord& record, std::string* error,
                         std::chrono::milliseconds lockWait = kHistoryLockWait,
                         bool* lockedOut = nullptr);

// Every record of the file in file order, damaged lines skipped; empty when the file is
// missing or unreadable. Waits at most kHistoryReadLockWait for a writer (see above).
std::vector<UpgradeRecord> ReadHistory(const std::string& path);

// The columns of HistoryCsv, in order: each field of RecordFields() with a CSV header.
const std::vector<std::string>& HistoryCsvColumns();
// One field per column for a record: the time is when the attempt ended; absent values
// are empty.
std::vector<std::string> HistoryCsvFields(const UpgradeRecord& record);

// One CSV cell. A spreadsheet runs a cell beginning with =, +, -, @, TAB or CR as a formula,
// and one set to another separator, or one that does not honour quotes, starts a cell after
// any ',', ';', TAB, '"', CR or LF inside a field. So a ' goes before such a formula start at
// the field's beginning and after each of those characters ("R7;=cmd" -> "R7;'=cmd"), and
// the cell is shown as text wherever it is split. Then, as RFC 4180 has it, a cell holding a
// comma, semicolon, quote, CR or LF is quoted with its quotes doubled. Every CSV the program
// writes builds its cells here.
std::string CsvCell(const std::string& field);
// One row of cells written as CsvCell writes them, ending in CR LF.
std::string CsvRow(const std::vector<std::string>& fields);

// RFC 4180: a header row, then one row per record in the order given; CR LF line ends;
// each field written as CsvCell writes it.
std::string HistoryCsv(const std::vector<UpgradeRecord>& rows);
