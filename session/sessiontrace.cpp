#include "session/sessiontrace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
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

} // namespace

std::shared_ptr<SessionTrace> SessionTrace::Create(const std::string& folder,
                                                   const std::string& port, std::string* error) {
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
            // holds is one the next start takes up (session/interrupted.h).
            ::flock(fd, LOCK_EX | LOCK_NB);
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
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - m_start)
                        .count();
    std::string line = std::to_string(ms) + " ";
    for (const char c : text)
        line += c == '\n' ? ' ' : c; // one line, whatever the text holds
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
        const fs::path& path = it->path();
        if (path.extension() != kSuffix || !it->is_regular_file(ec))
            continue;
        traces.push_back({path, it->last_write_time(ec), it->file_size(ec)});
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
