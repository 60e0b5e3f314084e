// A firmware release is a name: nothing that leads out of the firmware folder.

#include "profile/release.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/pty.h"

namespace {

TEST(IsValidRelease, NamesPassPathsAndControlBytesDoNot) {
    struct Case {
        std::string Release;
        bool Valid;
    };
    const Case cases[] = {
        {"R7.47.0", true},
        {"R7.48.1-beta", true},
        {"R\xE9", true}, // bytes above 0x7F are a name's business
        {"", true},
        {".", true},
        {"../x", false},
        {"..", false},
        {"R7..0", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"a\\b", false},
        {"..\\x", false},
        {"R7\t1", false},
        {"R7\n", false},
        {std::string("R7\0x", 4), false},
        {"R7\x1F", false},
        {"R7\x7F", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidRelease(c.Release), c.Valid) << "\"" << c.Release << "\"";
}

TEST(CompareReleases, NumbersCompareAsNumbers) {
    EXPECT_GT(CompareReleases("R7.10.0", "R7.9.1"), 0);
    EXPECT_GT(CompareReleases("R7.47.0", "R7.46.0"), 0);
    EXPECT_LT(CompareReleases("R7.47", "R7.47.0"), 0);
    EXPECT_EQ(CompareReleases("R7.047.0", "R7.47.0"), 0);
    EXPECT_LT(CompareReleases("R7.47.0", "S7.47.0"), 0);
}

// The dialog's list and batch mode's only release come from the images in the folder.
TEST(ReleasesInFolder, ImagesOnlyNewestFirstEachOnce) {
    TempDir dir;
    for (const char* name :
         {"R7.9.1_Q2687RD.dwl", "R7.47.0_Q2687RD.dwl", "R7.47.0_Q2687G.dwl", "R7.10.0_Q2687RD.dwl",
          "dwl.dwl", "ads_WIPSoft_256KB.wpb.dwl", "SHA256SUMS", "R8.0.0_Q2687RD.dwl.txt",
          "_Q2687RD.dwl", "R9.0.0_Q.dwl", "R9.1.0_Qa-b.dwl", "R9.2.0_Q2687RD.DWL"})
        dir.WriteFile(name, "image");
    std::filesystem::create_directory(dir.File("R9.9.9_Q2687RD.dwl")); // a folder is no image
    EXPECT_EQ(ReleasesInFolder(dir.Path()),
              (std::vector<std::string>{"R7.47.0", "R7.10.0", "R7.9.1"}));
    EXPECT_TRUE(ReleasesInFolder(dir.File("missing")).empty());
}

} // namespace
