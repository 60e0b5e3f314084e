#include "session/sessiontrace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <system_error>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "session/handback.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".txt";

// The port as a part of a file name: letters, digits, '-', '_' and '.'; the rest '_'.
std::string FileNamePart(const std::string& port) {
    std::string name = port;
    if (const auto slash = name.find_last_of('/');
        slash != std::string::npos && slash + 1 < name.size())
        name = name.substr(slash + 1);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    if (name.size() > 80)
        name.resize(80);
    return name.empty() || name[0] == '.' ? "port" + name : name;
}

std::string StartStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    char withMs[48];
    std::snprintf(withMs, sizeof withMs, "%s-%03d", text, static_cast<int>(ms.count()));
    return withMs;
}

// The length of the UTF-8 character `text` starts with; 0 when it is none, or a C1 control
// (U+0080 to U+009F).
std::size_t Utf8CharacterLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        (code >= 0x80 && code <= 0x9F))
        return 0;
    return length;
}

} // namespace

bool SessionTrace::IsTraceName(std::string_view name) {
    // <yyyymmdd>-<hhmmss>-<ms>-<port part>[-<n>].txt, as Create names them.
    static const std::regex pattern(R"(^\d{8}-\d{6}-\d{3}-[A-Za-z0-9_.-]{1,90}\.txt$)");
    return name.size() <= 128 && std::regex_match(name.begin(), name.end(), pattern);
}

int SessionTrace::LockExclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

std::shared_ptr<SessionTrace> SessionTrace::Create(const std::string& folder,
                                                   const std::string& port, std::string* error,
                                                   LockFunction lock) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string base =
        (fs::path(folder) / (StartStamp() + "-" + FileNamePart(port))).string();
    for (int n = 0; n < 100; ++n) {
        const std::string path =
            base + (n == 0 ? "" : "-" + std::to_string(n)) + std::string(kSuffix);
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // Held as long as the session writes it: a trace without its end that nobody
            // holds is one the next start takes up (session/interrupted.h). Another start
            // may hold it for a moment (it looks at every trace); a session never writes one
            // it does not hold, so that is this trace's failure, told like any other.
            if (const int code = lock(fd); code != 0) {
                ::unlink(path.c_str());
                ::close(fd);
                if (error)
                    *error = "Trace not written: " + path + ": cannot lock it (" +
                             std::strerror(code) + ")";
                return nullptr;
            }
            // Old ones go once this one is there to be counted: a scan of up to a thousand
            // files, never on the caller's (the window's) thread. This trace is the newest,
            // so it is among those kept.
            RunInBackground([folder] { Prune(folder); });
            return std::shared_ptr<SessionTrace>(new SessionTrace(fd, path));
        }
        if (errno != EEXIST) {
            if (error)
                *error = "Trace not written: " + path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    if (error)
        *error = "Trace not written: " + base + ": too many at once";
    return nullptr;
}

SessionTrace::SessionTrace(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}

SessionTrace::~SessionTrace() {
    ::close(m_fd);
}

void SessionTrace::Line(std::string_view text) {
    const std::string shown = OneLine(text);
    // Words that come from outside may be the words of a mark: then they read as words.
    Write(IsMark(shown) ? "said: " + shown : shown);
}

void SessionTrace::Mark(std::string_view mark) {
    Write(mark);
}

std::string_view SessionTrace::TextOf(std::string_view line) {
    const auto space = line.find(' ');
    return space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
}

bool SessionTrace::IsMark(std::string_view text) {
    return IsRecordMark(text) || text == kModemLeftChanged || text == kTakenUp;
}

bool SessionTrace::IsRecordMark(std::string_view text) {
    return text == kRecordWritten || text == kRecordNotWritten;
}

void SessionTrace::Write(std::string_view text) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - m_start)
                        .count();
    std::string line = std::to_string(ms) + " ";
    line.append(text);
    line += '\n';
    const std::lock_guard lock(m_mutex);
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(m_fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a full disk costs the trace, nothing else
        written += static_cast<std::size_t>(n);
    }
}

std::string SessionTrace::Shown(std::string_view bytes, std::size_t limit) {
    std::string shown;
    static const char* const kHex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            shown += static_cast<char>(c);
        else {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        }
    }
    if (bytes.size() > limit)
        shown += "...";
    return shown;
}

std::string SessionTrace::OneLine(std::string_view text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string line;
    line.reserve(text.size());
    const auto escape = [&line](unsigned char c) {
        line += "\\x";
        line += kHex[c >> 4];
        line += kHex[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            line += ' '; // one line, whatever the text holds
            ++i;
        } else if (c == '\r') {
            line += "\\r";
            ++i;
        } else if (c == '\t') {
            line += "\\t";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
        } else if (c < 0x80) {
            line += static_cast<char>(c);
            ++i;
        } else if (const std::size_t length = Utf8CharacterLength(text.substr(i)); length > 0) {
            line.append(text.substr(i, length));
            i += length;
        } else {
            escape(c); // not UTF-8, or a C1 control (a terminal takes 0x9B as an escape)
            ++i;
        }
    }
    return line;
}

std::string SessionTrace::FolderFor(const std::string& historyFile) {
    const fs::path folder = fs::path(historyFile).parent_path();
    return (folder.empty() ? fs::path("traces") : folder / "traces").string();
}

void SessionTrace::Prune(const std::string& folder, std::size_t keep, std::uintmax_t keepBytes) {
    struct Trace {
        fs::path path;
        fs::file_time_type when;
        std::uintmax_t size;
    };
    std::vector<Trace> traces;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Only what Create made: the folder may hold the technician's notes, and a link named
        // like a trace is no trace of ours either.
        const fs::path& path = it->path();
        std::error_code entryError;
        if (!IsTraceName(path.filename().string()) || it->is_symlink(entryError) ||
            !it->is_regular_file(entryError))
            continue;
        const auto when = it->last_write_time(entryError);
        const auto size = it->file_size(entryError);
        if (!entryError)
            traces.push_back({path, when, size});
    }
    // Newest first; names start with the time, so equal times keep the names' order.
    std::sort(traces.begin(), traces.end(), [](const Trace& a, const Trace& b) {
        return a.when != b.when ? a.when > b.when : a.path.filename() > b.path.filename();
    });
    std::uintmax_t bytes = 0;
    for (std::size_t i = 0; i < traces.size(); ++i) {
        bytes += traces[i].size;
        if (i >= keep || (i > 0 && bytes > keepBytes))
            fs::remove(traces[i].path, ec);
    }
}
