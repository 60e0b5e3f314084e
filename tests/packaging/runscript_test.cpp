// ./run.sh's own command line, the first thing a newcomer types: a mistyped mode is told as
// the program tells a usage error, before anything is installed or built.

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

struct ScriptRun {
    int code = -1;
    std::string out; // standard output and standard error together
};

ScriptRun RunScript(const std::string& arguments) {
    const std::string script = std::string(NVX_SOURCE_DIR) + "/run.sh";
    ScriptRun run;
    FILE* pipe = ::popen((script + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(RunScript, AWrongModeSaysWhatWasWrong) {
    struct Case {
        const char* arguments;
        const char* says; // the first line, after the script's name
    };
    for (const Case c : {Case{"demoo", ": unknown mode \"demoo\": demo, device or nothing\n"},
                         Case{"--demo", ": unknown mode \"--demo\": demo, device or nothing\n"},
                         Case{"demo device", ": one mode only, not \"demo device\"\n"}}) {
        const ScriptRun run = RunScript(c.arguments);
        EXPECT_EQ(run.code, 2) << c.arguments;
        const std::size_t first = run.out.find('\n');
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_LT(run.out.find(c.says), first + 1) << run.out;
        EXPECT_NE(run.out.find("\nUsage: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("--help' for more information.\n"), std::string::npos) << run.out;
        // Three lines: nothing was installed or built.
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;
    }
    const ScriptRun help = RunScript("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
}

} // namespace
