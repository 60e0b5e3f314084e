#pragma once
// The firmware folder: what it holds and whether a release in it may be flashed. Every face
// (the desktop, batch mode, the bench, the station) and the sequencer ask this one type;
// nothing else decides what a folder's releases, files, sums and signature are.
//
// A release is its three kinds of files: the downloader (dwl.dwl), the IP plug-in
// (ads_WIPSoft_256KB.wpb.dwl) and its images, one per modem hardware code
// (<release>_Q<code>.dwl). Beside them may lie SHA256SUMS, and beside that a detached
// OpenPGP signature of it (SHA256SUMS.asc or SHA256SUMS.sig).
//
// Without trusted keys a folder is checked as it always was: each file must read whole, and
// match SHA256SUMS when that is there. With trusted keys (FIRMWAREKEYS= in the settings,
// --firmware-keys in batch mode: a keyring file or a folder of exported public keys),
// SHA256SUMS must be there, be signed by one of the keys (upgrade/signaturecheck.h: gpgv
// decides) and list every file used with its own digest; anything else is refused, naming
// what failed. The list checked against the signature is the very bytes then compared with
// the files.
//
// No shared state; any thread. The checks that read the files (every Check but
// CheckPresence) hash them and may run gpgv: from a worker thread, or behind a wait cursor.

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/firmwarecheck.h"

// The settings file's key naming the trusted keys.
inline constexpr const char* kFirmwareKeysKey = "FIRMWAREKEYS";
// The names a signature of SHA256SUMS may have, in the order they are looked for.
inline constexpr const char* kSignatureNames[] = {"SHA256SUMS.asc", "SHA256SUMS.sig"};

class FirmwareFolder {
public:
    // `directory` with or without a final '/' ("": the current one); `trustedKeys` empty
    // when no keys are set.
    explicit FirmwareFolder(std::string directory, std::string trustedKeys = {});

    const std::string& Directory() const { return m_directory; }
    bool KeysSet() const { return !m_trustedKeys.empty(); }

    // The releases whose image lies here, newest first (profile/release.h).
    std::vector<std::string> Releases() const;
    // What follows a missing image in an error: the releases held ("choose it" for one,
    // "choose one of them" for several) and where another folder is named.
    std::string ReleasesAdvice() const;
    // The files of `release` in the order they are checked: the downloader, each image (by
    // name), the plug-in.
    std::vector<std::string> ReleaseFiles(const std::string& release) const;

    // Whether the folder can serve `release`: the downloader, the plug-in and at least one
    // image are there (which image the modem needs is known once it answers). Nothing is
    // read. "" when they are, else the error: what is missing, the folder, the way out.
    std::string CheckPresence(const std::string& release) const;

    // The check a face makes before it opens any port: CheckPresence, and when keys are set
    // the whole release as CheckWholeRelease. "" or the error.
    std::string CheckStart(const std::string& release, std::int64_t maxSize) const;

    // Every file of `release` read and hashed, against SHA256SUMS and its signature as
    // above: a bench's check before its first device. "" or the error naming the file.
    std::string CheckWholeRelease(const std::string& release, std::int64_t maxSize) const;

    // A session's check of the files it is about to send, in the order given; stops at the
    // first failure. The records come back in the order of `names`.
    FirmwareCheckResult CheckFiles(const std::vector<std::string>& names,
                                   std::int64_t maxSize) const;

private:
    std::string m_directory;
    std::string m_trustedKeys;
};
