// A firmware release is a name: nothing that leads out of the program's folder.

#include "profile/release.h"

#include <gtest/gtest.h>
#include <string>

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

} // namespace
