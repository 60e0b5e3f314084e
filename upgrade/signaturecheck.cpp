/*
 * Checks a detached OpenPGP signature by running gpgv as a child process and reading its status
 * lines, never judging the signature itself. CheckDetachedSignature makes a TemporaryFolder for
 * gpgv's home, KeyringsOf collects keyring paths (turning armored keys into binary files in that
 * folder with gpg), and RunTool then runs gpgv with status lines on its output. ReadGpgvStatus
 * groups those lines into one record per signature and accepts the first fully good one; otherwise
 * ProblemOf describes the first. The folder must exist before the keyrings are written into it and
 * must last until gpgv has ended.
 */
#include "upgrade/signaturecheck.h"

#include "serial/uniquefd.h"
#include "upgrade/cleanspawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One signature as gpgv's status lines tell it, from its NEWSIG on.
struct SignatureLines {
    // Each flag only records that its keyword appeared for this signature and is never cleared, so
    // one BADSIG outweighs a GOODSIG in the same signature.
    bool good = false, bad = false, expiredKey = false, revokedKey = false, expired = false;
    bool error = false;
    // First word after VALIDSIG, which becomes the verdict's fingerprint.
    std::string validFingerprint;
    std::string keyId;            // of the key that made it, from any line naming it
    std::string errorFingerprint; // ERRSIG's issuer fingerprint, when the signature carries one
    std::string errorCode;        // ERRSIG's return code: 9 is "no public key"
};

// Splits on spaces only, collapsing runs of them and dropping those at either end; tabs stay
// inside words. Example: "  GOODSIG  ABC name" gives GOODSIG, ABC and name.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const std::size_t end = line.find(' ');
        words.push_back(line.substr(0, end));
        // With no space left, the rest is one word and the whole view is consumed, which ends the
        // loop.
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

// Picks the first matching case in a fixed order: bad, missing key, other error, revoked key,
// expired key, expired signature. For errors, ERRSIG's fingerprint is preferred over the key id,
// so an ERRSIG with code 4, no fingerprint and key id ABC gives "cannot be checked (gpgv reports
// error 4 for the key ABC)".
std::string ProblemOf(const SignatureLines& s) {
    const std::string key = !s.errorFingerprint.empty() ? s.errorFingerprint : s.keyId;
    if (s.bad)
        return "is a bad signature: SHA256SUMS is not what the key " + s.keyId + " signed";
    if (s.error && s.errorCode == "9")
        return "is signed by a key that is not trusted (fingerprint " + key + ")";
    if (s.error)
        return "cannot be checked (gpgv reports error " + s.errorCode + " for the key " + key + ")";
    if (s.revokedKey)
        return "is signed by a revoked key (" + s.keyId + ")";
    if (s.expiredKey)
        return "is signed by an expired key (" + s.keyId + ")";
    if (s.expired)
        return "has expired";
    return "holds no good signature";
}

// Output of a program that ran, or why it did not.
struct ToolRun {
    bool ran = false; // it started and ended by itself within the limit
    // Stays -1 unless the run ended by itself; a death by signal is stored as 128 plus the signal
    // number.
    int exitStatus = -1;
    std::string out, err;
    std::string failure; // when it did not run or was stopped
};

// One read of up to 4096 bytes. End of file or a hard error closes the descriptor, which is how
// the callers learn that a pipe is finished; EINTR and EAGAIN leave it open for another try.
void ReadSome(UniqueFd& fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        fd.reset();
}

// Runs argv[0] (found on PATH) without a shell, its input empty, its output and errors kept;
// killed with its process group once `limit` has passed.
ToolRun RunTool(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    ToolRun run;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps these ends out of the child except as the dup2 copies on its output and
    // errors.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        run.failure = std::strerror(errno);
        return run;
    }
    // Wrapped at once so every early return closes the pipe.
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        run.failure = std::strerror(errno);
        return run;
    }
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    // posix_spawnp wants non-const char pointers, so the arguments are copied; the copy must
    // outlive the spawn.
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The caller's GNUPGHOME is none of its business: --homedir names its own.
    std::vector<char*> envp;
    // environ itself may be null, which the loop allows for.
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, "GNUPGHOME=", 10) != 0)
            envp.push_back(*entry);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // Closes every descriptor above stderr in the child, so nothing else the parent holds open
    // reaches it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const CleanSpawnAttributes attributes;
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, argv[0], &actions, attributes.Get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed, or the read ends would never see end of file.
    outWrite.reset();
    errWrite.reset();
    if (spawned != 0) {
        // Callers compare against the exact text "not installed".
        run.failure = spawned == ENOENT ? "not installed" : std::strerror(spawned);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool stopped = false;
    int status = 0;
    for (;;) {
        // A closed pipe is -1, which poll passes over: with both closed it only waits.
        pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        ::poll(fds, 2, outRead.valid() || errRead.valid() ? 50 : 5);
        // POLLHUP and POLLERR also lead to a read, so ReadSome can see end of file and close the
        // pipe.
        if (outRead.valid() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadSome(outRead, run.out);
        if (errRead.valid() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadSome(errRead, run.err);
        // WNOHANG returns 0 while the child runs; the loop keeps draining both pipes meanwhile, so
        // a full pipe cannot stall the child.
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid)
            break;
        if (waited < 0 && errno != EINTR) {
            run.failure = std::strerror(errno);
            return run;
        }
        // On the deadline the blocking waitpid reaps the killed child so it leaves no zombie.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            stopped = true;
            break;
        }
    }
    // What it wrote just before its end.
    for (UniqueFd* fd : {&outRead, &errRead}) {
        if (!fd->valid())
            continue;
        ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
        std::string& into = fd == &outRead ? run.out : run.err;
        while (fd->valid())
            ReadSome(*fd, into);
    }
    ::kill(-pid, SIGKILL); // whatever it left behind in its group
    // A stopped run keeps ran false, even though its output so far has been read.
    if (stopped) {
        run.failure = "stopped after " + std::to_string(limit.count()) + " s";
        return run;
    }
    run.ran = true;
    // Example: a child killed by SIGKILL (9) gives 137.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Text up to the first newline; an empty first line gives "no message".
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "no message" : line;
}

// Looks at up to the first 256 bytes, skips leading whitespace and checks for the armor marker.
// O_NONBLOCK keeps the open from hanging on a FIFO. A file that cannot be opened or is empty
// counts as binary and is handed to gpgv as it is.
bool IsArmored(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return false;
    char buffer[256];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0)
        return false;
    const std::string_view head(buffer, static_cast<std::size_t>(n));
    const std::size_t start = head.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && head.substr(start).starts_with("-----BEGIN PGP");
}

// The keyrings gpgv is given for the trusted keys, each an absolute path (gpgv takes a bare
// name as one in its home folder); armored keys turned into binary ones in `work`.
std::optional<std::string> KeyringsOf(const std::string& trustedKeys, const std::string& work,
                                      std::vector<std::string>& keyrings) {
    // Returns the problem text, or nullopt once every key file has been appended to keyrings.
    const std::string shown = "the trusted keys " + trustedKeys;
    std::error_code error;
    const fs::path given = fs::absolute(trustedKeys, error);
    const fs::file_status status = fs::status(given, error);
    // fs::status reports a missing path as not_found without setting error, so ENOENT's text is
    // used then.
    if (error || !fs::exists(status))
        return shown + " cannot be read (" +
               (error ? error.message() : std::string(std::strerror(ENOENT))) + ")";
    std::vector<fs::path> files;
    if (fs::is_directory(status)) {
        for (fs::directory_iterator it(given, error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            std::error_code typeError;
            // Hidden names and entries that are not regular files are skipped; an entry whose type
            // cannot be read is skipped as well, since typeError is not checked.
            if (it->path().filename().string().starts_with(".") || !it->is_regular_file(typeError))
                continue;
            files.push_back(it->path());
        }
        if (error)
            return shown + " cannot be read (" + error.message() + ")";
        if (files.empty())
            return shown + " hold no key: put the workshop's exported public keys there";
        // Sorted so the keyring order, and with it the numbering of converted keys, is the same on
        // every run.
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(given);
    }
    for (const fs::path& file : files) {
        if (!IsArmored(file.string())) {
            keyrings.push_back(file.string());
            continue;
        }
        // Numbered by the count of keyrings so far, which grows by one per file, so names never
        // clash: a third file after two others becomes key2.gpg.
        const std::string binary = work + "/key" + std::to_string(keyrings.size()) + ".gpg";
        const ToolRun run = RunTool({"gpg", "--batch", "--no-options", "--homedir", work,
                                     "--dearmor", "--output", binary, "--", file.string()},
                                    kSignatureToolLimit);
        if (!run.ran && run.failure == "not installed")
            return "the armored key " + file.string() +
                   " needs gpg to be read: install the package gpg, or export the key in "
                   "binary (gpg --export)";
        if (!run.ran)
            return "gpg could not read the armored key " + file.string() + " (" + run.failure + ")";
        if (run.exitStatus != 0)
            return "the armored key " + file.string() + " cannot be read (" + FirstLine(run.err) +
                   ")";
        keyrings.push_back(binary);
    }
    return std::nullopt;
}

} // namespace

// Lines without the "[GNUPG:] " prefix are ignored, and so is a last part with no newline after
// it.
SignatureVerdict ReadGpgvStatus(std::string_view status) {
    std::vector<SignatureLines> signatures;
    constexpr std::string_view prefix = "[GNUPG:] ";
    while (!status.empty()) {
        const std::size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
        if (!line.starts_with(prefix))
            continue;
        line.remove_prefix(prefix.size());
        const std::vector<std::string_view> words = Words(line);
        if (words.empty())
            continue;
        const std::string_view keyword = words[0];
        // A status line before any NEWSIG still opens a first signature record.
        if (keyword == "NEWSIG" || signatures.empty())
            signatures.emplace_back();
        SignatureLines& s = signatures.back();
        // A word past the end of the line reads as an empty string.
        const auto word = [&words](std::size_t i) {
            return i < words.size() ? std::string(words[i]) : std::string();
        };
        if (keyword == "GOODSIG") {
            s.good = true;
            s.keyId = word(1);
        } else if (keyword == "VALIDSIG") {
            s.validFingerprint = word(1);
        } else if (keyword == "BADSIG") {
            s.bad = true;
            s.keyId = word(1);
        } else if (keyword == "ERRSIG") {
            s.error = true;
            s.keyId = word(1);
            // Counting the keyword as word 0, ERRSIG's return code is word 6 and the issuer
            // fingerprint word 7.
            s.errorCode = word(6);
            s.errorFingerprint = word(7);
        } else if (keyword == "NO_PUBKEY") {
            s.error = true;
            s.errorCode = "9";
            // Keeps a key id already set, such as the one from ERRSIG.
            if (s.keyId.empty())
                s.keyId = word(1);
        } else if (keyword == "EXPKEYSIG") {
            s.expiredKey = true;
            s.keyId = word(1);
        } else if (keyword == "REVKEYSIG") {
            s.revokedKey = true;
            s.keyId = word(1);
        } else if (keyword == "EXPSIG") {
            s.expired = true;
            s.keyId = word(1);
        }
    }
    SignatureVerdict verdict;
    // The first fully good signature wins. Example: a first signature with EXPKEYSIG and a second
    // with GOODSIG and VALIDSIG is valid, with the second's fingerprint.
    for (const SignatureLines& s : signatures) {
        if (s.good && !s.validFingerprint.empty() && !s.bad && !s.error && !s.expiredKey &&
            !s.revokedKey && !s.expired) {
            verdict.valid = true;
            verdict.fingerprint = s.validFingerprint;
            verdict.problem.clear();
            return verdict;
        }
    }
    // When none is good, the reason always comes from the first signature.
    verdict.problem = signatures.empty() ? "holds no signature" : ProblemOf(signatures.front());
    return verdict;
}

SignatureCheck CheckDetachedSignature(const std::string& signature, const std::string& data,
                                      const std::string& trustedKeys,
                                      const std::string& signatureName) {
    SignatureCheck check;
    // Each call returns a copy of check with the error set.
    const auto fail = [&check](const std::string& text) {
        check.error = "ERROR: Firmware signature: " + text + "!";
        return check;
    };
    TemporaryFolder home;
    if (!home.Ok())
        return fail("no temporary folder for gpgv (" + std::string(std::strerror(errno)) + ")");
    std::vector<std::string> keyrings;
    if (auto problem = KeyringsOf(trustedKeys, home.Path(), keyrings))
        return fail(*problem);

    // --status-fd 1 sends the status lines to standard output, so run.out holds them while run.err
    // holds gpgv's messages for people.
    std::vector<std::string> arguments{"gpgv", "--homedir", home.Path(), "--status-fd", "1"};
    for (const std::string& keyring : keyrings) {
        arguments.push_back("--keyring");
        arguments.push_back(keyring);
    }
    // "--" ends the options, so a file name beginning with "-" is not taken as one.
    arguments.insert(arguments.end(), {"--", signature, data});
    const ToolRun run = RunTool(arguments, kSignatureToolLimit);
    if (!run.ran && run.failure == "not installed")
        return fail(signatureName + " cannot be checked: gpgv is not installed (install the "
                                    "package gpgv)");
    if (!run.ran)
        return fail(signatureName + " cannot be checked: gpgv " + run.failure);
    const SignatureVerdict verdict = ReadGpgvStatus(run.out);
    if (verdict.valid) {
        check.valid = true;
        check.fingerprint = verdict.fingerprint;
        return check;
    }
    // No status line at all means gpgv stopped before judging any signature, so its first error
    // line is shown instead.
    if (run.out.find("[GNUPG:] ") == std::string::npos)
        return fail(signatureName + " cannot be checked (gpgv: " + FirstLine(run.err) + ")");
    return fail(signatureName + " " + verdict.problem);
}

TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp fills in the XXXXXX and creates the
    // folder with mode 0700.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nvx310-gpgv.XXXXXX";
    // On failure m_path stays empty, so Ok() is false and the destructor removes nothing.
    if (::mkdtemp(pattern.data()))
        m_path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    if (m_path.empty())
        return;
    std::error_code ignored;
    // Errors are ignored, so the destructor never throws.
    fs::remove_all(m_path, ignored);
}
