#pragma once
// The pieces of the firmware files' check (upgrade/firmwarefolder.h puts them together):
// each file must be a regular file that reads to its end, exactly as many bytes as its size
// says, is not empty and fits the transfer engine, and when a SHA256SUMS file lies beside
// them (a symbolic link of that name whose target is gone is an error, not "no list"), each
// must be listed there with its own digest.
//
// Pure functions over the file system, no shared state: safe from any thread. Reading and
// hashing a file of a few megabytes takes a moment on a slow disk, so a window calls this
// from a worker thread, never from its user-interface thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name of the digest list that may lie beside the firmware files.
inline constexpr const char* Sha256SumsName = "SHA256SUMS";

struct CheckedFile {
    std::string name; // as given, without directory
    std::string path; // directory and name: what the transfer opens
    std::int64_t size = 0;
    std::string sha256; // 64 lower-case hex digits of what was read
};

enum class FirmwareProblem {
    Missing,    // no such file: the caller shows its own missing-file text
    Unreadable, // there, but not a regular file, unreadable, empty or too large
    Package,    // SHA256SUMS unreadable or malformed, or the file not listed or not matching
    Signature,  // trusted keys are set and SHA256SUMS is not signed by one of them
};

struct FirmwareCheckError {
    FirmwareProblem kind = FirmwareProblem::Missing;
    std::string name; // the file the text names (SHA256SUMS itself when it is at fault)
    std::string text; // the complete error text; empty for Missing
};

struct FirmwareFileCheck {
    std::optional<CheckedFile> file;         // set when the file passed
    std::optional<FirmwareCheckError> error; // set otherwise
};

struct FirmwareCheckResult {
    std::vector<CheckedFile> files;          // one per name, in the order given, when it passed
    std::optional<FirmwareCheckError> error; // the first failure otherwise
    // The fingerprint of the trusted key that signed SHA256SUMS; "" when no keys are set
    // (the release was not signed, or its signature not asked for).
    std::string signedBy;
    bool Ok() const { return !error; }
};

// `directory` with or without a final '/'; an empty directory means the current one.
std::string JoinPath(const std::string& directory, const std::string& name);

// Checks and hashes one file: regular, readable to its end, 1 to `maxSize` bytes.
FirmwareFileCheck CheckFirmwareFile(const std::string& directory, const std::string& name,
                                    std::int64_t maxSize);

// SHA256SUMS of `directory`, read once: `text` stays empty when there is none. An error when
// it is there but cannot be read.
std::optional<FirmwareCheckError> ReadSha256SumsFile(const std::string& directory,
                                                     std::optional<std::string>& text);

// Each of `files` listed in `sums` (the text of a SHA256SUMS) with its own digest; the first
// that is not, or the list's own fault.
std::optional<FirmwareCheckError> CheckAgainstSha256Sums(std::string_view sums,
                                                         const std::vector<CheckedFile>& files);

// Reads a regular file of at most 1 MiB (a signature, a list) into `text`; why not otherwise.
std::optional<std::string> ReadSmallFile(const std::string& path, std::string& text);

// A stop request for the checks made on the calling thread: `hook` runs between two reads
// of every file they hash and may throw to end the check at once (empty: none). The
// sequencer's thread sets it, so a stopped session does not wait for a large file's hash.
void SetFirmwareCheckStopHook(std::function<void()> hook);

// One line of a SHA256SUMS file.
struct Sha256SumsEntry {
    std::string name;
    std::string sha256;  // lower-case
    bool binary = false; // '*' mark; sha256sum makes no difference on Linux, nor do we
};

// Parses the text that `sha256sum` writes and `sha256sum -c` reads: per line 64 hex digits,
// a blank, a blank or '*', the name, or the BSD form of `sha256sum --tag`,
// "SHA256 (name) = " and the 64 hex digits; the line starts with '\' when the name carries
// "\\", "\n" or "\r" escapes. Upper-case hex, CR LF line ends and blank lines are accepted; a
// leading "./" of a name is dropped. Any other line makes the whole text malformed: nullopt,
// with `reason` saying which line. A text without a single entry is malformed too.
std::optional<std::vector<Sha256SumsEntry>> ParseSha256Sums(std::string_view text,
                                                            std::string* reason);
