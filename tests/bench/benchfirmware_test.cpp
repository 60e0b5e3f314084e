// The bench's check of its firmware folder, once for the whole bench.

#include "bench/benchfirmware.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>

#include "hash/sha256.h"
#include "support/pty.h"

TEST(BenchFirmware, ChecksEveryImageOfTheReleaseOnce) {
    // Each case builds a firmware folder and names a fragment that the check's error must contain.
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> arrange;
        std::string expected; // "" for fine, else a part of the error
    };
    const auto files = [](const TempDir& dir) {
        dir.WriteFile("dwl.dwl", "downloader");
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", "plug-in");
        dir.WriteFile("R7.47.0_Q2687RD.dwl", "image for RD");
        dir.WriteFile("R7.47.0_Q2687H.dwl", "image for H");
        dir.WriteFile("R7.46.0_Q2687RD.dwl", "the old release");
    };
    // Lists four files but not the old release; for `wrongFor`, "changed" is added to the bytes
    // before hashing, so that file's listed sum differs from its contents.
    const auto sums = [files](std::string wrongFor) {
        return [files, wrongFor](const TempDir& dir) {
            files(dir);
            std::string list;
            for (const char* name : {"dwl.dwl", "ads_WIPSoft_256KB.wpb.dwl", "R7.47.0_Q2687RD.dwl",
                                     "R7.47.0_Q2687H.dwl"}) {
                std::ifstream in(dir.File(name), std::ios::binary);
                std::string bytes{std::istreambuf_iterator<char>(in), {}};
                if (std::string(name) == wrongFor)
                    bytes += "changed";
                list += Sha256::HexOf(bytes) + "  " + name + "\n";
            }
            dir.WriteFile("SHA256SUMS", list);
        };
    };
    // "all there" has no SHA256SUMS at all, and the check still passes without one.
    const std::vector<Case> cases{
        {"all there", files, ""},
        {"all listed and matching", sums(""), ""},
        {"the second image does not match", sums("R7.47.0_Q2687H.dwl"), "R7.47.0_Q2687H.dwl"},
        {"no image of the release",
         [](const TempDir& dir) {
             // Only an image of R7.46.0 is present, so no image matches the requested release.
             dir.WriteFile("dwl.dwl", "downloader");
             dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", "plug-in");
             dir.WriteFile("R7.46.0_Q2687RD.dwl", "the old release");
         },
         "No firmware image for release R7.47.0"},
        {"no plug-in",
         [](const TempDir& dir) {
             // The downloader and an image are present, but no plug-in.
             dir.WriteFile("dwl.dwl", "downloader");
             dir.WriteFile("R7.47.0_Q2687RD.dwl", "image");
         },
         "ads_WIPSoft_256KB.wpb.dwl not found (firmware folder: "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.arrange(dir);
        const std::string error = CheckBenchFirmware(dir.Path(), "R7.47.0", 1 << 20);
        // An empty result means the folder passed; otherwise the error is matched only by the
        // fragment it contains.
        if (c.expected.empty())
            EXPECT_EQ(error, "") << c.name;
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    }
}
