// What batch mode prints: text from the device reaches the terminal only as escapes.

#include "batch/reporter.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// What a reporter wrote to a temporary stream.
std::string Written(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

TEST(BatchReporter, TextOutputShowsTheDevicesControlBytesEscaped) {
    struct Case {
        std::string Device;
        std::string Shown;
    };
    const Case cases[] = {
        {"R7.47.0", "R7.47.0"},
        {"\x1B]0;owned\x07\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
        {"a\rb\nc\td", "a\\x0Db\\x0Ac\\x09d"},
        {"del\x7F", "del\\x7F"},
        {"csi\xC2\x9B"
         "31m",
         "csi\\xC2\\x9B31m"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"}, // UTF-8 text and other bytes stay as they are
    };
    for (const Case& c : cases) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        {
            BatchReporter reporter(false, out, err);
            reporter.State("COM7", "Modem reports " + c.Device);
            DeviceResult result;
            result.versionBefore = c.Device;
            result.error = c.Device;
            reporter.Summary("COM7", result);
            reporter.Diagnostic("COM7: " + c.Device);
        }
        EXPECT_EQ(Written(out), "COM7: Modem reports " + c.Shown + "\nCOM7: result: failed (" +
                                    c.Shown + " -> ?) - " + c.Shown + "\n")
            << c.Shown;
        EXPECT_EQ(Written(err), "COM7: " + c.Shown + "\n") << c.Shown;
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(BatchReporter, JsonOutputEscapesThroughJson) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
        BatchReporter reporter(true, out, err);
        reporter.State("COM7", "R7\x1B[2J");
    }
    EXPECT_EQ(Written(out), "{\"event\":\"state\",\"port\":\"COM7\",\"text\":\"R7\\u001b[2J\"}\n");
    std::fclose(out);
    std::fclose(err);
}

} // namespace
