// The transmit file source: the mask lookup with '/' paths, the block reader with its
// 8192-byte window and 0x1A fill, and the failures of both.

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "recordingwindow.h"
#include "support/pty.h"
#include "errors/commerrors.h"
#include "transfer/filesource.h"
#include "transfer/frame.h"
#include "transferrig.h"

namespace {

// Test fixture: one protocol data record whose notifications go to a recording window, plus a
// temporary directory holding fw/dwl.dwl, fw/[x].bin and an empty fw/sub. Tests read the reported
// errors and status back from the window, and clear `sent` when they need to see only one step's
// reports.
class FileSource : public ::testing::Test {
protected:
    FileSource() {
        apInitProtocolData(m_data, nullptr, 0);
        m_data->NotifyWindow = &m_window;
        // Making fw/sub also makes fw. The directory gives the mask cases a name that matches but
        // is not a file, and gives the read-failure test something that opens but refuses to be
        // read.
        std::filesystem::create_directories(m_dir.File("fw/sub"));
        m_dir.WriteFile("fw/dwl.dwl", "firmware");
        // The brackets in the name check that the lookup and matcher treat '[' and ']' as ordinary
        // characters.
        m_dir.WriteFile("fw/[x].bin", "bracket");
    }
    // The result of a first lookup of `mask`.
    std::pair<bool, std::string> Lookup(const std::string& mask) {
        apSetFileMask(*m_data, mask);
        // Setting FirstFile starts a fresh search instead of continuing an open one. The
        // continued-search test depends on this: it calls apNextFileMask again without resetting
        // the flag.
        m_data->FirstFile = true;
        std::string name;
        const bool found = apNextFileMask(*m_data, name);
        return {found, name};
    }
    // Holds the arguments of every pnError notification recorded since the window's `sent` list
    // was last cleared.
    std::vector<std::intptr_t> Errors() const { return m_window.Args(pnError); }

    TempDir m_dir;
    RecordingWindow m_window;
    std::unique_ptr<TProtocolData> m_data;
};

TEST_F(FileSource, MaskLookup) {
    const std::string d = m_dir.Path();
    struct Case {
        std::string Mask;
        std::string Found; // empty: nothing found
        int Error;         // 0: no error reported
    };
    // A directory matching the mask gives ecNoMatchingFiles, not ecFileNotFound. A path that runs
    // through a regular file, as in dwl.dwl/x, counts as a missing directory.
    const Case cases[] = {
        {d + "/fw/dwl.dwl", d + "/fw/dwl.dwl", 0},
        {d + "/fw/d?l.*", d + "/fw/dwl.dwl", 0},
        {d + "/fw/*.bin", d + "/fw/[x].bin", 0},
        {d + "/fw/[x].bin", d + "/fw/[x].bin", 0}, // '[' is no wildcard
        {d + "/fw/missing.dwl", "", ecFileNotFound},
        {d + "/fw/*.zip", "", ecFileNotFound},
        {d + "/fw/sub", "", ecNoMatchingFiles},
        {d + "/fw/su?", "", ecNoMatchingFiles},
        {d + "/nodir/dwl.dwl", "", ecDirNotFound},
        {d + "/nodir/*.dwl", "", ecDirNotFound},
        {d + "/fw/dwl.dwl/x", "", ecDirNotFound},
        {"", "", ecNoSearchMask},
    };
    for (const Case& c : cases) {
        // Cleared per case so each row's expected errors are compared against that row's
        // notifications only.
        m_window.sent.clear();
        const auto [found, name] = Lookup(c.Mask);
        EXPECT_EQ(found, !c.Found.empty()) << c.Mask;
        EXPECT_EQ(name, c.Found) << c.Mask;
        const std::vector<std::intptr_t> expected =
            c.Error ? std::vector<std::intptr_t>{c.Error} : std::vector<std::intptr_t>{};
        EXPECT_EQ(Errors(), expected) << c.Mask;
        // A failed lookup must leave no search open; a successful one keeps it open for the next
        // call.
        EXPECT_EQ(m_data->SearchOpen, found) << c.Mask;
    }
}

TEST_F(FileSource, BareNameIsLookedUpInTheWorkingDirectory) {
    const auto previous = std::filesystem::current_path();
    // The working directory is restored before the checks run, so later tests start from the
    // original directory. A bare mask yields a bare name with no directory part, just as
    // JoinMaskPath("*.dwl", "a.dwl") gives "a.dwl".
    std::filesystem::current_path(m_dir.File("fw"));
    const auto [found, name] = Lookup("dwl.dwl");
    const auto [wildFound, wildName] = Lookup("*.dwl");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(found);
    EXPECT_EQ(name, "dwl.dwl");
    EXPECT_TRUE(wildFound);
    EXPECT_EQ(wildName, "dwl.dwl");
}

// fw now holds dwl.dwl and two.dwl, so there are exactly two matches. Their order is not fixed,
// which is why only their difference is checked. The third call fails with an empty name and
// reports nothing.
TEST_F(FileSource, ContinuedSearchYieldsTheNextMatchThenEndsQuietly) {
    m_dir.WriteFile("fw/two.dwl", "2");
    auto [found, first] = Lookup(m_dir.Path() + "/fw/*.dwl");
    ASSERT_TRUE(found);
    std::string second, third;
    EXPECT_TRUE(apNextFileMask(*m_data, second));
    EXPECT_NE(first, second);
    EXPECT_FALSE(apNextFileMask(*m_data, third));
    EXPECT_TRUE(third.empty());
    EXPECT_TRUE(Errors().empty()) << "the end of a continued search is no error";
    EXPECT_FALSE(m_data->SearchOpen);
}

TEST(MaskRules, DirectoryPartAndMatching) {
    // JoinMaskPath keeps the mask's directory and swaps its pattern for the found name. A doubled
    // separator collapses to one, so "fw//a" with "a" gives "fw/a".
    EXPECT_EQ(JoinMaskPath("/srv/fw/*.dwl", "a.dwl"), "/srv/fw/a.dwl");
    EXPECT_EQ(JoinMaskPath("*.dwl", "a.dwl"), "a.dwl");
    EXPECT_EQ(JoinMaskPath("/x*", "xy"), "/xy") << "a mask in the root keeps its one separator";
    EXPECT_EQ(JoinMaskPath("fw//a", "a"), "fw/a");
    EXPECT_EQ(MaskDirectory("fw/a.dwl"), "fw");
    EXPECT_EQ(MaskPattern("fw/a.dwl"), "a.dwl");
    struct Case {
        const char* Pattern;
        const char* Name;
        bool Match;
    };
    // Only '*' and '?' are wildcards, and matching is case-sensitive. "*.*" needs a literal dot.
    // An empty pattern matches only the empty name, and "**" matches it too.
    const Case cases[] = {
        {"*", "anything", true},     {"*.*", "a.b", true},        {"*.*", "noext", false},
        {"?", "a", true},            {"?", "ab", false},          {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},  {"[ab]", "a", false},        {"[ab]", "[ab]", true},
        {"*.dwl", "x.DWL", false},   {"", "", true},              {"**", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskMatches(c.Pattern, c.Name), c.Match) << c.Pattern << " " << c.Name;
}

// What the reader answers for each 1024-byte request of a file of the given size.
struct ReadCase {
    const char* Name;
    std::size_t Size;
    // Each answer pairs the byte count the reader should return with whether it reports the end of
    // data.
    std::vector<std::pair<std::uint32_t, bool>> Answers; // size, end reached
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.Name; }

class BlockReader : public FileSource, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(BlockReader, AnswersAndFill) {
    const ReadCase& c = GetParam();
    const std::string content = Pattern(c.Size, 7);
    m_dir.WriteFile("file.bin", content);
    m_data->FileName = m_dir.File("file.bin");
    aapPrepareReading(*m_data);
    ASSERT_EQ(m_data->ProtocolError, 0);
    EXPECT_EQ(m_data->FileLength, static_cast<std::int32_t>(c.Size));
    EXPECT_EQ(m_data->BytesLeft, static_cast<std::int32_t>(c.Size));
    // The reader sends exactly one pnStatus report, with argument 0.
    EXPECT_EQ(m_window.Args(pnStatus), std::vector<std::intptr_t>{0}) << "one report once the size is known";

    std::string received;
    std::uint8_t block[1024];
    // Every request asks for 1024 bytes. The reader does not advance ReadOffset itself, so the
    // loop moves it as a transmitter would. All 1024 buffer bytes are kept, so the 0x1A fill after
    // the file's end is checked too.
    for (const auto& [size, end] : c.Answers) {
        std::uint32_t n = 1024;
        const bool last = aapReadProtocolBlock(*m_data, block, n);
        EXPECT_EQ(n, size) << "at " << m_data->ReadOffset;
        EXPECT_EQ(last, end) << "at " << m_data->ReadOffset;
        if (size > 0)
            received.append(reinterpret_cast<const char*>(block), 1024);
        m_data->ReadOffset += 1024; // as the transmitter does for a delivered block
    }
    ASSERT_GE(received.size(), content.size());
    EXPECT_EQ(received.substr(0, content.size()), content);
    EXPECT_EQ(received.substr(content.size()), std::string(received.size() - content.size(), '\x1A'));
    aapFinishReading(*m_data);
    EXPECT_FALSE(m_data->FileOpen);
    EXPECT_TRUE(Errors().empty());
}

// Worked cases: 3000 bytes give 1024, 1024 and then 3000 - 2048 = 952 with the end flag. 8192
// bytes give eight full blocks without the end flag, because the end is only seen when a ninth
// request at offset 8192 returns 0. A file of 8193 bytes returns 1 byte on its ninth request.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockReader,
    ::testing::Values(ReadCase{"Empty", 0, {{0, true}}},
                      ReadCase{"OneByte", 1, {{1, true}}},
                      ReadCase{"OneBlock", 1024, {{1024, true}}},
                      ReadCase{"OneBlockAndAByte", 1025, {{1024, false}, {1, true}}},
                      ReadCase{"ThreeThousand", 3000, {{1024, false}, {1024, false}, {952, true}}},
                      ReadCase{"FullWindow", 8192,
                               {{1024, false}, {1024, false}, {1024, false}, {1024, false},
                                {1024, false}, {1024, false}, {1024, false}, {1024, false}, {0, true}}},
                      ReadCase{"WindowAndAByte", 8193,
                               {{1024, false}, {1024, false}, {1024, false}, {1024, false},
                                {1024, false}, {1024, false}, {1024, false}, {1024, false}, {1, true}}}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST_F(FileSource, StepBackwardsAndShortBlocksReadTheRightBytes) {
    const std::string content = Pattern(10000, 9);
    m_dir.WriteFile("file.bin", content);
    m_data->FileName = m_dir.File("file.bin");
    aapPrepareReading(*m_data);
    std::uint8_t block[1024];
    // The offsets are chosen to reach the second 8192-byte window, step back into the first
    // window, and read a tail. At 9984 only 10000 - 9984 = 16 bytes remain, so a 128-byte request
    // returns 16.
    for (std::int32_t offset : {0, 8192, 128, 9984}) {
        m_data->ReadOffset = offset;
        std::uint32_t n = 128;
        aapReadProtocolBlock(*m_data, block, n);
        const std::size_t real = std::min<std::size_t>(128, content.size() - static_cast<std::size_t>(offset));
        EXPECT_EQ(n, real) << offset;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), real), content.substr(static_cast<std::size_t>(offset), real))
            << offset;
    }
}

TEST_F(FileSource, OpenFailures) {
    struct Case {
        std::string Name;
        int Error;
    };
    // An empty name is reported like a missing file, as ecFileNotFound.
    std::vector<Case> cases = {{"", ecFileNotFound}, {m_dir.File("fw/none.dwl"), ecFileNotFound}};
    if (::geteuid() != 0) { // root reads anything
        m_dir.WriteFile("locked.bin", "x");
        std::filesystem::permissions(m_dir.File("locked.bin"), std::filesystem::perms::none);
        // The unreadable file's failure is expected as -5. Every failure is reported exactly once
        // and leaves the file closed.
        cases.push_back({m_dir.File("locked.bin"), -5});
    }
    for (const Case& c : cases) {
        m_window.sent.clear();
        m_data->FileName = c.Name;
        aapPrepareReading(*m_data);
        EXPECT_EQ(m_data->ProtocolError, c.Error) << c.Name;
        EXPECT_EQ(Errors(), std::vector<std::intptr_t>{c.Error}) << c.Name;
        EXPECT_FALSE(m_data->FileOpen);
    }
}

TEST_F(FileSource, ReadFailureIsReportedAsTheEndOfData) {
    // A directory opens for reading on Linux but refuses read().
    m_dir.WriteFile("fw/sub/entry", "x");
    m_data->FileName = m_dir.File("fw/sub");
    aapPrepareReading(*m_data);
    ASSERT_EQ(m_data->ProtocolError, 0);
    // The test is skipped when the directory reports size 0, because the reader would then have no
    // bytes to request.
    if (m_data->FileLength == 0)
        GTEST_SKIP() << "this file system gives directories no size";
    std::uint8_t block[1024];
    std::uint32_t n = 1024;
    // A failed read ends the data: the reader returns true with 0 bytes and reports the EISDIR
    // system error once.
    EXPECT_TRUE(aapReadProtocolBlock(*m_data, block, n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(m_data->ProtocolError, SystemErrorCode(EISDIR));
    EXPECT_EQ(Errors(), std::vector<std::intptr_t>{SystemErrorCode(EISDIR)});
}

TEST_F(FileSource, FileTooLargeForThe32BitFiguresIsRefused) {
    const auto makeSparse = [&](const std::string& name, std::int64_t size) {
        m_dir.WriteFile(name, "");
        std::filesystem::resize_file(m_dir.File(name), static_cast<std::uintmax_t>(size));
        return m_dir.File(name);
    };
    // One byte over MaxTransferFileLength is refused with EFBIG. The file is sparse, so it uses no
    // disk space.
    m_data->FileName = makeSparse("huge.bin", MaxTransferFileLength + 1);
    aapPrepareReading(*m_data);
    EXPECT_EQ(m_data->ProtocolError, SystemErrorCode(EFBIG));
    EXPECT_EQ(ErrorMsg(m_data->ProtocolError), "File too large");
    EXPECT_FALSE(m_data->FileOpen);

    m_window.sent.clear();
    m_data->FileName = makeSparse("largest.bin", MaxTransferFileLength);
    aapPrepareReading(*m_data);
    EXPECT_EQ(m_data->ProtocolError, 0);
    EXPECT_EQ(m_data->FileLength, MaxTransferFileLength);
    // At the largest accepted size, reading from FileLength - 1 still yields one byte with the end
    // flag. The check that block[1023] is 0x1A shows the fill runs to the full 1024 bytes.
    m_data->ReadOffset = m_data->FileLength - 1;
    std::uint8_t block[1024];
    std::uint32_t n = 1024;
    EXPECT_TRUE(aapReadProtocolBlock(*m_data, block, n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(block[1023], 0x1A);
    aapFinishReading(*m_data);
}

} // namespace
