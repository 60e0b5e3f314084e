#include "history/upgradehistory.h"

#include <algorithm>
#include <string_view>

#include "history/recordfields.h"

namespace {

// What a spreadsheet takes for the start of a formula.
bool StartsFormula(char c) {
    return std::string_view("=+-@\t\r").find(c) != std::string_view::npos;
}

// Where a spreadsheet may begin a new cell inside our field: after a separator it may be set
// to (',', ';', TAB), after a quote it does not take as ours, after a line break in a program
// that does not honour quoted line breaks.
bool EndsPart(char c) {
    return std::string_view(",;\t\"\r\n").find(c) != std::string_view::npos;
}

} // namespace

std::string CsvCell(const std::string& field) {
    // Versions come from the modem and serials from a USB descriptor: a cell that a
    // spreadsheet would run as a formula is shown as text instead. A spreadsheet set to ';'
    // splits our comma-separated row at every ';', inside quotes or not, and "R7;=cmd" leaves
    // "=cmd" starting a cell: every part that may become a cell of its own is defused, not
    // only the first.
    std::string cell;
    cell.reserve(field.size() + 2);
    bool partStart = true;
    for (char c : field) {
        if (partStart && StartsFormula(c))
            cell += '\'';
        cell += c;
        partStart = EndsPart(c);
    }
    if (cell.find_first_of(",;\"\r\n") == std::string::npos)
        return cell;
    std::string text = "\"";
    for (char c : cell) {
        if (c == '"')
            text += '"';
        text += c;
    }
    return text + '"';
}

std::string CsvRow(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ',';
        out += CsvCell(fields[i]);
    }
    return out + "\r\n";
}

namespace {

// The fields the CSV holds, in its column order.
const std::vector<const RecordField*>& CsvFields() {
    static const std::vector<const RecordField*> fields = [] {
        std::vector<const RecordField*> list;
        for (const RecordField& field : RecordFields())
            if (field.csvHeader)
                list.push_back(&field);
        std::sort(list.begin(), list.end(), [](const RecordField* a, const RecordField* b) {
            return a->csvColumn < b->csvColumn;
        });
        return list;
    }();
    return fields;
}

} // namespace

const std::vector<std::string>& HistoryCsvColumns() {
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> headers;
        for (const RecordField* field : CsvFields())
            headers.emplace_back(field->csvHeader);
        return headers;
    }();
    return columns;
}

std::vector<std::string> HistoryCsvFields(const UpgradeRecord& r) {
    std::vector<std::string> cells;
    for (const RecordField* field : CsvFields())
        cells.push_back(FieldText(*field, r));
    return cells;
}

std::string HistoryCsv(const std::vector<UpgradeRecord>& rows) {
    std::string out;
    out += CsvRow(HistoryCsvColumns());
    for (const UpgradeRecord& record : rows)
        out += CsvRow(HistoryCsvFields(record));
    return out;
}
