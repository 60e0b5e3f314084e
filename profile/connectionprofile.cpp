/*
 * Holds a settings file as a list of raw lines and reads and writes its name=value entries, with
 * names compared without regard to ASCII case. SetText splits loaded text into entries, dropping a
 * leading UTF-8 byte order mark but remembering it. Text joins the entries back with CR LF and
 * restores the mark. SaveFile writes that text to a temporary file beside the real target, syncs
 * it, renames it over the target and then syncs the folder. Helpers also derive the executable's
 * path and the settings path next to it.
 */
#include "profile/connectionprofile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only A to Z are folded, so bytes of other encodings compare exactly.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name is the text before the first '='. A line without '=' sets hasEquals false, and the
// lookups then never match it.
std::string_view nameOf(std::string_view entry, bool& hasEquals) {
    auto pos = entry.find('=');
    hasEquals = pos != std::string_view::npos;
    return hasEquals ? entry.substr(0, pos) : entry;
}

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// Callers pass errno saved right after the failing call, before other calls can change it.
std::runtime_error fileError(const char* what, const std::string& path, int err) {
    return std::runtime_error(std::string(what) + " \"" + path + "\": " + std::strerror(err));
}

// Closes a descriptor and, unless released, removes the half-written file behind it.
class TempFile {
public:
    // mkstemp replaces the trailing XXXXXX of the buffer in place and creates the file with mode
    // 0600. On failure the path is cleared, so the destructor unlinks nothing.
    explicit TempFile(std::string pattern) : m_path(std::move(pattern)) {
        m_fd = ::mkstemp(m_path.data());
        if (m_fd < 0)
            m_path.clear();
    }
    ~TempFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // The descriptor is set to -1 so the destructor does not close it twice. The path stays, so a
    // failed rename still removes the temporary file.
    int Close() {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }
    // After the rename the temporary path names the saved file, so it must be released or the
    // destructor would delete it.
    void Keep() { m_path.clear(); }

private:
    std::string m_path;
    int m_fd = -1;
};

// A write may take only part of the bytes, so the loop goes on from where it stopped. EINTR is
// retried, and a zero return counts as failure so the loop cannot spin.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Where the new file goes: beside the file a symbolic link names, so the link stays.
std::string realTarget(const std::string& path) {
    // With a null buffer, realpath allocates the result, which is freed below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path; // no file yet (or a dangling link): write where the caller said
    std::string target(resolved);
    std::free(resolved);
    return target;
}

mode_t defaultMode() {
    // umask can only be read by setting it, so it is set to 0 and restored at once. With a mask of
    // 022 the result is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

// Only an optional sign followed by digits is accepted; spaces or an empty string fail. The
// running value may reach INT_MAX+1, so "-2147483648" parses while "2147483648" fails the final
// range check.
bool ParseDecimalInt(std::string_view text, int& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return false;
    long long result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        result = result * 10 + (text[i] - '0');
        if (result > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        result = -result;
    if (result > INT_MAX || result < INT_MIN)
        return false;
    value = static_cast<int>(result);
    return true;
}

void ConnectionProfile::SetText(std::string_view text) {
    // A file written by an editor that marks UTF-8 must not lose its first name to the mark.
    m_byteOrderMark = text.substr(0, ByteOrderMark.size()) == ByteOrderMark;
    if (m_byteOrderMark)
        text.remove_prefix(ByteOrderMark.size());
    std::vector<std::string> entries;
    std::size_t start = 0;
    // Lines end at CR, LF or CR LF: "a\r\nb\n\nc" gives "a", "b", "", "c". A final line end adds
    // no empty entry, and empty text gives no entries.
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            entries.emplace_back(text.substr(start));
            break;
        }
        entries.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    m_entries = std::move(entries);
}

void ConnectionProfile::LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot open file \"" + path + "\": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("Cannot read file \"" + path + "\"");
    SetText(text);
}

ConnectionProfile LoadSettingsOrEmpty(const std::string& path, std::string* error) {
    ConnectionProfile profile;
    if (error)
        error->clear();
    struct stat info {};
    // A missing file, or a path through something that is not a folder, gives an empty profile and
    // no error. Other stat failures fall through to LoadFile, which reports them.
    if (path.empty() || (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)))
        return profile;
    if (S_ISDIR(info.st_mode)) {
        if (error)
            *error = "Cannot read file \"" + path + "\": it is a folder";
        return profile;
    }
    try {
        profile.LoadFile(path);
    } catch (const std::runtime_error& failed) {
        if (error)
            *error = failed.what();
        return ConnectionProfile();
    }
    return profile;
}

std::string ConnectionProfile::Text() const {
    // Every entry, the last included, ends in CR LF.
    std::string text(m_byteOrderMark ? ByteOrderMark : std::string_view());
    for (const auto& entry : m_entries) {
        text += entry;
        text += "\r\n";
    }
    return text;
}

void ConnectionProfile::SaveFile(const std::string& path) const {
    const std::string text = Text();
    const std::string target = realTarget(path);
    // The temporary file sits in the target's own folder, so the rename stays on one file system
    // and replaces the target in one step.
    TempFile temp(target + ".XXXXXX");
    if (temp.Fd() < 0) {
        const int err = errno;
        // A folder the technician may write the file in but not add files to: only then
        // is the old way (truncate and write in place) worth its risk.
        if (err == EACCES || err == EPERM) {
            saveInPlace(target, text);
            return;
        }
        throw fileError("Cannot create file beside", target, err);
    }
    struct stat old {};
    // The existing file keeps its permission bits. A new file gets what a plain create would give
    // under the umask, not mkstemp's 0600.
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : defaultMode();
    if (!writeAll(temp.Fd(), text) || ::fchmod(temp.Fd(), mode) != 0 || ::fsync(temp.Fd()) != 0) {
        const int err = errno;
        throw fileError("Cannot write file", temp.Path(), err);
    }
    // Readers see either the old file or the whole new one, never a half-written one.
    if (temp.Close() != 0 || ::rename(temp.Path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        throw fileError("Cannot replace file", target, err);
    }
    temp.Keep();
    // The rename itself must reach the disk too, or a power cut may bring the old file back.
    const auto slash = target.rfind('/');
    // "/etc/x.ini" gives "/etc", "/x.ini" gives "/", and "x.ini" gives ".". If the folder cannot
    // be opened, the save still counts as done.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

void ConnectionProfile::saveInPlace(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw fileError("Cannot create file", path, errno);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out)
        throw std::runtime_error("Cannot write file \"" + path + "\"");
}

// The first matching entry wins, and its value is everything after the first '=', spaces included.
// A missing name and an empty value both give "".
std::string ConnectionProfile::ReadText(std::string_view name) const {
    for (const auto& entry : m_entries) {
        bool hasEquals = false;
        auto entryName = nameOf(entry, hasEquals);
        if (hasEquals && SameTextAscii(entryName, name))
            return entry.substr(entryName.size() + 1);
    }
    return {};
}

// Only the first match is replaced or erased, and later duplicates stay. An empty value removes
// the entry. A new entry is appended with the name as the caller spelled it.
void ConnectionProfile::WriteText(std::string_view name, std::string_view value) {
    auto found = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        bool hasEquals = false;
        auto entryName = nameOf(*it, hasEquals);
        if (hasEquals && SameTextAscii(entryName, name)) {
            found = it;
            break;
        }
    }
    if (value.empty()) {
        if (found != m_entries.end())
            m_entries.erase(found);
        return;
    }
    std::string entry = std::string(name) + "=" + std::string(value);
    if (found != m_entries.end())
        *found = std::move(entry);
    else
        m_entries.push_back(std::move(entry));
}

// A missing or non-numeric value gives defaultValue.
int ConnectionProfile::ReadInt(std::string_view name, int defaultValue) const {
    int value = 0;
    return ParseDecimalInt(ReadText(name), value) ? value : defaultValue;
}

// A DEVICETYPE value that names no known generation also falls back to the default.
DeviceGeneration GenerationOf(const ConnectionProfile& profile) {
    return GenerationOfSettingsValue(
               profile.ReadInt("DEVICETYPE", DefaultGeneration().settingsValue))
        .value_or(DefaultGeneration());
}

// Each of the five entries is replaced in place, or appended when missing.
void WriteModemLine(ConnectionProfile& profile) {
    profile.WriteText("BAUDRATE", "19200");
    profile.WriteText("DATABITS", "8");
    profile.WriteText("STOPBITS", "1");
    profile.WriteText("PARITY", "0");
    profile.WriteText("FLOWCONTROL", "2");
}

std::string ExecutablePath() {
    std::string buffer(4096, '\0');
    // readlink does not add a terminating NUL and returns the length. A failure gives "".
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string ExecutableDir() {
    std::string path = ExecutablePath();
    auto slash = path.rfind('/');
    // The trailing slash is kept so callers can append a file name.
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string SettingsFilePathFor(const std::string& executable) {
    auto slash = executable.rfind('/');
    auto dot = executable.rfind('.');
    // A dot counts only in the last path part and not as its first character: "/opt/tool.bin"
    // gives "/opt/tool.ini", "/opt/.tool" gives "/opt/.tool.ini", and "/a.b/tool" gives
    // "/a.b/tool.ini".
    bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? executable.substr(0, dot) : executable) + ".ini";
}

std::string SettingsFilePath() {
    // When the executable's path cannot be read, this gives ".ini".
    return SettingsFilePathFor(ExecutablePath());
}
