// The session's trace file: how bytes are shown, one line per call, and how many are kept.

#include "session/sessiontrace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "support/pty.h"

namespace {

namespace fs = std::filesystem;

// A trace of an earlier session, named as the program names them.
std::string OldTrace(std::size_t i) {
    return "traces/20240101-080000-000-ttyUSB" + std::to_string(i) + ".txt";
}

// The plain files named as traces are.
std::size_t TracesIn(const std::string& folder) {
    std::size_t traces = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        traces += SessionTrace::IsTraceName(entry.path().filename().string()) &&
                  !entry.is_symlink() && entry.is_regular_file();
    return traces;
}

TEST(SessionTrace, ShowsBytesAsTextWithEscapes) {
    struct Case {
        std::string bytes;
        const char* shown;
    };
    const Case cases[] = {
        {"ATE1;I3\r", "ATE1;I3\\r"},
        {"\r\nOK\r\n", "\\r\\nOK\\r\\n"},
        {std::string("\x01\x50\x04", 3), "\\x01P\\x04"},
        {std::string("\0\xff\x1a", 3), "\\x00\\xFF\\x1A"},
        {"a\\b\tc", "a\\\\b\\tc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionTrace::Shown(c.bytes), c.shown);
    EXPECT_EQ(SessionTrace::Shown(std::string(600, 'x'), 512), std::string(512, 'x') + "...");
}

TEST(SessionTrace, OneLineEachNamedByItsPortAndKeptWithinItsCount) {
    TempDir dir;
    const std::string folder = SessionTrace::FolderFor(dir.File("nvx310-upgrader-history.jsonl"));
    EXPECT_EQ(folder, dir.File("traces"));
    auto trace = SessionTrace::Create(folder, "/dev/serial/by-path/pci-0:1.3 x");
    ASSERT_TRUE(trace);
    EXPECT_EQ(fs::path(trace->Path()).parent_path(), fs::path(folder));
    const std::string name = fs::path(trace->Path()).filename().string();
    EXPECT_EQ(name.substr(name.size() - 16), "-pci-0_1.3_x.txt") << name;

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&trace, t] {
            for (int i = 0; i < 50; ++i)
                trace->Line("writer " + std::to_string(t) + " line\ntwo");
        });
    for (std::thread& writer : writers)
        writer.join();
    const std::string text = dir.ReadFile("traces/" + name);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 200u);
    EXPECT_NE(text.find(" writer 2 line two\n"), std::string::npos);

    // The newest are kept: by count, and by size; only traces count and go.
    for (int i = 0; i < 5; ++i)
        dir.WriteFile(OldTrace(static_cast<std::size_t>(i)), std::string(1000, 'x'));
    dir.WriteFile("traces/notes.md", "not a trace");
    dir.WriteFile("traces/readme.txt", "the technician's own");
    dir.WriteFile("traces/20240101-080000-000-ttyUSB0.txt.orig", "a copy");
    fs::create_directory(dir.File("traces/20240101-070000-000-folder.txt"));
    dir.WriteFile("elsewhere.txt", std::string(5000, 'y'));
    fs::create_symlink(dir.File("elsewhere.txt"), dir.File("traces/20230101-080000-000-link.txt"));
    SessionTrace::Prune(folder, 3);
    EXPECT_EQ(TracesIn(folder), 3u);
    EXPECT_TRUE(fs::exists(dir.File("traces/notes.md")));
    EXPECT_TRUE(fs::exists(dir.File("traces/readme.txt")));
    EXPECT_TRUE(fs::exists(dir.File("traces/20240101-080000-000-ttyUSB0.txt.orig")));
    EXPECT_TRUE(fs::is_directory(dir.File("traces/20240101-070000-000-folder.txt")));
    EXPECT_TRUE(fs::is_symlink(dir.File("traces/20230101-080000-000-link.txt")));
    SessionTrace::Prune(folder, 100, 1500);
    EXPECT_EQ(TracesIn(folder), 1u);
    EXPECT_TRUE(fs::exists(dir.File("traces/readme.txt")));
    EXPECT_EQ(dir.ReadFile("elsewhere.txt"), std::string(5000, 'y'));
}

TEST(SessionTrace, TellsItsOwnNamesFromOthers) {
    struct Case {
        const char* name;
        bool trace;
    };
    const Case cases[] = {
        {"20261217-081502-123-ttyUSB0.txt", true},
        {"20261217-081502-123-pci-0_1.3_x-2.txt", true},
        {"20261217-081502-123-port.hidden.txt", true},
        {"readme.txt", false},
        {"old-1.txt", false},
        {"20261217-081502-123-.txt", false},
        {"20261217-081502-ttyUSB0.txt", false},
        {"20261217-081502-123-ttyUSB0.txt.bak", false},
        {"20261217-081502-123-tty USB0.txt", false},
        {"x20261217-081502-123-ttyUSB0.txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionTrace::IsTraceName(c.name), c.trace) << c.name;
    const std::string longName = "20261217-081502-123-" + std::string(200, 'x') + ".txt";
    EXPECT_FALSE(SessionTrace::IsTraceName(longName));
    // Whatever port a trace is made for, its name is one of ours.
    TempDir dir;
    for (const char* port : {"/dev/ttyUSB0", "rfc2217://bench3:7001", "..", "a\nb\x1b[2J",
                             "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0"}) {
        auto trace = SessionTrace::Create(dir.File("traces"), port);
        ASSERT_TRUE(trace) << port;
        EXPECT_TRUE(SessionTrace::IsTraceName(fs::path(trace->Path()).filename().string()))
            << trace->Path();
    }
    auto longPort = SessionTrace::Create(dir.File("traces"), std::string(300, 'p'));
    ASSERT_TRUE(longPort);
    EXPECT_TRUE(SessionTrace::IsTraceName(fs::path(longPort->Path()).filename().string()));
}

// Every text a line carries may come from outside: no byte of it starts another line, moves
// the cursor or talks to the terminal that shows the trace.
TEST(SessionTrace, ALineEscapesEveryControlByte) {
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"session on COM7", "session on COM7"},
        {"two\nlines", "two lines"},
        {"back\rover", "back\\rover"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"del\x7f", "del\\x7F"},
        {"Platz \xc3\xbc 3 \xe2\x86\x92 \xf0\x9f\x94\x8c", "Platz \xc3\xbc 3 \xe2\x86\x92 \xf0\x9f\x94\x8c"},
        {"c1 \xc2\x9b" "2J", "c1 \\xC2\\x9B" "2J"},
        {"lone \x9b and \xff", "lone \\x9B and \\xFF"},
        {"cut \xe2\x86", "cut \\xE2\\x86"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"sent AT\\r got OK", "sent AT\\r got OK"}, // already shown: left as it is
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionTrace::OneLine(c.text), c.line) << SessionTrace::Shown(c.text);

    TempDir dir;
    auto trace = SessionTrace::Create(dir.File("traces"), "ttyUSB0");
    ASSERT_TRUE(trace);
    trace->Line("slot Bay\r\n1 \x1b[31mred");
    trace->Line("error: port\x07gone");
    const std::string text = dir.ReadFile("traces/" + fs::path(trace->Path()).filename().string());
    const auto first = text.find(' ');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.substr(first, text.find('\n') - first), " slot Bay\\r 1 \\x1B[31mred");
    EXPECT_NE(text.find(" error: port\\x07gone\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    for (const char c : text)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

// A new trace makes room for itself in the background: the oldest beyond the count go, the
// new one stays.
TEST(SessionTrace, ANewOneLeavesTheNewestKept) {
    TempDir dir;
    const std::string folder = dir.File("traces");
    fs::create_directory(folder);
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (std::size_t i = 0; i < SessionTrace::kKeepTraces; ++i) {
        const std::string name = OldTrace(i);
        dir.WriteFile(name, "x\n");
        fs::last_write_time(dir.File(name), longAgo);
    }
    auto trace = SessionTrace::Create(folder, "ttyUSB0");
    ASSERT_TRUE(trace);
    const auto count = [&] {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count() > SessionTrace::kKeepTraces && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count(), SessionTrace::kKeepTraces);
    EXPECT_TRUE(fs::exists(trace->Path()));
}

// A trace another start holds the moment it is made is never written unlocked: the session is
// told why, and no file is left for a later start to take for a session cut off.
TEST(SessionTrace, OneThatCannotBeLockedIsNotWrittenAtAll) {
    TempDir dir;
    const std::string folder = dir.File("traces");
    std::string error;
    const auto trace =
        SessionTrace::Create(folder, "ttyUSB0", &error, [](int) { return EWOULDBLOCK; });
    EXPECT_FALSE(trace);
    EXPECT_NE(error.find("Trace not written: " + folder + "/"), std::string::npos) << error;
    EXPECT_NE(error.find("cannot lock it"), std::string::npos) << error;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 0);
}

// Only Mark writes the lines that say how the record went; the same words given to Line (a
// program's output, the modem's) are written so that they read as words.
TEST(SessionTrace, ItsMarksAreItsOwnLines) {
    TempDir dir;
    auto trace = SessionTrace::Create(dir.File("traces"), "ttyUSB0");
    ASSERT_TRUE(trace);
    for (const std::string_view mark :
         {SessionTrace::kRecordWritten, SessionTrace::kRecordNotWritten}) {
        trace->Line(mark);
        trace->Line(std::string(mark) + "\n");
        trace->Mark(mark);
    }
    std::ifstream in(trace->Path());
    std::vector<bool> marks;
    for (std::string line; std::getline(in, line);)
        marks.push_back(SessionTrace::IsMark(SessionTrace::TextOf(line)));
    EXPECT_EQ(marks, (std::vector<bool>{false, false, true, false, false, true}));
}

} // namespace
