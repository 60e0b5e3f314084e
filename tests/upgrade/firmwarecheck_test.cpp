/*
 * Tests the firmware folder checks against real temporary directories. The first test fills a
 * fresh directory with the three files in `kNames`, lets each case alter it, then runs
 * `CheckFiles` and compares either every file's name, path, size and digest, or the error's kind,
 * name and text. Contents are built deterministically, so the test can compute the same SHA-256
 * digests the check must find. `ParseSha256Sums` is tested directly for sha256sum's escaped names.
 * `CheckPresence` is tested on folders of placeholder files, with the folder path put into each
 * expected message.
 */
#include "upgrade/firmwarefolder.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "hash/sha256.h"
#include "support/pty.h"

namespace {

// Each file's role shows only in the order of `kNames`: the check reports the first failing file
// in this order, and `result.files` is compared against it index by index.
const std::string kDwl = "dwl.dwl";
const std::string kImage = "R7.47.0_Q2687RD.dwl";
const std::string kPlugin = "ads_WIPSoft_256KB.wpb.dwl";
const std::vector<std::string> kNames = {kDwl, kImage, kPlugin};
// 1 << 20 is 1048576 bytes, far above each file's roughly 3000 bytes, so only the case that passes
// 100 reaches the size limit.
constexpr std::int64_t kRoomy = 1 << 20;

// The content starts with the file's name, so each file gets its own digest and a digest listed
// under the wrong name cannot match. For dwl.dwl that is 18 + 7 + 3000 = 3025 bytes.
std::string ContentOf(const std::string& name) {
    return "firmware bytes of " + name + std::string(3000, '\x5a');
}

std::string Digest(const std::string& name) {
    return Sha256::HexOf(ContentOf(name));
}

// This gives the digest, one blank, then the mark and the name. The default mark ' ' makes the
// usual two blanks, and '*' is the binary-mode mark; a case below shows that a single blank
// between digest and name is rejected as malformed.
std::string SumsLine(const std::string& name, char mark = ' ') {
    return Digest(name) + " " + mark + name + "\n";
}

// The char is cast to unsigned char because std::toupper needs a value an unsigned char can hold,
// which a negative char is not.
std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The reason in brackets is either the system's error text, such as "Permission denied", or a
// phrase of the check's own, such as "empty".
std::string Unreadable(const std::string& name, const std::string& reason) {
    return "ERROR: Firmware file: " + name + " cannot be read (" + reason + ")!";
}

// What /proc/version reads as; its size says 0.
std::size_t ProcVersionLength() {
    // The file is read to its end, not sized with stat, because /proc reports a size of 0. The
    // expected message has to name the number of bytes actually read.
    std::ifstream in("/proc/version", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
        .size();
}

struct Case {
    const char* what;
    // The directory already holds all three files with their `ContentOf` contents when `arrange`
    // runs.
    std::function<void(const TempDir&)> arrange; // runs on a directory holding all three files
    std::int64_t maxSize;
    std::optional<FirmwareProblem> kind; // nullopt: the check passes
    std::string name;
    std::string text;
    // When the test runs as root, such a case is skipped, since its expected failure cannot occur.
    bool failsOnlyForUsers = false; // root reads a file of mode 000 all the same
};

TEST(FirmwareCheck, FileAndPackageCases) {
    const auto none = [](const TempDir&) {};
    // This returns an arrange step that writes `text` as the folder's SHA256SUMS.
    const auto sums = [](std::string text) {
        return [text](const TempDir& dir) { dir.WriteFile("SHA256SUMS", text); };
    };
    // The file is unlinked first, so `change` starts from a path that does not exist; a `change`
    // that does nothing leaves the file missing.
    const auto replace = [](const std::string& name, auto change) {
        return [name, change](const TempDir& dir) {
            ::unlink(dir.File(name).c_str());
            change(dir.File(name));
        };
    };
    // This lists all three files with correct digests, so the package check passes unless a case
    // changes it.
    const std::string allListed = SumsLine(kDwl) + SumsLine(kImage) + SumsLine(kPlugin);

    const Case cases[] = {
        {"all three plain, no SHA256SUMS", none, kRoomy, std::nullopt, "", ""},
        {"image missing", replace(kImage, [](const std::string&) {}), kRoomy,
         FirmwareProblem::Missing, kImage, ""},
        {"image without read permission",
         [](const TempDir& dir) { ::chmod(dir.File(kImage).c_str(), 0); }, kRoomy,
         FirmwareProblem::Unreadable, kImage, Unreadable(kImage, "Permission denied"), true},
        {"image a symbolic link to itself",
         replace(kImage,
                 [](const std::string& path) { (void)::symlink(path.c_str(), path.c_str()); }),
         kRoomy, FirmwareProblem::Unreadable, kImage,
         Unreadable(kImage, "Too many levels of symbolic links")},
        {"downloader empty", [](const TempDir& dir) { dir.WriteFile(kDwl, ""); }, kRoomy,
         FirmwareProblem::Unreadable, kDwl, Unreadable(kDwl, "empty")},
        {"all larger than the limit", none, 100, FirmwareProblem::Unreadable, kDwl,
         Unreadable(kDwl, "too large: over 100 bytes")},
        {"plug-in a directory",
         replace(kPlugin, [](const std::string& path) { ::mkdir(path.c_str(), 0755); }), kRoomy,
         FirmwareProblem::Unreadable, kPlugin, Unreadable(kPlugin, "Is a directory")},
        {"plug-in a FIFO, which would block a reader",
         replace(kPlugin, [](const std::string& path) { ::mkfifo(path.c_str(), 0644); }), kRoomy,
         FirmwareProblem::Unreadable, kPlugin, Unreadable(kPlugin, "not a regular file")},
        {"first failure in the order given",
         [replace](const TempDir& dir) {
             // Here the downloader is empty and the image is missing. The downloader is still the
             // one reported, with Unreadable, because it comes first in `kNames`, even though the
             // image's problem would have been Missing.
             dir.WriteFile(kDwl, "");
             replace(kImage, [](const std::string&) {})(dir);
         },
         kRoomy, FirmwareProblem::Unreadable, kDwl, Unreadable(kDwl, "empty")},
        {"listed and matching", sums(allListed), kRoomy, std::nullopt, "", ""},
        {"binary marks, upper-case hex, CR LF, blank and comment lines, ./ names",
         sums("# made by the release build\r\n" + Upper(Digest(kDwl)) + " *" + kDwl + "\r\n\r\n" +
              Digest(kImage) + " *./" + kImage + "\r\n" + SumsLine(kPlugin, '*')),
         kRoomy, std::nullopt, "", ""},
        {"image does not match",
         sums(SumsLine(kDwl) + std::string(64, '0') + "  " + kImage + "\n" + SumsLine(kPlugin)),
         kRoomy, FirmwareProblem::Package, kImage,
         "ERROR: Firmware file: " + kImage + " does not match SHA256SUMS!"},
        {"image listed twice, once wrong",
         sums(allListed + std::string(64, 'f') + "  " + kImage + "\n"), kRoomy,
         FirmwareProblem::Package, kImage,
         "ERROR: Firmware file: " + kImage + " does not match SHA256SUMS!"},
        {"plug-in not listed", sums(SumsLine(kDwl) + SumsLine(kImage)), kRoomy,
         FirmwareProblem::Package, kPlugin,
         "ERROR: Firmware file: " + kPlugin + " is not listed in SHA256SUMS!"},
        {"malformed line", sums(SumsLine(kDwl) + Digest(kImage).substr(1) + "  " + kImage + "\n"),
         kRoomy, FirmwareProblem::Package, "SHA256SUMS",
         Unreadable("SHA256SUMS", "line 2 is malformed")},
        {"one blank only between digest and name", sums(Digest(kDwl) + " " + kDwl + "\n"), kRoomy,
         FirmwareProblem::Package, "SHA256SUMS", Unreadable("SHA256SUMS", "line 1 is malformed")},
        {"the BSD form of sha256sum --tag beside the plain one",
         sums("SHA256 (" + kDwl + ") = " + Digest(kDwl) + "\n" + SumsLine(kImage) + "SHA256 (./" +
              kPlugin + ") = " + Upper(Digest(kPlugin)) + "\r\n"),
         kRoomy, std::nullopt, "", ""},
        {"the BSD form, not matching",
         sums(SumsLine(kDwl) + "SHA256 (" + kImage + ") = " + std::string(64, '0') + "\n" +
              SumsLine(kPlugin)),
         kRoomy, FirmwareProblem::Package, kImage,
         "ERROR: Firmware file: " + kImage + " does not match SHA256SUMS!"},
        {"the BSD form without its digest", sums("SHA256 (" + kDwl + ") = \n"), kRoomy,
         FirmwareProblem::Package, "SHA256SUMS", Unreadable("SHA256SUMS", "line 1 is malformed")},
        {"another algorithm's BSD form",
         sums("MD5 (" + kDwl + ") = " + std::string(32, '0') + "\n"), kRoomy,
         FirmwareProblem::Package, "SHA256SUMS", Unreadable("SHA256SUMS", "line 1 is malformed")},
        {"SHA256SUMS a symbolic link to a missing file",
         [](const TempDir& dir) {
             (void)::symlink(dir.File("gone").c_str(), dir.File("SHA256SUMS").c_str());
         },
         kRoomy, FirmwareProblem::Package, "SHA256SUMS",
         Unreadable("SHA256SUMS", "a symbolic link to a missing file")},
        {"image a file whose contents do not match its size, as in /proc",
         replace(kImage,
                 [](const std::string& path) { (void)::symlink("/proc/version", path.c_str()); }),
         kRoomy, FirmwareProblem::Unreadable, kImage,
         Unreadable(kImage, "read " + std::to_string(ProcVersionLength()) +
                                " bytes, but its size is 0 bytes")},
        {"empty SHA256SUMS", sums(""), kRoomy, FirmwareProblem::Package, "SHA256SUMS",
         Unreadable("SHA256SUMS", "no checksum lines")},
        {"SHA256SUMS a directory",
         [](const TempDir& dir) { ::mkdir(dir.File("SHA256SUMS").c_str(), 0755); }, kRoomy,
         FirmwareProblem::Package, "SHA256SUMS", Unreadable("SHA256SUMS", "Is a directory")},
        {"a missing file comes before the package check",
         [sums, replace, allListed](const TempDir& dir) {
             // SHA256SUMS is complete, yet the missing plug-in is reported as Missing, not as a
             // Package problem: every file is checked before the package list is.
             sums(allListed)(dir);
             replace(kPlugin, [](const std::string&) {})(dir);
         },
         kRoomy, FirmwareProblem::Missing, kPlugin, ""},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `geteuid` is 0 for root, which can read a file of mode 000.
        if (c.failsOnlyForUsers && ::geteuid() == 0) {
            std::cout << "[ NOTE     ] not as root: " << c.what << "\n";
            continue;
        }
        // Each case gets a fresh directory, so what one case arranges cannot leak into the next.
        TempDir dir;
        for (const std::string& name : kNames)
            dir.WriteFile(name, ContentOf(name));
        c.arrange(dir);

        // The folder is given with a trailing '/'. The paths in the result must still equal
        // `dir.File(name)`.
        const FirmwareCheckResult result =
            FirmwareFolder(dir.Path() + "/").CheckFiles(kNames, c.maxSize);
        if (!c.kind) {
            ASSERT_TRUE(result.Ok()) << result.error->text;
            ASSERT_EQ(result.files.size(), 3u);
            for (std::size_t i = 0; i < kNames.size(); ++i) {
                EXPECT_EQ(result.files[i].name, kNames[i]);
                EXPECT_EQ(result.files[i].path, dir.File(kNames[i]));
                EXPECT_EQ(result.files[i].size,
                          static_cast<std::int64_t>(ContentOf(kNames[i]).size()));
                EXPECT_EQ(result.files[i].sha256, Digest(kNames[i]));
            }
        } else {
            ASSERT_FALSE(result.Ok());
            EXPECT_EQ(result.error->kind, *c.kind);
            EXPECT_EQ(result.error->name, c.name);
            EXPECT_EQ(result.error->text, c.text);
        }
        ::chmod(dir.File(kImage).c_str(), 0644); // so the directory can be removed
    }
}

// Names with a backslash, LF or CR: sha256sum escapes them and marks the line with '\'.
TEST(FirmwareCheck, EscapedNamesOfSha256sum) {
    // 64 'a' characters are a well-formed digest, so only the name part decides each line's
    // outcome.
    const std::string hex(64, 'a');
    std::string reason;
    const auto entries =
        ParseSha256Sums("\\" + hex + "  a\\\\b\\nc\\rd.dwl\n" + hex + "  e\\f.dwl\n", &reason);
    ASSERT_TRUE(entries) << reason;
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "a\\b\nc\rd.dwl");
    EXPECT_EQ((*entries)[1].name, "e\\f.dwl"); // unmarked line: the backslash is plain

    // On a marked line, an escape other than the three known ones makes the line malformed, and
    // the reason names its line number.
    EXPECT_FALSE(ParseSha256Sums("\\" + hex + "  bad\\x.dwl\n", &reason));
    EXPECT_EQ(reason, "line 1 is malformed");
}

} // namespace

// The check before a port is opened looks only at what the folder holds: a release is there
// when one of its images is a file (of any hardware code), and the downloader and the plug-in
// are there at all; the releases held are named, newest first.
TEST(FirmwareCheck, ReleaseFolderBeforeThePortOpens) {
    // Every `CheckPresence` error ends with this hint.
    const std::string elsewhere =
        "name the folder that holds the release's files (--firmware-dir in batch mode, "
        "Firmware folder in the Connect dialog)";
    struct FolderCase {
        const char* what;
        std::function<void(const TempDir&)> arrange; // on an empty directory
        std::string release;
        std::string error; // "" when the check passes; '@' stands for the folder
    };
    // Each placeholder file holds its own name as content, since this check looks only at whether
    // files exist and what kind they are.
    const auto files = [](std::vector<std::string> names) {
        return [names](const TempDir& dir) {
            for (const std::string& name : names)
                dir.WriteFile(name, name);
        };
    };
    const std::vector<FolderCase> cases{
        {"all three", files({kDwl, kImage, kPlugin}), "R7.47.0", ""},
        {"another hardware code's image", files({kDwl, "R7.47.0_Q2686.dwl", kPlugin}), "R7.47.0",
         ""},
        {"one other release", files({kDwl, kImage, kPlugin}), "R7.48.0",
         "ERROR: No firmware image of release R7.48.0 (R7.48.0_Q<hardware code>.dwl) in the "
         "firmware folder @/ - the folder holds R7.47.0: choose it, or " +
             elsewhere},
        {"releases newest first",
         files({kDwl, kImage, "R7.9.1_Q2687RD.dwl", "R7.10.0_Q2686.dwl", kPlugin}), "R8",
         "ERROR: No firmware image of release R8 (R8_Q<hardware code>.dwl) in the firmware folder "
         "@/ - the folder holds R7.47.0, R7.10.0, R7.9.1: choose one of them, or " +
             elsewhere},
        {"an image that is a folder",
         [files](const TempDir& dir) {
             files({kDwl, kPlugin})(dir);
             ::mkdir(dir.File(kImage).c_str(), 0700);
         },
         "R7.47.0",
         "ERROR: No firmware image of release R7.47.0 (R7.47.0_Q<hardware code>.dwl) in the "
         "firmware folder @/ - the folder holds no firmware image (<release>_Q<code>.dwl): put "
         "the image there, or " +
             elsewhere},
        {"no downloader", files({kImage, kPlugin}), "R7.47.0",
         "ERROR: Downloader file: dwl.dwl not found! (firmware folder: @/) - put it there, or " +
             elsewhere},
        {"no plug-in", files({kDwl, kImage}), "R7.47.0",
         "ERROR: Plugin file: ads_WIPSoft_256KB.wpb.dwl not found! (firmware folder: @/) - put "
         "it there, or " +
             elsewhere},
    };
    for (const FolderCase& c : cases) {
        TempDir dir;
        c.arrange(dir);
        std::string expected = c.error;
        // Only the first '@' is replaced, and each expected message holds at most one.
        if (const auto at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, dir.Path());
        // The same message is expected with and without a trailing '/' on the folder, and in both
        // the folder appears with exactly one '/' after it.
        EXPECT_EQ(FirmwareFolder(dir.Path()).CheckPresence(c.release), expected) << c.what;
        // A final '/' on the folder changes nothing.
        EXPECT_EQ(FirmwareFolder(dir.Path() + "/").CheckPresence(c.release), expected) << c.what;
    }

    TempDir dir;
    // For a missing folder or a plain file, the message carries the system's error text and the
    // folder path with a '/' added.
    EXPECT_EQ(FirmwareFolder(dir.File("gone")).CheckPresence("R7.47.0"),
              "ERROR: Firmware folder " + dir.File("gone") +
                  "/ cannot be read (No such file or directory) - " + elsewhere);
    dir.WriteFile("plain", "a file");
    EXPECT_EQ(FirmwareFolder(dir.File("plain")).CheckPresence("R7.47.0"),
              "ERROR: Firmware folder " + dir.File("plain") +
                  "/ cannot be read (Not a directory) - " + elsewhere);
}
