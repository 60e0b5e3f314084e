// One list of options: what `--help` prints, the manual page and the README's synopsis name
// the same options, the same variables of the program run after each device and the same
// kinds of port, so none of them can fall behind the others.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the built program prints for `arguments` on standard output.
std::string ProgramOutput(const std::string& arguments, int* exitCode) {
    const std::string command = std::string(NVX_BUILD_DIR) + "/nvx310-upgrader " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

// Every word that is an option: "--port", "-h"; one that starts a word (after a blank, a
// bracket, a bar or a quote), never the hyphen inside a word.
std::set<std::string> Options(const std::string& text) {
    static const std::regex option(R"re((?:^|[\s\[|(`"])(--?[a-z][a-z0-9-]*))re");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

// Words of a pattern: NVX_OUTCOME, ..., or rfc2217://, socket://.
std::set<std::string> Words(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[0]);
    return found;
}

// The manual page as text: roff's escaped hyphens as hyphens, its quotes as quotes.
std::string ManText(std::string roff) {
    roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");
    roff = std::regex_replace(roff, std::regex(R"(\\\(dq)"), "\"");
    return roff;
}

// The part of `text` from the line starting with `from` up to the next line starting with
// `to` (or the end).
std::string Section(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t start = text.find("\n" + from);
    if (start == std::string::npos)
        return {};
    const std::size_t end = text.find("\n" + to, start + 1 + from.size());
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Listed(const std::set<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += " " + word;
    return text;
}

class OptionsEverywhere : public ::testing::Test {
protected:
    void SetUp() override {
        int code = -1;
        help = ProgramOutput("--help", &code);
        ASSERT_EQ(code, 0);
        usage = help.substr(0, help.find("\n\n"));
        man = ManText(ReadAll(std::string(NVX_SOURCE_DIR) + "/packaging/nvx310-upgrader.1"));
        readme = ReadAll(std::string(NVX_SOURCE_DIR) + "/README.md");
        // The README's synopsis: the first block of its "Command line" section.
        const std::string section = Section(readme, "## Command line", "## ");
        const std::size_t open = section.find("```\n");
        const std::size_t close = section.find("\n```", open + 4);
        ASSERT_NE(open, std::string::npos) << "the README has no synopsis";
        synopsis = section.substr(open + 4, close - open - 4);
    }

    std::string help, usage, man, readme, synopsis;
};

TEST_F(OptionsEverywhere, HelpManualPageAndReadmeNameTheSameOptions) {
    const std::set<std::string> helped = Options(help);
    ASSERT_GT(helped.size(), 15u) << Listed(helped);
    // The usage lines at the top of --help name every option the help explains.
    EXPECT_EQ(Options(usage), helped) << "usage:" << Listed(Options(usage));

    const std::set<std::string> manSynopsis = Options(Section(man, ".SH SYNOPSIS", ".SH "));
    const std::set<std::string> manOptions = Options(Section(man, ".SH OPTIONS", ".SH "));
    EXPECT_EQ(manSynopsis, helped) << "manual page's synopsis:" << Listed(manSynopsis);
    EXPECT_EQ(manOptions, helped) << "manual page's options:" << Listed(manOptions);

    EXPECT_EQ(Options(synopsis), helped) << "README's synopsis:" << Listed(Options(synopsis));
    // The synopsis is the help's usage word for word, only indented otherwise.
    const auto words = [](const std::string& text) {
        return std::regex_replace(std::regex_replace(text, std::regex(R"(\n +)"), "\n"),
                                  std::regex(R"( +)"), " ");
    };
    EXPECT_EQ(words(synopsis), words(usage.substr(usage.find(' ') + 1)));
}

TEST_F(OptionsEverywhere, TheEndProgramsVariablesAndThePortKindsAgree) {
    const std::regex variable(R"(NVX_[A-Z0-9_]+[A-Z0-9])");
    const std::set<std::string> helped = Words(help, variable);
    EXPECT_EQ(helped, (std::set<std::string>{"NVX_EVENT", "NVX_IMAGE_SHA256", "NVX_MODEM_SERIAL",
                                             "NVX_OUTCOME", "NVX_PORT", "NVX_RELEASE",
                                             "NVX_SIGNER", "NVX_SLOT", "NVX_TRACE"}))
        << Listed(helped);
    // The manual page names the journal's fields besides: it holds every variable at least.
    const std::set<std::string> manned = Words(Section(man, ".SH OPTIONS", ".SH "), variable);
    EXPECT_TRUE(std::includes(manned.begin(), manned.end(), helped.begin(), helped.end()))
        << Listed(manned);
    EXPECT_EQ(Words(Section(readme, "## A program run after each device", "## "), variable),
              helped);

    const std::regex scheme(R"([a-z0-9]+://)");
    const std::set<std::string> kinds = Words(help, scheme);
    EXPECT_EQ(kinds, (std::set<std::string>{"rfc2217://", "socket://"})) << Listed(kinds);
    EXPECT_EQ(Words(Section(man, ".SH OPTIONS", ".SH "), scheme), kinds);
}

// --help reads in an 80-column terminal and says what an upgrade needs: the three firmware
// files and where they are looked up (the folder's own line is as long as its path).
TEST_F(OptionsEverywhere, HelpFitsEightyColumnsAndNamesTheFirmwareFiles) {
    const std::string intro = "--firmware-dir names another:\n  ";
    const std::size_t folderAt = help.find(intro);
    ASSERT_NE(folderAt, std::string::npos) << help;
    const std::size_t folderStart = folderAt + intro.size();
    const std::string folder = help.substr(folderStart, help.find('\n', folderStart) - folderStart);
    EXPECT_EQ(folder.front(), '/') << folder;
    EXPECT_EQ(folder.back(), '/') << folder;

    std::size_t start = 0;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        if (start != folderStart - 2) {
            EXPECT_LE(line.size(), 80u) << line;
        }
        start = end == std::string::npos ? help.size() : end + 1;
    }
    for (const char* file :
         {"dwl.dwl", "ads_WIPSoft_256KB.wpb.dwl", "<release>_Q<hardware code>.dwl", "SHA256SUMS"})
        EXPECT_NE(help.find(file), std::string::npos) << file;
}

// The manual page as man shows it at 80 columns: an option is never cut by a hyphen that
// groff inserts ("--set‐tings-file"), so one copied from the page works.
TEST_F(OptionsEverywhere, TheManualPageCutsNoWord) {
    const std::string command = "groff -man -Tutf8 -rLL=80n -P-cbou " +
                                std::string(NVX_SOURCE_DIR) + "/packaging/nvx310-upgrader.1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string shown;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        shown.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << "groff (groff-base) renders the manual page";
    // Every option of --help stands whole in what is shown.
    const std::set<std::string> shownOptions = Options(shown);
    for (const std::string& option : Options(help))
        EXPECT_TRUE(shownOptions.count(option)) << option;
    // groff's own hyphen (U+2010) ends no line.
    EXPECT_EQ(shown.find("\u2010\n"), std::string::npos)
        << shown.substr(shown.rfind('\n', shown.find("\u2010\n")) + 1, 80);
}

} // namespace
