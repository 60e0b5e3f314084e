#pragma once
// The fields of an upgrade record, listed once. The history line (its keys and their order),
// the reader, the CSV, the history window, --history and batch mode's `end` event all go
// through this list, so a field added to UpgradeRecord and given an entry here reaches each
// of them (see the entry's members for which).
//
// Lines written before a field existed lack its key: a missing key reads as empty (an absent
// optional, an empty text, no files) and the line is not damaged for it. Only a line without
// one of the few `required` fields is no record and is skipped as damaged, as is a line with
// a key of the wrong type.
//
// Constant data and functions of it only: usable from any thread.

#include <QJsonValue>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "history/upgradehistory.h"

// How the history window and --history show a field's column.
enum class FieldLook {
    Plain,     // the text as it is
    LocalTime, // an ISO 8601 UTC time in local time to the minute; the UTC time in the tip
    OneLine,   // white space run together, line breaks included
    Port,      // the text as it is; the tip adds the device path opened
    Releases,  // version_before and version_after as short releases "R7.46.0 → R7.47.0";
               // the modem's whole version texts in the tip
    Digest,    // a SHA-256 in hex as its first 12 digits (as git shortens a commit's); the
               // whole digest in the tip
    Signer,    // a key's fingerprint as its last 16 hex digits (the long key ID gpg shows), the
               // whole fingerprint in the tip; "unsigned" for "" (checked without keys)
};

struct RecordField {
    // Where the value lives in the record; the alternative is also the field's type.
    using Member =
        std::variant<std::string UpgradeRecord::*, std::optional<std::string> UpgradeRecord::*,
                     std::optional<bool> UpgradeRecord::*,
                     std::vector<HistoryFile> UpgradeRecord::*>;

    const char* key; // of the JSON line; the list's order is the line's
    Member member;
    // A line without it is no record (damaged): the attempt's times, its port and its
    // outcome, which the views sort, show and filter by. A field added later leaves this
    // false, so the lines written before it still read.
    bool required = false;
    // The CSV column's header and its place among the CSV columns (0 first); none when null.
    const char* csvHeader = nullptr;
    int csvColumn = -1;
    // The column of the history window and of --history, in the list's order; none when
    // null. `shortHeader` is --history's where it is shorter than the window's.
    const char* shownHeader = nullptr;
    const char* shortHeader = nullptr;
    FieldLook look = FieldLook::Plain;
    // Batch mode's JSON `end` event carries it, under its key.
    bool inEndEvent = false;
};

// Every field, in the order of the history line.
std::span<const RecordField> RecordFields();

// The field's value as one text (the CSV's): an absent value is empty, a boolean "true" or
// "false". Empty for the files.
std::string FieldText(const RecordField& field, const UpgradeRecord& record);

// The field's value for a JSON object built with Qt (batch mode's events): a text is taken as
// UTF-8, an absent value is null. Null for the files.
QJsonValue FieldJson(const RecordField& field, const UpgradeRecord& record);
