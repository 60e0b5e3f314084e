/*
 * Answers what a firmware folder holds and whether a release in it may be flashed, using only the
 * directory and key text fixed at construction. CheckStart runs CheckPresence, which only looks
 * for names, and, when keys are set, CheckWholeRelease. CheckWholeRelease lists the release's
 * files with ReleaseFiles and passes them to CheckFiles. CheckFiles hashes each file in turn,
 * stopping at the first failure, then reads SHA256SUMS once. With keys set, that same text goes
 * first to CheckSignature and then to CheckAgainstSha256Sums, so the bytes that were judged are
 * the bytes compared.
 */
#include "upgrade/firmwarefolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "profile/release.h"
#include "upgrade/sequencer.h"
#include "upgrade/signaturecheck.h"

namespace {

// Ends every advice text, so each error also says where another folder can be named.
constexpr const char* kElsewhere =
    "name the folder that holds the release's files (--firmware-dir in batch mode, "
    "Firmware folder in the Connect dialog)";

// Builds the folder as errors show it: "" becomes "./" and "fw" becomes "fw/". The empty case is
// replaced first, so back() always has a character to look at.
std::string FolderText(const std::string& folder) {
    std::string text = folder.empty() ? "./" : folder;
    if (text.back() != '/')
        text += '/';
    return text;
}

// For release "R7", "R7_Q2.dwl" matches. "R7_Q.dwl" does not: its 8 characters only equal the
// prefix and suffix together (4 + 4), leaving no hardware code between them.
bool IsImageOf(const std::string& name, const std::string& release) {
    const std::string prefix = release + "_Q";
    const std::string suffix = ".dwl";
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
}

FirmwareCheckError SignatureError(const std::string& name, const std::string& text) {
    return {FirmwareProblem::Signature, name, "ERROR: Firmware signature: " + text + "!"};
}

// The stream is closed before it is tested, so a write that fails only on the final flush still
// returns false.
bool WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

// The signature over `sums` (the bytes of SHA256SUMS as read), by one of `trustedKeys`: the
// signer's fingerprint, or the error. gpgv is given copies of the bytes read, so what it
// judged is what is compared with the files.
FirmwareCheckResult CheckSignature(const std::string& directory, const std::string& sums,
                                   const std::string& trustedKeys) {
    FirmwareCheckResult result;
    std::string signatureName;
    std::string signature;
    // Looks for the names in kSignatureNames order and takes the first one present. symlink_status
    // counts a link with a missing target as present, so that case fails to read instead of being
    // passed over.
    for (const char* name : kSignatureNames) {
        std::error_code ignored;
        const std::string path = JoinPath(directory, name);
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ignored)))
            continue;
        signatureName = name;
        if (auto reason = ReadSmallFile(path, signature)) {
            result.error =
                SignatureError(name, name + std::string(" cannot be read (") + *reason + ")");
            return result;
        }
        break;
    }
    if (signatureName.empty()) {
        result.error = SignatureError(
            Sha256SumsName, "SHA256SUMS is not signed (no SHA256SUMS.asc or SHA256SUMS.sig "
                            "beside it), and only a release signed by a trusted key is used");
        return result;
    }
    // gpgv is given copies written from the bytes already read, not the files on disk, so a change
    // on disk after the read cannot split what was signed from what is compared.
    TemporaryFolder copies;
    const std::string sumsCopy = copies.Path() + "/SHA256SUMS";
    const std::string signatureCopy = copies.Path() + "/" + signatureName;
    if (!copies.Ok() || !WriteWhole(sumsCopy, sums) || !WriteWhole(signatureCopy, signature)) {
        result.error = SignatureError(signatureName, signatureName +
                                                         " cannot be checked (no temporary "
                                                         "copy: " +
                                                         std::strerror(errno) + ")");
        return result;
    }
    const SignatureCheck check =
        CheckDetachedSignature(signatureCopy, sumsCopy, trustedKeys, signatureName);
    if (!check.valid) {
        result.error = FirmwareCheckError{FirmwareProblem::Signature, signatureName, check.error};
        return result;
    }
    // A fingerprint is recorded only after gpgv has found the signature valid.
    result.signedBy = check.fingerprint;
    return result;
}

} // namespace

FirmwareFolder::FirmwareFolder(std::string directory, std::string trustedKeys)
    : m_directory(std::move(directory)), m_trustedKeys(std::move(trustedKeys)) {}

std::vector<std::string> FirmwareFolder::Releases() const {
    return ReleasesInFolder(m_directory);
}

std::string FirmwareFolder::ReleasesAdvice() const {
    const std::vector<std::string> releases = Releases();
    if (releases.empty())
        return std::string(" - the folder holds no firmware image (<release>_Q<code>.dwl): put "
                           "the image there, or ") +
               kElsewhere;
    if (releases.size() == 1)
        return " - the folder holds " + releases.front() + ": choose it, or " + kElsewhere;
    std::string names;
    for (const std::string& release : releases)
        names += (names.empty() ? "" : ", ") + release;
    return " - the folder holds " + names + ": choose one of them, or " + kElsewhere;
}

std::vector<std::string> FirmwareFolder::ReleaseFiles(const std::string& release) const {
    std::vector<std::string> images;
    std::error_code error;
    // An error opening or advancing the iterator ends the listing quietly. An unreadable folder
    // then yields only the two fixed names.
    for (std::filesystem::directory_iterator it(m_directory.empty() ? "." : m_directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (IsImageOf(name, release))
            images.push_back(name);
    }
    // Sorting by name keeps the image order stable whatever order the directory returns.
    std::sort(images.begin(), images.end());
    // The downloader comes first and the plug-in last, with the images between them.
    std::vector<std::string> names{std::string(UpgradeSequencer::kDownloaderFile)};
    names.insert(names.end(), images.begin(), images.end());
    names.emplace_back(UpgradeSequencer::kPluginFile);
    return names;
}

std::string FirmwareFolder::CheckPresence(const std::string& release) const {
    const std::string shown = FolderText(m_directory);
    std::error_code error;
    // An empty directory is checked as ".", matching JoinPath's meaning of "".
    const bool isFolder =
        std::filesystem::is_directory(m_directory.empty() ? "." : m_directory, error);
    if (!isFolder)
        return "ERROR: Firmware folder " + shown + " cannot be read (" +
               (error ? error.message() : std::string(std::strerror(ENOTDIR))) + ") - " +
               kElsewhere;
    const std::vector<std::string> releases = Releases();
    if (std::find(releases.begin(), releases.end(), release) == releases.end())
        return "ERROR: No firmware image of release " + release + " (" + release +
               "_Q<hardware code>.dwl) in the firmware folder " + shown + ReleasesAdvice();
    // The texts technicians know from the sequence, with the folder and the way out.
    const std::string downloader(UpgradeSequencer::kDownloaderFile);
    const std::string plugin(UpgradeSequencer::kPluginFile);
    // Checks the downloader, then the plug-in, each with its own label, by existence only. An
    // error from exists counts as not found.
    for (const auto& [name, kind] :
         {std::pair{downloader, "Downloader"}, std::pair{plugin, "Plugin"}}) {
        std::error_code missing;
        if (!std::filesystem::exists(JoinPath(m_directory, name), missing))
            return "ERROR: " + std::string(kind) + " file: " + name +
                   " not found! (firmware folder: " + shown + ") - put it there, or " + kElsewhere;
    }
    return {};
}

std::string FirmwareFolder::CheckStart(const std::string& release, std::int64_t maxSize) const {
    if (std::string error = CheckPresence(release); !error.empty())
        return error;
    // Without keys nothing is read here; the files are hashed later, when the session checks them.
    if (!KeysSet())
        return {};
    return CheckWholeRelease(release, maxSize);
}

std::string FirmwareFolder::CheckWholeRelease(const std::string& release,
                                              std::int64_t maxSize) const {
    std::error_code error;
    // The iterator is built only to probe that the folder can be listed, so an unreadable folder
    // is reported as such rather than as a missing image.
    std::filesystem::directory_iterator(m_directory.empty() ? "." : m_directory, error);
    if (error)
        return "ERROR: Firmware folder " + FolderText(m_directory) + " cannot be read (" +
               error.message() + ")";
    const std::vector<std::string> names = ReleaseFiles(release);
    // Two names means the downloader and the plug-in alone, with no image. For example,
    // ReleaseFiles("R7") on a folder with no R7_Q*.dwl returns exactly two names.
    if (names.size() == 2)
        return "ERROR: No firmware image for release " + release + " (" + release +
               "_Q<hardware code>.dwl) in the firmware folder " + FolderText(m_directory);
    const FirmwareCheckResult result = CheckFiles(names, maxSize);
    if (result.Ok())
        return {};
    // Missing errors carry no text, so this one builds its own, naming the folder.
    if (result.error->kind == FirmwareProblem::Missing)
        return "ERROR: " + result.error->name +
               " not found (firmware folder: " + FolderText(m_directory) + ")";
    return result.error->text;
}

FirmwareCheckResult FirmwareFolder::CheckFiles(const std::vector<std::string>& names,
                                               std::int64_t maxSize) const {
    FirmwareCheckResult result;
    for (const std::string& name : names) {
        FirmwareFileCheck check = CheckFirmwareFile(m_directory, name, maxSize);
        if (check.error) {
            result.error = std::move(check.error);
            return result;
        }
        result.files.push_back(std::move(*check.file));
    }
    std::optional<std::string> sums;
    // The list is read only after every file has passed, and a list that is there but unreadable
    // ends the check.
    if ((result.error = ReadSha256SumsFile(m_directory, sums)))
        return result;
    // A missing list is accepted without keys and refused with them.
    if (!sums) {
        if (KeysSet())
            result.error = SignatureError(
                Sha256SumsName, "SHA256SUMS is missing, and only a release signed by a trusted "
                                "key is used");
        return result;
    }
    if (KeysSet()) {
        FirmwareCheckResult signature = CheckSignature(m_directory, *sums, m_trustedKeys);
        if (signature.error) {
            result.error = std::move(signature.error);
            return result;
        }
        result.signedBy = std::move(signature.signedBy);
    }
    // Files are compared only after the signature is accepted. signedBy is cleared on a mismatch,
    // so a failed result never names a signer.
    result.error = CheckAgainstSha256Sums(*sums, result.files);
    if (result.error)
        result.signedBy.clear();
    return result;
}
