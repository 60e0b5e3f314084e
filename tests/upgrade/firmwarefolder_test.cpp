// The firmware folder's checks: the whole release at once (a bench's, a signed station's),
// and its signature.

#include "upgrade/firmwarefolder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>

#include "hash/sha256.h"
#include "support/pty.h"
#include "support/testkeys.h"
#include "upgrade/signaturecheck.h"

// Each case fills a fresh TempDir and is checked against release "R7.47.0". An empty result means
// the folder passed; otherwise the expected text only has to appear somewhere in the error, so the
// words around it can change.
TEST(FirmwareFolder, ChecksEveryImageOfTheReleaseOnce) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> arrange;
        std::string expected; // "" for fine, else a part of the error
    };
    // The folder holds two R7.47.0 images (codes RD and H) and one R7.46.0 image. No SHA256SUMS
    // written here lists the old image, and the passing cases show an image of another release
    // needs no entry.
    const auto files = [](const TempDir& dir) {
        dir.WriteFile("dwl.dwl", "downloader");
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", "plug-in");
        dir.WriteFile("R7.47.0_Q2687RD.dwl", "image for RD");
        dir.WriteFile("R7.47.0_Q2687H.dwl", "image for H");
        dir.WriteFile("R7.46.0_Q2687RD.dwl", "the old release");
    };
    // Returns an arrange step: it writes the files, then writes SHA256SUMS in the "hash  name"
    // form with one line for each of the four R7.47.0 files. For the file named by wrongFor the
    // hash covers its bytes plus "changed", so only that line disagrees with the disk. An empty
    // wrongFor matches no name and gives a fully correct list.
    const auto sums = [files](std::string wrongFor) {
        return [files, wrongFor](const TempDir& dir) {
            files(dir);
            std::string list;
            for (const char* name : {"dwl.dwl", "ads_WIPSoft_256KB.wpb.dwl", "R7.47.0_Q2687RD.dwl",
                                     "R7.47.0_Q2687H.dwl"}) {
                // Reads the bytes back from disk so the hash covers exactly what WriteFile stored.
                std::ifstream in(dir.File(name), std::ios::binary);
                std::string bytes{std::istreambuf_iterator<char>(in), {}};
                if (std::string(name) == wrongFor)
                    bytes += "changed";
                list += Sha256::HexOf(bytes) + "  " + name + "\n";
            }
            dir.WriteFile("SHA256SUMS", list);
        };
    };
    // "all there" has no SHA256SUMS and still passes, so without keys the sums file is optional.
    // The mismatch case expects the error to name the H image, which shows every image of the
    // release is checked and not just the first one found.
    const std::vector<Case> cases{
        {"all there", files, ""},
        {"all listed and matching", sums(""), ""},
        {"the second image does not match", sums("R7.47.0_Q2687H.dwl"), "R7.47.0_Q2687H.dwl"},
        {"no image of the release",
         [](const TempDir& dir) {
             dir.WriteFile("dwl.dwl", "downloader");
             dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", "plug-in");
             dir.WriteFile("R7.46.0_Q2687RD.dwl", "the old release");
         },
         "No firmware image for release R7.47.0"},
        {"no plug-in",
         [](const TempDir& dir) {
             dir.WriteFile("dwl.dwl", "downloader");
             dir.WriteFile("R7.47.0_Q2687RD.dwl", "image");
         },
         "ads_WIPSoft_256KB.wpb.dwl not found (firmware folder: "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.arrange(dir);
        // No trusted keys are passed, so only the presence of the files and SHA256SUMS are
        // checked.
        const std::string error = FirmwareFolder(dir.Path()).CheckWholeRelease("R7.47.0", 1 << 20);
        if (c.expected.empty())
            EXPECT_EQ(error, "") << c.name;
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    }
}

namespace {

// The four files of a signed release; MakeSignedRelease writes and lists exactly these.
const std::vector<std::string> kReleaseFiles{"dwl.dwl", "R7.47.0_Q2687H.dwl", "R7.47.0_Q2687RD.dwl",
                                             "ads_WIPSoft_256KB.wpb.dwl"};

// Two workshops' keys, made once for the suite: only the first is trusted.
class SignedRelease : public ::testing::Test {
protected:
    // Both keys are made once for the whole suite because every case reuses them; the fixture owns
    // the raw pointers and frees them in TearDownTestSuite.
    static void SetUpTestSuite() {
        s_trusted = new TestKey("Workshop");
        s_stranger = new TestKey("Stranger");
    }
    static void TearDownTestSuite() {
        delete s_trusted;
        delete s_stranger;
    }
    // The release's files, SHA256SUMS of all of them, signed by the trusted key.
    static void MakeSignedRelease(const TempDir& folder) {
        // Each file holds "bytes of " plus its own name, so the files differ and a replaced file
        // changes its hash.
        for (const std::string& name : kReleaseFiles)
            folder.WriteFile(name, "bytes of " + name);
        folder.WriteFile("SHA256SUMS", Sha256SumsOf(folder, kReleaseFiles));
        // Signs in armored form as SHA256SUMS.asc; the binary case swaps this file for
        // SHA256SUMS.sig.
        s_trusted->Sign(folder.File("SHA256SUMS"), folder.File("SHA256SUMS.asc"));
    }
    static TestKey* s_trusted;
    static TestKey* s_stranger;
};
TestKey* SignedRelease::s_trusted = nullptr;
TestKey* SignedRelease::s_stranger = nullptr;

// The result of std::remove is ignored, so removing a file that is already gone does not stop a
// case.
void Remove(const TempDir& folder, const std::string& name) {
    std::remove(folder.File(name).c_str());
}

} // namespace

// Each case starts from a freshly signed release, applies `change` and is run with two forms of
// the trusted keys. CheckWholeRelease, CheckStart and CheckFiles must all agree on whether the
// release is used.
TEST_F(SignedRelease, OnlyAReleaseSignedByATrustedKeyAndListedWholeIsUsed) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> change; // after the release was signed
        // When false, the FirmwareFolder gets an empty key path; the last case shows that a
        // missing signature is then accepted.
        bool keysSet;
        std::string error; // "" when used, else the start of the error
    };
    const std::vector<Case> cases{
        {"valid", [](const TempDir&) {}, true, ""},
        {"valid, signed in binary as SHA256SUMS.sig",
         [](const TempDir& folder) {
             Remove(folder, "SHA256SUMS.asc");
             s_trusted->Sign(folder.File("SHA256SUMS"), folder.File("SHA256SUMS.sig"), false);
         },
         true, ""},
        {"signed by a key that is not trusted",
         [](const TempDir& folder) {
             // Replaces the trusted signature with one made by the stranger over the same,
             // unchanged sums.
             s_stranger->Sign(folder.File("SHA256SUMS"), folder.File("SHA256SUMS.asc"));
         },
         true,
         "ERROR: Firmware signature: SHA256SUMS.asc is signed by a key that is not trusted "
         "(fingerprint " +
             s_stranger->Fingerprint() + ")!"},
        {"the signature is over other sums",
         [](const TempDir& folder) {
             // The new sums list only two files, so the old signature no longer covers SHA256SUMS;
             // this must be reported as a bad signature before any file is compared.
             folder.WriteFile("SHA256SUMS", Sha256SumsOf(folder, {"dwl.dwl"}) +
                                                Sha256SumsOf(folder, {"R7.47.0_Q2687H.dwl"}));
         },
         true, "ERROR: Firmware signature: SHA256SUMS.asc is a bad signature"},
        {"a file swapped after signing",
         [](const TempDir& folder) { folder.WriteFile("R7.47.0_Q2687RD.dwl", "other bytes"); },
         true, "ERROR: Firmware file: R7.47.0_Q2687RD.dwl does not match SHA256SUMS!"},
        {"a file not listed",
         [](const TempDir& folder) {
             // The plug-in is dropped from the list and the list is signed again, so the signature
             // is valid and only the unlisted plug-in can cause the failure.
             folder.WriteFile("SHA256SUMS", Sha256SumsOf(folder, {"dwl.dwl", "R7.47.0_Q2687H.dwl",
                                                                  "R7.47.0_Q2687RD.dwl"}));
             s_trusted->Sign(folder.File("SHA256SUMS"), folder.File("SHA256SUMS.asc"));
         },
         true, "ERROR: Firmware file: ads_WIPSoft_256KB.wpb.dwl is not listed in SHA256SUMS!"},
        {"no signature with keys set",
         [](const TempDir& folder) { Remove(folder, "SHA256SUMS.asc"); }, true,
         "ERROR: Firmware signature: SHA256SUMS is not signed (no SHA256SUMS.asc or"},
        {"no sums at all with keys set",
         [](const TempDir& folder) {
             Remove(folder, "SHA256SUMS.asc");
             Remove(folder, "SHA256SUMS");
         },
         true, "ERROR: Firmware signature: SHA256SUMS is missing"},
        {"no keys set, no signature",
         [](const TempDir& folder) { Remove(folder, "SHA256SUMS.asc"); }, false, ""},
    };
    // The keys as a station holds them: an armored export, and a folder of a binary one.
    TempDir keys;
    // The armored export and the binary export both go into `keys`; the loop below passes the .asc
    // file by itself and then the whole directory.
    s_trusted->Export(keys.File("workshop.asc"), true);
    s_trusted->Export(keys.File("workshop.gpg"), false);
    for (const Case& c : cases) {
        for (const std::string& trusted : {keys.File("workshop.asc"), keys.Path()}) {
            SCOPED_TRACE(std::string(c.name) + ", keys " + trusted);
            TempDir folder;
            MakeSignedRelease(folder);
            c.change(folder);
            const FirmwareFolder firmware(folder.Path(), c.keysSet ? trusted : "");
            const std::string error = firmware.CheckWholeRelease("R7.47.0", 1 << 20);
            // Only the start of the error is compared, because some messages go on past the case's
            // text.
            if (c.error.empty())
                EXPECT_EQ(error, "");
            else
                EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
            // CheckStart must return the very same string as CheckWholeRelease.
            EXPECT_EQ(firmware.CheckStart("R7.47.0", 1 << 20), error);
            // The session's check of the three files it sends says the same, and who signed.
            const FirmwareCheckResult session = firmware.CheckFiles(
                {"R7.47.0_Q2687RD.dwl", "dwl.dwl", "ads_WIPSoft_256KB.wpb.dwl"}, 1 << 20);
            EXPECT_EQ(session.Ok(), c.error.empty());
            if (c.error.empty()) {
                // signedBy holds the trusted key's fingerprint only when keys were set; without
                // keys it stays empty.
                EXPECT_EQ(session.signedBy, c.keysSet ? s_trusted->Fingerprint() : "");
            }
        }
    }
}

// Three setup faults, each with its own message: a key directory that holds no key, a key path
// that does not exist (the reason in brackets is the system's text), and no gpgv on PATH.
TEST_F(SignedRelease, KeysThatCannotBeReadOrAMissingGpgvAreSaidSo) {
    TempDir folder;
    MakeSignedRelease(folder);
    TempDir empty;
    EXPECT_EQ(FirmwareFolder(folder.Path(), empty.Path()).CheckWholeRelease("R7.47.0", 1 << 20),
              "ERROR: Firmware signature: the trusted keys " + empty.Path() +
                  " hold no key: put the workshop's exported public keys there!");
    EXPECT_EQ(
        FirmwareFolder(folder.Path(), empty.File("gone")).CheckWholeRelease("R7.47.0", 1 << 20),
        "ERROR: Firmware signature: the trusted keys " + empty.File("gone") +
            " cannot be read (No such file or directory)!");

    s_trusted->Export(empty.File("workshop.gpg"), false);
    // PATH is saved so it can be put back after the one check that needs gpgv to be absent.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", empty.Path().c_str(), 1); // no gpgv on it
    // PATH now names only `empty`, which holds nothing but workshop.gpg, so gpgv cannot be found.
    // PATH is restored before the expectation, so a failure does not leave it changed for later
    // tests.
    const std::string error = FirmwareFolder(folder.Path(), empty.File("workshop.gpg"))
                                  .CheckWholeRelease("R7.47.0", 1 << 20);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(error, "ERROR: Firmware signature: SHA256SUMS.asc cannot be checked: gpgv is not "
                     "installed (install the package gpgv)!");
}

// ReadGpgvStatus judges gpgv's "[GNUPG:]" status lines. Only GOODSIG together with VALIDSIG is
// valid. A BADSIG from an earlier signature does not spoil a later good one, but a BADSIG after
// the good lines of the same signature does.
TEST(GpgvStatus, AtLeastOneGoodSignatureByAKnownKeyAndNothingElseCounts) {
    // The key ID in the status lines below is this fingerprint's last 16 hex digits.
    const std::string fpr = "C00FE7A284FA8CE1FC217847224BFA75C70B4F0A";
    // One complete good signature: NEWSIG, then GOODSIG, then VALIDSIG carrying the fingerprint.
    const std::string good = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 224BFA75C70B4F0A W <w@x>\n"
                             "[GNUPG:] VALIDSIG " +
                             fpr + " 2026-01-01 1 0 4 0 22 8 00 " + fpr + "\n";
    struct Case {
        const char* name;
        std::string status;
        bool valid;
        std::string problem;
    };
    // When ERRSIG has no fingerprint, the message names the key ID instead. An ERRSIG with no
    // NO_PUBKEY after it is reported as "cannot be checked", quoting the error number gpgv gave.
    const std::vector<Case> cases{
        {"good", good, true, ""},
        {"nothing", "", false, "holds no signature"},
        {"no status lines", "gpgv: whatever\n", false, "holds no signature"},
        {"GOODSIG without VALIDSIG", "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 224BFA75C70B4F0A W\n",
         false, "holds no good signature"},
        {"bad", "[GNUPG:] NEWSIG\n[GNUPG:] BADSIG 224BFA75C70B4F0A W\n", false,
         "is a bad signature: SHA256SUMS is not what the key 224BFA75C70B4F0A signed"},
        {"unknown key",
         "[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG 224BFA75C70B4F0A 22 8 00 1 9 " + fpr +
             "\n[GNUPG:] NO_PUBKEY 224BFA75C70B4F0A\n",
         false, "is signed by a key that is not trusted (fingerprint " + fpr + ")"},
        {"unknown key, older gpgv without the fingerprint",
         "[GNUPG:] ERRSIG 224BFA75C70B4F0A 22 8 00 1 9\n[GNUPG:] NO_PUBKEY 224BFA75C70B4F0A\n",
         false, "is signed by a key that is not trusted (fingerprint 224BFA75C70B4F0A)"},
        {"another error", "[GNUPG:] ERRSIG 224BFA75C70B4F0A 99 8 00 1 4\n", false,
         "cannot be checked (gpgv reports error 4 for the key 224BFA75C70B4F0A)"},
        {"expired key",
         "[GNUPG:] NEWSIG\n[GNUPG:] EXPKEYSIG 224BFA75C70B4F0A W\n[GNUPG:] VALIDSIG " + fpr + "\n",
         false, "is signed by an expired key (224BFA75C70B4F0A)"},
        {"revoked key",
         "[GNUPG:] NEWSIG\n[GNUPG:] REVKEYSIG 224BFA75C70B4F0A W\n[GNUPG:] VALIDSIG " + fpr + "\n",
         false, "is signed by a revoked key (224BFA75C70B4F0A)"},
        {"a bad one, then a good one",
         "[GNUPG:] NEWSIG\n[GNUPG:] BADSIG 1111111111111111 X\n" + good, true, ""},
        {"a good one followed by its BADSIG in the same signature",
         good + "[GNUPG:] BADSIG 224BFA75C70B4F0A W\n", false,
         "is a bad signature: SHA256SUMS is not what the key 224BFA75C70B4F0A signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureVerdict verdict = ReadGpgvStatus(c.status);
        EXPECT_EQ(verdict.valid, c.valid);
        EXPECT_EQ(verdict.problem, c.problem);
        // The fingerprint is filled only for a valid verdict, even though the expired and revoked
        // cases carry a VALIDSIG line that names it.
        EXPECT_EQ(verdict.fingerprint, c.valid ? fpr : "");
    }
}
