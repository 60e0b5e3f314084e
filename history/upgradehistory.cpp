#include "history/upgradehistory.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <variant>

#include "history/recordfields.h"
#include "profile/filelocations.h"

namespace {

// Closes its descriptor once, on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it does not start with
// one (stray continuation bytes, overlong forms, surrogates, beyond U+10FFFF, cut short).
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

void AppendString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8SequenceLength(text.substr(i));
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

void AppendOptional(std::string& out, const std::optional<std::string>& text) {
    if (text)
        AppendString(out, *text);
    else
        out += "null";
}

void AppendBool(std::string& out, const std::optional<bool>& value) {
    out += !value ? "null" : *value ? "true" : "false";
}

// Milliseconds are as precise as a transfer's duration is worth; to_chars does not follow
// the locale, which the application sets from the environment.
void AppendSeconds(std::string& out, double seconds) {
    if (!std::isfinite(seconds))
        seconds = 0;
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
    out.append(text, end.ptr);
}

void AppendKey(std::string& out, const char* key) {
    if (out.size() > 1)
        out += ',';
    out += '"';
    out += key;
    out += "\":";
}

// Readers take keys exactly as written; a value of the wrong type makes the line damaged.
// The largest whole number a double holds exactly (2^53).
constexpr double kMaxExactDouble = 9007199254740992.0;

struct Reader {
    const QJsonObject& object;
    bool ok = true;

    QJsonValue Get(const char* key) {
        const auto found = object.find(QLatin1String(key));
        if (found == object.end()) {
            ok = false;
            return {};
        }
        return *found;
    }
    std::string Text(const char* key) {
        const QJsonValue value = Get(key);
        ok = ok && value.isString();
        return value.toString().toStdString();
    }
    std::optional<std::string> OptionalText(const char* key) {
        const QJsonValue value = Get(key);
        if (value.isNull())
            return std::nullopt;
        ok = ok && value.isString();
        return value.toString().toStdString();
    }
    std::optional<bool> OptionalBool(const char* key) {
        const QJsonValue value = Get(key);
        if (value.isNull())
            return std::nullopt;
        ok = ok && value.isBool();
        return value.toBool();
    }
    // A count of bytes: a whole number a file can have. Anything else (1e300, -1, 1.5)
    // marks the line as damaged rather than reaching a conversion that it would overflow.
    std::int64_t Size(const char* key) {
        const double value = Number(key);
        ok = ok && value >= 0 && value <= kMaxExactDouble && value == std::floor(value);
        return ok ? static_cast<std::int64_t>(value) : 0;
    }
    // A duration in seconds: not negative and finite.
    double Seconds(const char* key) {
        const double value = Number(key);
        ok = ok && std::isfinite(value) && value >= 0;
        return ok ? value : 0;
    }
    double Number(const char* key) {
        const QJsonValue value = Get(key);
        ok = ok && value.isDouble();
        return value.toDouble();
    }
};

std::string Failure(const std::string& path, const char* what, int error) {
    return path + ": " + what + " (" + std::strerror(error) + ")";
}

// How often a program waiting for another's lock on the history looks again.
constexpr std::chrono::milliseconds kLockPoll{20};

// Takes `operation` (LOCK_EX or LOCK_SH) on `fd`, waiting at most `wait` for another
// program's lock to go: 0, or the errno (EWOULDBLOCK when the wait ran out).
int Lock(int fd, int operation, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return 0;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)
            return error;
        std::this_thread::sleep_for(kLockPoll);
    }
}

// True when the file behind `fd` ends in the middle of a line, as one does after a crash in
// a write. A descriptor opened without reading cannot tell and says no.
bool EndsInsideLine(int fd, off_t size) {
    char last = '\n';
    return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

} // namespace

const std::vector<std::string>& HistoryOutcomes() {
    static const std::vector<std::string> outcomes = {"upgraded",   "up to date", "declined",
                                                      "unverified", "failed",     "aborted",
                                                      "interrupted"};
    return outcomes;
}

std::string HistoryPathFor(const std::string& settingsFile) {
    return HistoryFileBeside(settingsFile);
}

std::string IsoUtc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(when);
    const auto secs = floor<seconds>(millis);
    const std::time_t time = system_clock::to_time_t(secs);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>((millis - secs).count()));
    return text;
}

std::string IsoUtcNow() {
    return IsoUtc(std::chrono::system_clock::now());
}

std::string LoginName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return found->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

namespace {

void AppendFiles(std::string& out, const std::vector<HistoryFile>& files) {
    out += '[';
    for (std::size_t i = 0; i < files.size(); ++i) {
        const HistoryFile& file = files[i];
        out += i ? ",{" : "{";
        out += "\"name\":";
        AppendString(out, file.name);
        out += ",\"size\":" + std::to_string(file.size) + ",\"sha256\":";
        AppendString(out, file.sha256);
        out += ",\"result\":";
        AppendString(out, file.result);
        out += ",\"seconds\":";
        AppendSeconds(out, file.seconds);
        if (file.result == "sent in part")
            out += ",\"sent_bytes\":" + std::to_string(file.sent_bytes);
        out += '}';
    }
    out += ']';
}

std::vector<HistoryFile> ReadFiles(Reader& read, const QJsonValue& files) {
    std::vector<HistoryFile> list;
    read.ok = read.ok && files.isArray();
    for (const QJsonValue& item : files.toArray()) {
        const QJsonObject fileObject = item.toObject();
        read.ok = read.ok && item.isObject();
        Reader readFile{fileObject};
        HistoryFile file;
        file.name = readFile.Text("name");
        file.size = readFile.Size("size");
        file.sha256 = readFile.Text("sha256");
        file.result = readFile.Text("result");
        file.seconds = readFile.Seconds("seconds");
        if (fileObject.contains("sent_bytes"))
            file.sent_bytes = readFile.Size("sent_bytes");
        read.ok = read.ok && readFile.ok;
        list.push_back(std::move(file));
    }
    return list;
}

// Reads one field into `r`; a field the line lacks stays empty unless it is required.
void ReadField(Reader& read, const RecordField& field, UpgradeRecord& r) {
    if (!field.required && !read.object.contains(QLatin1String(field.key)))
        return;
    const char* key = field.key;
    std::visit(
        [&](auto member) {
            using Value = std::remove_reference_t<decltype(r.*member)>;
            if constexpr (std::is_same_v<Value, std::string>)
                r.*member = read.Text(key);
            else if constexpr (std::is_same_v<Value, std::optional<std::string>>)
                r.*member = read.OptionalText(key);
            else if constexpr (std::is_same_v<Value, std::optional<bool>>)
                r.*member = read.OptionalBool(key);
            else
                r.*member = ReadFiles(read, read.Get(key));
        },
        field.member);
}

} // namespace

std::string RecordToJsonLine(const UpgradeRecord& r) {
    std::string out = "{";
    for (const RecordField& field : RecordFields()) {
        AppendKey(out, field.key);
        std::visit(
            [&](auto member) {
                const auto& value = r.*member;
                using Value = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, std::string>)
                    AppendString(out, value);
                else if constexpr (std::is_same_v<Value, std::optional<std::string>>)
                    AppendOptional(out, value);
                else if constexpr (std::is_same_v<Value, std::optional<bool>>)
                    AppendBool(out, value);
                else
                    AppendFiles(out, value);
            },
            field.member);
    }
    out += '}';
    return out;
}

std::optional<UpgradeRecord> RecordFromJsonLine(const std::string& line) {
    QJsonParseError parseError{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(line), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Reader read{object};
    UpgradeRecord r;
    for (const RecordField& field : RecordFields())
        ReadField(read, field, r);
    if (!read.ok)
        return std::nullopt;
    return r;
}

bool AppendHistoryRecord(const std::string& path, const UpgradeRecord& record, std::string* error,
                         std::chrono::milliseconds lockWait, bool* lockedOut) {
    if (lockedOut)
        *lockedOut = false;
    const auto fail = [&](const std::string& what, int code) {
        if (error)
            *error = Failure(path, what.c_str(), code);
        return false;
    };
    std::string line = RecordToJsonLine(record) + "\n";
    // An installed copy's data folder does not exist before the first record.
    if (std::string folderError; !MakeParentFolder(path, &folderError)) {
        if (error)
            *error = path + ": cannot create its folder (" + folderError + ")";
        return false;
    }
    constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    Descriptor fd(::open(path.c_str(), O_RDWR | kFlags, 0644));
    // A file others may only write to still takes records, without the look at its end.
    if (fd.get() < 0 && errno == EACCES)
        fd.reset(::open(path.c_str(), O_WRONLY | kFlags, 0644));
    if (fd.get() < 0)
        return fail("cannot open", errno);

    // From the look at the file's end to the sync, no other program that locks appends: its
    // lines cannot come between the pieces of ours, and the size seen is where ours starts.
    if (const int code = Lock(fd.get(), LOCK_EX, lockWait)) {
        if (code != EWOULDBLOCK)
            return fail("cannot lock", code);
        if (lockedOut)
            *lockedOut = true;
        if (error)
            *error = path + ": locked by another program for more than " +
                     std::to_string(lockWait.count()) + " ms";
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail("cannot read its size", errno);
    const off_t before = info.st_size;
    // A line cut short by an earlier crash must not swallow this record too.
    if (EndsInsideLine(fd.get(), before))
        line.insert(line.begin(), '\n');

    // Whatever went in of a record that failed is taken out again, so no reader ever sees
    // half of it and the next record starts where this one would have.
    const auto undo = [&](const char* what, int code) {
        if (::ftruncate(fd.get(), before) != 0) {
            const int truncateError = errno;
            return fail(std::string(what) + " (" + std::strerror(code) +
                            "), and the part written cannot be taken back",
                        truncateError);
        }
        return fail(what, code);
    };
    std::size_t written = 0;
    while (written < line.size()) {
        // The whole line goes in one call; the kernel shortens it only when the disk is full,
        // the file reaches its size limit or a signal comes; the rest then tells which.
        const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return undo("cannot write", n < 0 ? errno : ENOSPC);
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return undo("cannot sync", errno);
    // The record is on disk; closing releases the lock and has nothing left to report.
    return true;
}

std::vector<std::pair<UpgradeRecord, std::string>> HistoryRecordLines(const std::string& text) {
    std::vector<std::pair<UpgradeRecord, std::string>> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (auto record = RecordFromJsonLine(line))
            lines.emplace_back(std::move(*record), std::move(line));
    }
    return lines;
}

std::vector<UpgradeRecord> ReadHistory(const std::string& path) {
    std::vector<UpgradeRecord> records;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return records;
    // A writer holds its lock for one line and a sync; past the wait the file is read as it
    // is, and a line still being written is skipped as a damaged one.
    Lock(fd.get(), LOCK_SH, kHistoryReadLockWait);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    for (auto& line : HistoryRecordLines(text))
        records.push_back(std::move(line.first));
    return records;
}
