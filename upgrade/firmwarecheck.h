#pragma once
// The firmware files' check before anything on the modem is changed: each file must be a
// regular file that reads to its end, exactly as many bytes as its size says, is not empty
// and fits the transfer engine, and when a SHA256SUMS file lies beside them (a symbolic link
// of that name whose target is gone is an error, not "no list"), each must be listed there
// with its own digest.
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
    bool Ok() const { return !error; }
};

// `directory` with or without a final '/'; an empty directory means the current one.
std::string JoinPath(const std::string& directory, const std::string& name);

// Checks and hashes one file: regular, readable to its end, 1 to `maxSize` bytes.
FirmwareFileCheck CheckFirmwareFile(const std::string& directory, const std::string& name,
                                    std::int64_t maxSize);

// Checks every name in the order given and stops at the first failure; then, when
// SHA256SUMS exists in `directory`, checks every file against it. The records come back in
// the order of `names`.
FirmwareCheckResult CheckFirmwareFiles(const std::string& directory,
                                       const std::vector<std::string>& names, std::int64_t maxSize);

// The check a session's face makes before it opens the port, so that a release the folder
// cannot serve is found before any device is touched: `folder` holds the downloader, the
// plug-in and at least one image of `release` (<release>_Q<code>.dwl; which one the modem
// needs is known only once it has answered, and the sequence checks that one). Only whether
// the files are there: nothing is read or hashed, so a window may call it on its own thread.
// "" when they are there, else the error to show: the file or the release missing, the
// folder, the releases it does hold and where another folder is named.
std::string CheckReleaseFolder(const std::string& folder, const std::string& release);

// What follows a missing image in an error: the releases `folder` holds ("choose it" for one,
// "choose one of them" for several) and where another folder is named.
std::string FolderReleasesAdvice(const std::string& folder);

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
