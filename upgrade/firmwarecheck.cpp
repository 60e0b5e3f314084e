#include "upgrade/firmwarecheck.h"

#include "hash/sha256.h"
#include "profile/release.h"
#include "serial/uniquefd.h"
#include "upgrade/sequencer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <utility>

namespace {

thread_local std::function<void()> t_stopHook;

constexpr std::size_t kReadChunk = 64 * 1024;
// A digest list holds a line per file; anything near this size is not one.
constexpr std::int64_t kMaxSumsSize = 1024 * 1024;
constexpr std::size_t kHexDigits = 64;

std::string CannotRead(const std::string& name, const std::string& reason) {
    return "ERROR: Firmware file: " + name + " cannot be read (" + reason + ")!";
}

FirmwareCheckError Unreadable(const std::string& name, const std::string& reason) {
    return {FirmwareProblem::Unreadable, name, CannotRead(name, reason)};
}

// Why a file cannot be used, or nothing when it was read to its end. `chunk` gets the bytes
// as they come. A FIFO or a device under a firmware name would block or never end, so
// only a regular file is opened, and it is looked at again once open in case it was
// swapped in between.
std::optional<std::string>
ReadRegularFile(const std::string& path, std::int64_t maxSize,
                const std::function<void(const char*, std::size_t)>& chunk, std::int64_t* size) {
    const auto kindReason = [](const struct stat& info) -> std::optional<std::string> {
        if (S_ISDIR(info.st_mode))
            return std::string(std::strerror(EISDIR));
        if (!S_ISREG(info.st_mode))
            return std::string("not a regular file");
        return std::nullopt;
    };
    const auto tooLarge = [maxSize] {
        return "too large: over " + std::to_string(maxSize) + " bytes";
    };

    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::string(std::strerror(errno));
    if (auto reason = kindReason(info))
        return reason;

    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return std::string(std::strerror(errno));
    if (::fstat(fd.get(), &info) != 0)
        return std::string(std::strerror(errno));
    if (auto reason = kindReason(info))
        return reason;
    if (info.st_size > maxSize)
        return tooLarge();

    std::vector<char> buffer(kReadChunk);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::string(std::strerror(errno));
        }
        if (got == 0)
            break;
        total += got;
        if (t_stopHook)
            t_stopHook();
        if (total > maxSize) // grew while being read
            return tooLarge();
        chunk(buffer.data(), static_cast<std::size_t>(got));
    }
    // A file whose bytes are not what its size says (one in /proc reports 0 and reads
    // on; one that changed meanwhile) is not the file the transfer will send.
    if (total != static_cast<std::int64_t>(info.st_size))
        return "read " + std::to_string(total) + " bytes, but its size is " +
               std::to_string(static_cast<std::int64_t>(info.st_size)) + " bytes";
    *size = total;
    return std::nullopt;
}

bool IsMissing(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string LowerHex(std::string_view hex) {
    std::string text(hex);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// Undoes the escapes sha256sum writes for a name that holds a backslash, LF or CR.
std::optional<std::string> Unescape(std::string_view name) {
    std::string text;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            text += name[i];
            continue;
        }
        if (++i == name.size())
            return std::nullopt;
        switch (name[i]) {
        case '\\':
            text += '\\';
            break;
        case 'n':
            text += '\n';
            break;
        case 'r':
            text += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return text;
}

// Drops a leading "./" from a listed name, as sha256sum -c finds the file either way.
void DropDotSlash(std::string& name) {
    while (name.size() > 2 && name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
}

// One entry from its digest and its name as the line holds them (escaped when the line
// started with a backslash); nothing when the name cannot be read.
std::optional<Sha256SumsEntry> MakeEntry(std::string_view hex, std::string_view name, bool escaped,
                                         bool binary) {
    Sha256SumsEntry entry;
    entry.sha256 = LowerHex(hex);
    entry.binary = binary;
    if (escaped) {
        auto plain = Unescape(name);
        if (!plain)
            return std::nullopt;
        entry.name = std::move(*plain);
    } else {
        entry.name = std::string(name);
    }
    if (entry.name.empty())
        return std::nullopt;
    DropDotSlash(entry.name);
    return entry;
}

// The BSD form that `sha256sum --tag` writes: "SHA256 (name) = hex". The name ends at the
// last ')', as sha256sum -c reads it.
std::optional<Sha256SumsEntry> ParseTaggedLine(std::string_view line, bool escaped) {
    constexpr std::string_view tag = "SHA256";
    if (line.substr(0, tag.size()) != tag)
        return std::nullopt;
    line.remove_prefix(tag.size());
    if (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    if (line.empty() || line.front() != '(')
        return std::nullopt;
    line.remove_prefix(1);
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = line.substr(0, close);
    std::string_view rest = line.substr(close + 1);
    const auto skipBlanks = [&rest] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
    };
    skipBlanks();
    if (rest.empty() || rest.front() != '=')
        return std::nullopt;
    rest.remove_prefix(1);
    skipBlanks();
    if (rest.size() != kHexDigits || !std::all_of(rest.begin(), rest.end(), IsHexDigit))
        return std::nullopt;
    return MakeEntry(rest, name, escaped, false);
}

std::optional<Sha256SumsEntry> ParseLine(std::string_view line) {
    const bool escaped = !line.empty() && line.front() == '\\';
    if (escaped)
        line.remove_prefix(1);
    if (line.substr(0, 6) == "SHA256")
        return ParseTaggedLine(line, escaped);
    if (line.size() < kHexDigits + 3)
        return std::nullopt;
    const std::string_view hex = line.substr(0, kHexDigits);
    if (!std::all_of(hex.begin(), hex.end(), IsHexDigit))
        return std::nullopt;
    if (line[kHexDigits] != ' ' || (line[kHexDigits + 1] != ' ' && line[kHexDigits + 1] != '*'))
        return std::nullopt;

    return MakeEntry(hex, line.substr(kHexDigits + 2), escaped, line[kHexDigits + 1] == '*');
}

} // namespace

std::optional<FirmwareCheckError> ReadSha256SumsFile(const std::string& directory,
                                                     std::optional<std::string>& text) {
    text.reset();
    const std::string sumsPath = JoinPath(directory, Sha256SumsName);
    const auto sumsError = [](const std::string& reason) {
        return FirmwareCheckError{FirmwareProblem::Package, Sha256SumsName,
                                  CannotRead(Sha256SumsName, reason)};
    };
    if (IsMissing(sumsPath)) {
        // A link whose target is gone was meant to be a list: never taken for "no list here".
        struct stat link {};
        if (::lstat(sumsPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return sumsError("a symbolic link to a missing file");
        return std::nullopt;
    }
    std::string bytes;
    std::int64_t size = 0;
    if (auto reason = ReadRegularFile(
            sumsPath, kMaxSumsSize,
            [&bytes](const char* data, std::size_t n) { bytes.append(data, n); }, &size))
        return sumsError(*reason);
    text = std::move(bytes);
    return std::nullopt;
}

std::optional<FirmwareCheckError> CheckAgainstSha256Sums(std::string_view sums,
                                                         const std::vector<CheckedFile>& files) {
    std::string reason;
    const auto entries = ParseSha256Sums(sums, &reason);
    if (!entries)
        return FirmwareCheckError{FirmwareProblem::Package, Sha256SumsName,
                                  CannotRead(Sha256SumsName, reason)};

    for (const CheckedFile& file : files) {
        bool listed = false;
        bool matches = true;
        // sha256sum -c checks every line, so a name listed twice must match both times.
        for (const Sha256SumsEntry& entry : *entries) {
            if (entry.name != file.name)
                continue;
            listed = true;
            matches = matches && entry.sha256 == file.sha256;
        }
        if (!listed)
            return FirmwareCheckError{FirmwareProblem::Package, file.name,
                                      "ERROR: Firmware file: " + file.name +
                                          " is not listed in SHA256SUMS!"};
        if (!matches)
            return FirmwareCheckError{FirmwareProblem::Package, file.name,
                                      "ERROR: Firmware file: " + file.name +
                                          " does not match SHA256SUMS!"};
    }
    return std::nullopt;
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::string& text) {
    text.clear();
    std::int64_t size = 0;
    return ReadRegularFile(
        path, kMaxSumsSize, [&text](const char* data, std::size_t n) { text.append(data, n); },
        &size);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return name;
    if (directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

FirmwareFileCheck CheckFirmwareFile(const std::string& directory, const std::string& name,
                                    std::int64_t maxSize) {
    FirmwareFileCheck result;
    const std::string path = JoinPath(directory, name);
    if (IsMissing(path)) {
        result.error = FirmwareCheckError{FirmwareProblem::Missing, name, {}};
        return result;
    }
    Sha256 hash;
    std::int64_t size = 0;
    if (auto reason = ReadRegularFile(
            path, maxSize, [&hash](const char* data, std::size_t n) { hash.Add(data, n); },
            &size)) {
        result.error = Unreadable(name, *reason);
        return result;
    }
    if (size == 0) {
        result.error = Unreadable(name, "empty");
        return result;
    }
    result.file = CheckedFile{name, path, size, Sha256::Hex(hash.Finish())};
    return result;
}

std::optional<std::vector<Sha256SumsEntry>> ParseSha256Sums(std::string_view text,
                                                            std::string* reason) {
    std::vector<Sha256SumsEntry> entries;
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // sha256sum -c passes over blank lines and comment lines too.
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#')
            continue;
        auto entry = ParseLine(line);
        if (!entry) {
            if (reason)
                *reason = "line " + std::to_string(number) + " is malformed";
            return std::nullopt;
        }
        entries.push_back(std::move(*entry));
    }
    if (entries.empty()) {
        if (reason)
            *reason = "no checksum lines";
        return std::nullopt;
    }
    return entries;
}

void SetFirmwareCheckStopHook(std::function<void()> hook) {
    t_stopHook = std::move(hook);
}
