#include "app/historyprint.h"

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "app/historywindow.h"
#include "history/upgradehistory.h"

std::string LocalTimeText(const std::string& isoUtc) {
    const QDateTime time = QDateTime::fromString(QString::fromStdString(isoUtc), Qt::ISODateWithMs);
    if (!time.isValid())
        return isoUtc;
    return time.toLocalTime().toString("yyyy-MM-dd HH:mm").toStdString();
}

std::string ShortVersion(const std::optional<std::string>& version) {
    if (!version || QString::fromStdString(*version).simplified().isEmpty())
        return "\u2013";
    const std::string text = QString::fromStdString(*version).simplified().toStdString();
    // Letters, then up to three numbers joined by dots: "R7.46.0" of "R7.46.0.2011...".
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t end = 0;
    while (end < text.size() &&
           ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= 'a' && text[end] <= 'z')))
        ++end;
    for (int number = 0; number < 3; ++number) {
        std::size_t at = end;
        if (number > 0) {
            if (at >= text.size() || text[at] != '.')
                break;
            ++at;
        }
        if (at >= text.size() || !digit(text[at]))
            break;
        while (at < text.size() && digit(text[at]))
            ++at;
        end = at;
        if (number == 0 && end == 0)
            break;
    }
    const bool release = end > 0 && digit(text[end - 1]);
    if (release)
        return text.substr(0, end);
    return QString::fromStdString(text).section(' ', 0, 0).left(24).toStdString();
}

const std::vector<const RecordField*>& ShownFields() {
    static const std::vector<const RecordField*> fields = [] {
        std::vector<const RecordField*> list;
        for (const RecordField& field : RecordFields())
            if (field.shownHeader)
                list.push_back(&field);
        return list;
    }();
    return fields;
}

namespace {

std::string OneLine(const std::string& text) {
    return QString::fromStdString(text).simplified().toStdString();
}

// The modem's whole version text, on one line.
std::string WholeVersion(const std::optional<std::string>& version) {
    return version ? OneLine(*version) : "\u2013";
}

// Enough of a 64-digit hash to tell two images apart at a glance, and of a 40-digit
// fingerprint what gpg --list-keys shows as the key's long ID: the table keeps its width,
// the tip and the CSV hold the whole values.
constexpr std::size_t kShortDigestDigits = 12;
constexpr std::size_t kKeyIdDigits = 16;

// A signer checked without keys is "" (present, empty); one never checked is absent.
bool CheckedUnsigned(const RecordField& field, const UpgradeRecord& r) {
    const auto* member = std::get_if<std::optional<std::string> UpgradeRecord::*>(&field.member);
    return member && (r.**member) && (r.**member)->empty();
}

} // namespace

std::string ShownCell(const RecordField& field, const UpgradeRecord& r) {
    const std::string text = FieldText(field, r);
    switch (field.look) {
    case FieldLook::Plain:
    case FieldLook::Port:
        return text;
    case FieldLook::LocalTime:
        return LocalTimeText(text);
    case FieldLook::OneLine:
        return OneLine(text);
    case FieldLook::Releases:
        return ShortVersion(r.version_before) + " \u2192 " + ShortVersion(r.version_after);
    case FieldLook::Digest:
        return text.substr(0, kShortDigestDigits);
    case FieldLook::Signer:
        if (CheckedUnsigned(field, r))
            return "unsigned";
        return text.size() > kKeyIdDigits ? text.substr(text.size() - kKeyIdDigits) : text;
    }
    return text;
}

std::string ShownTip(const RecordField& field, const UpgradeRecord& r) {
    switch (field.look) {
    case FieldLook::Plain:
    case FieldLook::OneLine:
        return ShownCell(field, r);
    case FieldLook::LocalTime:
        return FieldText(field, r) + " (UTC)";
    case FieldLook::Port:
        return ShownCell(field, r) + "\n" + r.device;
    case FieldLook::Releases:
        return "Before: " + WholeVersion(r.version_before) +
               "\nAfter: " + WholeVersion(r.version_after);
    case FieldLook::Digest:
        return FieldText(field, r);
    case FieldLook::Signer:
        if (CheckedUnsigned(field, r))
            return "Not signed: no trusted keys were set";
        return FieldText(field, r);
    }
    return ShownCell(field, r);
}

namespace {

// Widths count characters, not bytes: the arrow and the dash are one each.
std::size_t Shown(const std::string& text) {
    std::size_t shown = 0;
    for (unsigned char c : text)
        shown += (c & 0xC0) != 0x80;
    return shown;
}

std::string Padded(std::string text, std::size_t width) {
    if (const std::size_t shown = Shown(text); shown < width)
        text.append(width - shown, ' ');
    return text;
}

// The first `width` characters of `text`, the last of them an ellipsis when it is cut.
std::string Cut(const std::string& text, std::size_t width) {
    if (Shown(text) <= width)
        return text;
    std::size_t kept = 0;
    std::size_t end = 0;
    while (end < text.size() && kept + 1 < width) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        ++kept;
    }
    return text.substr(0, end) + (width > 0 ? "\u2026" : "");
}

// The narrowest the error column gets: enough to tell one error from another at a glance.
constexpr std::size_t kMinErrorWidth = 12;
// The narrowest any other column gets when the error's giving up is not enough.
constexpr std::size_t kMinColumnWidth = 6;

} // namespace

std::string HistoryTable(const std::vector<UpgradeRecord>& records,
                         std::optional<std::size_t> width) {
    std::vector<std::string> header;
    for (const RecordField* field : ShownFields())
        header.emplace_back(field->shortHeader ? field->shortHeader : field->shownHeader);
    std::vector<std::vector<std::string>> rows = {header};
    for (const UpgradeRecord& r : records) {
        std::vector<std::string> row;
        for (const RecordField* field : ShownFields())
            row.push_back(ShownCell(*field, r));
        rows.push_back(std::move(row));
    }
    std::vector<std::size_t> widths(header.size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], Shown(row[i]));
    // Too wide for the terminal: the error column gives up what it must, every other column
    // stays whole (the whole error is in --csv and --json).
    std::size_t total = 0;
    for (const std::size_t w : widths)
        total += w + 2;
    total = total >= 2 ? total - 2 : 0;
    const auto error =
        std::find_if(ShownFields().begin(), ShownFields().end(),
                     [](const RecordField* f) { return f->look == FieldLook::OneLine; });
    if (width && total > *width && error != ShownFields().end()) {
        const auto column = static_cast<std::size_t>(error - ShownFields().begin());
        const std::size_t over = total - *width;
        const std::size_t narrowest = std::min(widths[column], kMinErrorWidth);
        const std::size_t was = widths[column];
        widths[column] = std::max(narrowest, widths[column] > over ? widths[column] - over : 0);
        total -= was - widths[column];
    }
    // Still too wide: the widest of the others give up a character each in turn, down to
    // kMinColumnWidth; a terminal narrower than even that gets its lines cut at its edge.
    const std::size_t errorColumn = error != ShownFields().end()
                                        ? static_cast<std::size_t>(error - ShownFields().begin())
                                        : widths.size();
    while (width && total > *width) {
        std::size_t widest = widths.size();
        for (std::size_t i = 0; i < widths.size(); ++i)
            if (i != errorColumn && (widest == widths.size() || widths[i] > widths[widest]))
                widest = i;
        if (widest == widths.size() || widths[widest] <= kMinColumnWidth)
            break;
        --widths[widest];
        --total;
    }
    for (auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = Cut(row[i], widths[i]);
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? Padded(row[i], widths[i]) + "  " : row[i];
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (width)
            line = Cut(line, *width);
        out += line + "\n";
    }
    return out;
}

std::optional<std::size_t> TerminalColumns(std::FILE* out) {
    const auto columnsVariable = []() -> std::optional<std::size_t> {
        const char* text = std::getenv("COLUMNS");
        if (!text || !*text)
            return std::nullopt;
        char* end = nullptr;
        const long columns = std::strtol(text, &end, 10);
        if (*end != '\0' || columns <= 0)
            return std::nullopt;
        return static_cast<std::size_t>(columns);
    };
    const int fd = out ? ::fileno(out) : -1;
    if (fd < 0 || ::isatty(fd) != 1)
        return columnsVariable(); // a file or a pipe: whole lines unless COLUMNS says
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return columnsVariable().value_or(kDefaultTerminalColumns);
}

int PrintHistory(const std::string& path, HistoryFormat format, std::FILE* out, std::FILE* err,
                 const std::string& modemSerial) {
    std::string text;
    struct stat info {};
    const auto cannotRead = [&](const char* reason) {
        std::fprintf(err, "Cannot read the upgrade history %s: %s\n", path.c_str(), reason);
        return 1;
    };
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return cannotRead(std::strerror(errno));
        std::fprintf(err, "No upgrade recorded yet (%s does not exist).\n", path.c_str());
    } else if (!S_ISREG(info.st_mode)) {
        return cannotRead("not a regular file");
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return cannotRead(std::strerror(errno));
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            return cannotRead("read error");
    }
    // The window's order: by the time each attempt ended, newest first.
    auto lines = HistoryRecordLines(text);
    std::reverse(lines.begin(), lines.end());
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first.ended > b.first.ended; });
    if (!modemSerial.empty())
        std::erase_if(lines, [&](const auto& line) {
            return line.first.modem_serial.value_or("") != modemSerial;
        });
    std::vector<UpgradeRecord> records;
    for (const auto& line : lines)
        records.push_back(line.first);

    std::string printed;
    switch (format) {
    case HistoryFormat::Json:
        for (const auto& line : lines)
            printed += line.second + "\n";
        break;
    case HistoryFormat::Csv:
        printed = HistoryCsv(records);
        break;
    case HistoryFormat::Table:
        printed = HistoryTable(records, TerminalColumns(out));
        break;
    }
    std::fwrite(printed.data(), 1, printed.size(), out);
    return std::fflush(out) == 0 ? 0 : 1;
}
