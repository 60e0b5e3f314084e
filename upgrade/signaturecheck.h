#pragma once
// Whether a detached OpenPGP signature over a file was made by a key the workshop trusts.
// We never check a signature ourselves: Debian's gpgv does, run without a shell from an
// argument vector, with a home folder of its own in a temporary folder (never the user's
// ~/.gnupg), its verdict read from its machine-readable status lines (--status-fd).
//
// The trusted keys are a keyring file or a folder of exported public keys. gpgv reads
// binary keys only, so an armored key (gpg --export --armor, "-----BEGIN PGP PUBLIC KEY
// BLOCK-----") is turned into a binary one by `gpg --dearmor`, run the same way; a station
// whose keys are binary exports (gpg --export) needs the package gpgv alone.
//
// Each run of gpgv or gpg is bounded by kSignatureToolLimit, then killed. Blocking calls
// with no shared state: any thread, never the user-interface thread for long (a run takes
// a few tens of milliseconds, at most the limit).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::chrono::seconds kSignatureToolLimit{10};

// What gpgv's status lines say of the signatures of one file.
struct SignatureVerdict {
    bool valid = false;      // at least one signature good, by a key of the keyring
    std::string fingerprint; // of the key that made the good one
    std::string problem;     // why not, when not valid: the text follows "SHA256SUMS.asc "
};

// Reads gpgv's status lines: a signature is good when it has GOODSIG and VALIDSIG and none
// of BADSIG, ERRSIG, EXPKEYSIG, REVKEYSIG, EXPSIG (each signature starts at NEWSIG). Zero
// good signatures is never valid, whatever else the lines hold.
SignatureVerdict ReadGpgvStatus(std::string_view status);

// The result of one check: valid, or the complete reason it is not.
struct SignatureCheck {
    bool valid = false;
    std::string fingerprint; // when valid
    std::string error;       // otherwise: names the signature file and what failed
};

// Checks `signature` (a detached signature, armored or binary) over `data` against the keys
// at `trustedKeys` (a keyring file or a folder of exported keys). `signatureName` is how the
// error names the signature file.
SignatureCheck CheckDetachedSignature(const std::string& signature, const std::string& data,
                                      const std::string& trustedKeys,
                                      const std::string& signatureName);

// A temporary folder of our own (mode 0700), removed with all it holds.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    bool Ok() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
