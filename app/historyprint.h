#pragma once
// The history for people and for scripts: the texts the history window shows (local time,
// short releases) and `--history`, which prints a history file newest first as a table kept
// to the terminal's width, as the window's CSV export or as the stored JSON lines (both
// whole). The window and the table show the
// same columns, one per field of RecordFields() that has a shown header, in its order.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "history/recordfields.h"

// An ISO 8601 UTC time ("2026-12-16T21:28:03.123Z") in local time, to the minute:
// "2026-12-16 22:28". A text that is no such time comes back unchanged.
std::string LocalTimeText(const std::string& isoUtc);

// The release at the start of a modem's version text: "R7.46.0.201108091301.Q2687RD 2131816"
// gives "R7.46.0" (at most three numbers); the first word otherwise; "–" for none.
std::string ShortVersion(const std::optional<std::string>& version);

// The fields the window and --history show, in column order.
const std::vector<const RecordField*>& ShownFields();
// A field's cell and its tool tip in the window (the cell is --history's too), by its look.
std::string ShownCell(const RecordField& field, const UpgradeRecord& record);
std::string ShownTip(const RecordField& field, const UpgradeRecord& record);

// --history's table of `records`, a line per record under a line of headers; the image's
// hash and its signer's fingerprint as short as ShownCell makes them. With `width`, a line
// longer than that many characters has its error cut (an ellipsis at its end), never below a
// dozen characters; then the widest of the other columns give up a character each in turn.
std::string HistoryTable(const std::vector<UpgradeRecord>& records,
                         std::optional<std::size_t> width);

// How wide the table printed to `out` may be: a terminal's width (TIOCGWINSZ), else COLUMNS,
// else kDefaultTerminalColumns; a file or a pipe takes COLUMNS when it is set, and whole lines
// (nothing) otherwise.
inline constexpr std::size_t kDefaultTerminalColumns = 80;
std::optional<std::size_t> TerminalColumns(std::FILE* out);

// Prints the records of `path` to `out`, newest first; problems to `err`. A missing file is
// an empty history. With `modemSerial`, only the records of that modem (--modem). Returns 0,
// or 1 when the file cannot be read.
int PrintHistory(const std::string& path, HistoryFormat format, std::FILE* out, std::FILE* err,
                 const std::string& modemSerial = {});
