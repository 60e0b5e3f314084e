// The session's trace file: how bytes are shown, one line per call, and how many are kept.

#include "session/sessiontrace.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "support/pty.h"

namespace {

namespace fs = std::filesystem;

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

    // The newest are kept: by count, and by size.
    for (int i = 0; i < 5; ++i)
        dir.WriteFile("traces/old-" + std::to_string(i) + ".txt", std::string(1000, 'x'));
    dir.WriteFile("traces/notes.md", "not a trace");
    SessionTrace::Prune(folder, 3);
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        left += entry.path().extension() == ".txt";
    EXPECT_EQ(left, 3u);
    EXPECT_TRUE(fs::exists(dir.File("traces/notes.md")));
    SessionTrace::Prune(folder, 100, 1500);
    left = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        left += entry.path().extension() == ".txt";
    EXPECT_EQ(left, 1u);
}

// A new trace makes room for itself in the background: the oldest beyond the count go, the
// new one stays.
TEST(SessionTrace, ANewOneLeavesTheNewestKept) {
    TempDir dir;
    const std::string folder = dir.File("traces");
    fs::create_directory(folder);
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (std::size_t i = 0; i < SessionTrace::kKeepTraces; ++i) {
        const std::string name = "traces/old-" + std::to_string(i) + ".txt";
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

} // namespace
