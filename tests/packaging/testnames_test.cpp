// What ./test.sh shows while it runs: ctest's line for each test that ends, padded with dots
// to the longest test name. One name of hundreds of characters (a parameter's value printed
// into it) makes every line that long, and a run that is going well looks like a hang.

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>

namespace {

// ctest's list of this build's tests ("  Test  #12: Suite.Case").
std::string ListedTests() {
    const std::string command =
        std::string(NVX_CTEST) + " -N --test-dir " + NVX_BUILD_DIR + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

TEST(TestRun, EveryTestNameFitsItsLine) {
    // With the result, the time and the counters around it, a name of this length keeps
    // ctest's line within about 150 columns.
    constexpr std::size_t kLongestName = 100;
    const std::string listed = ListedTests();
    const std::regex line(R"(Test +#[0-9]+: ([^\n]*))");
    std::size_t names = 0;
    for (auto it = std::sregex_iterator(listed.begin(), listed.end(), line);
         it != std::sregex_iterator(); ++it) {
        ++names;
        const std::string name = (*it)[1];
        EXPECT_LE(name.size(), kLongestName) << name;
    }
    // This very test is among them: the list was read.
    EXPECT_NE(listed.find("TestRun.EveryTestNameFitsItsLine"), std::string::npos) << listed;
    EXPECT_GT(names, 1u);
}

} // namespace
