// The receiver gets exactly the file that was checked: a file that changes while it is
// being sent, or is not the one that was checked, ends the transfer with the cancel
// sequence and never with an EOT; a clean transfer records the SHA-256 of what it read.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "errors/commerrors.h"
#include "hash/sha256.h"
#include "receiverscript.h"
#include "transfer/xmodem.h"
#include "transferrig.h"

namespace {

class Content : public ::testing::Test {
protected:
    // Sends `path` and plays `script` until the transfer ends.
    ReceiverLog Run(const std::string& path, const ReceiverScript& script = {}) {
        ReceiverLog log;
        m_rig.finishes.clear();
        m_rig.errors.clear();
        m_rig.protocol.SetFileMask(path);
        EXPECT_TRUE(m_rig.protocol.StartTransmit());
        ReceiverThread thread([&] { log = PlayReceiver(m_rig.pty, script); });
        EXPECT_TRUE(m_rig.WaitFinish()) << "no finish";
        thread.Join();
        return log;
    }
    void SetUp() override { m_rig.port.Open(); }

    TransferRig m_rig;
};

enum class Change { None, Shorten, Grow };

struct ChangeCase {
    const char* Name;
    std::size_t Size;
    Change What = Change::None;
    int BeforeReplyTo = 0;   // the change happens before the answer to this block (0-based)
    std::int64_t Amount = 0; // the new size (Shorten), the bytes added (Grow)
    std::int64_t ExpectedSize = -1;
    bool ExpectOtherHash = false;
    int Code = 0;
    int Blocks = 0; // blocks the receiver sees before the cancel
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.Name; }

class ChangedFiles : public Content, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedFiles, EndWithTheCancelSequenceAndNeverAnEot) {
    const ChangeCase& c = GetParam();
    const std::string bytes = Pattern(c.Size, 5);
    const std::string path = m_rig.AddFile("fw.dwl", bytes);
    m_rig.protocol.SetExpectedContent(c.ExpectedSize,
                                      c.ExpectOtherHash ? Sha256::HexOf(Pattern(c.Size, 6)) : std::string());
    ReceiverScript script;
    script.BlockReply = [&](const Frame&, int index) -> std::optional<std::uint8_t> {
        if (index == c.BeforeReplyTo && c.What == Change::Shorten)
            std::filesystem::resize_file(path, static_cast<std::uintmax_t>(c.Amount));
        if (index == c.BeforeReplyTo && c.What == Change::Grow)
            std::ofstream(path, std::ios::binary | std::ios::app) << Pattern(static_cast<std::size_t>(c.Amount), 7);
        return cAck;
    };
    const ReceiverLog log = Run(path, script);

    EXPECT_EQ(m_rig.FinishCode(), c.Code);
    EXPECT_EQ(m_rig.errors, std::vector<int>{c.Code});
    EXPECT_EQ(log.Eots, 0) << "a wrong file never gets its EOT";
    EXPECT_EQ(log.Count(cStx), c.Blocks);
    ASSERT_FALSE(log.Frames.empty());
    EXPECT_EQ(log.Frames.back().Start, cCan);
    EXPECT_EQ(log.Cancel, "\x18\x18\x08\x08\x08");
    EXPECT_EQ(m_rig.protocol.SentSha256(), "");
    EXPECT_EQ(m_rig.logs.back(), lfTransmitFail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedFiles,
    ::testing::Values(
        // Cut to 20,000 bytes while block 2 waits for its answer: the read window that
        // should hold bytes 16384 to 24575 comes back short.
        ChangeCase{"Shortened", 40000, Change::Shorten, 1, 20000, -1, false, ecFileChanged, 16},
        // Grown before the second read window: it brings more than the file had at open.
        ChangeCase{"Grown", 10000, Change::Grow, 0, 5000, -1, false, ecFileChanged, 8},
        // Grown after everything was read: found before the last block goes out.
        ChangeCase{"GrownAfterItsLastRead", 3000, Change::Grow, 0, 10, -1, false, ecFileChanged, 2},
        ChangeCase{"OtherSizeThanChecked", 3000, Change::None, 0, 0, 2999, false, ecFileNotAsChecked, 0},
        ChangeCase{"OtherBytesThanChecked", 3000, Change::None, 0, 0, 3000, true, ecFileNotAsChecked, 2}),
    [](const auto& p) { return std::string(p.param.Name); });

// The modem asked for the checked file, which is gone or cannot be opened when its transfer
// starts: the receiver hears the cancel sequence rather than waiting for its time-out.
enum class Gone { Deleted, ReplacedByADirectory, TooLargeToOpen };

struct GoneCase {
    const char* Name;
    Gone What;
    int Code;
};
void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.Name;
}

class GoneFiles : public Content, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(GoneFiles, EndWithTheCancelSequence) {
    const GoneCase& c = GetParam();
    const std::string bytes = Pattern(3000, 5);
    const std::string path = m_rig.AddFile("fw.dwl", bytes);
    m_rig.protocol.SetExpectedContent(3000, Sha256::HexOf(bytes));
    switch (c.What) {
    case Gone::Deleted:
        std::filesystem::remove(path);
        break;
    case Gone::ReplacedByADirectory:
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
        break;
    case Gone::TooLargeToOpen:
        std::filesystem::resize_file(path, std::uintmax_t{3} << 30); // sparse: no disk used
        break;
    }
    const ReceiverLog log = Run(path);

    EXPECT_EQ(m_rig.FinishCode(), c.Code);
    EXPECT_EQ(log.Eots, 0);
    EXPECT_EQ(log.Count(cStx), 0);
    ASSERT_FALSE(log.Frames.empty()) << "the receiver heard nothing";
    EXPECT_EQ(log.Frames.back().Start, cCan);
    EXPECT_EQ(log.Cancel, "\x18\x18\x08\x08\x08");
}

INSTANTIATE_TEST_SUITE_P(Cases, GoneFiles,
                         ::testing::Values(GoneCase{"Deleted", Gone::Deleted, ecFileNotFound},
                                           GoneCase{"ReplacedByADirectory",
                                                    Gone::ReplacedByADirectory, ecNoMatchingFiles},
                                           GoneCase{"TooLargeToOpen", Gone::TooLargeToOpen,
                                                    SystemErrorCode(EFBIG)}),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(ContentTexts, TheNewCodesSayWhatHappened) {
    EXPECT_EQ(ErrorMsg(ecFileChanged), "File changed while it was being sent");
    EXPECT_EQ(ErrorMsg(ecFileNotAsChecked), "File differs from the one that was checked");
}

class CleanFiles : public Content, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CleanFiles, RecordTheHashOfTheBytesAsSent) {
    const std::size_t size = GetParam();
    const std::string bytes = Pattern(size, 8);
    const std::string path = m_rig.AddFile("fw.dwl", bytes);
    std::string upper = Sha256::HexOf(bytes);
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    m_rig.protocol.SetExpectedContent(static_cast<std::int64_t>(size), upper);
    const ReceiverLog log = Run(path);
    EXPECT_EQ(m_rig.FinishCode(), 0);
    EXPECT_EQ(m_rig.protocol.SentSha256(), Sha256::HexOf(bytes)) << "the file's sha256sum";
    EXPECT_EQ(m_rig.protocol.SentBytes(), static_cast<std::int64_t>(size));
    EXPECT_EQ(log.Accepted.substr(0, size), bytes);

    // What was expected held for that transfer only: another file goes through unchecked.
    const std::string other = Pattern(1500, 9);
    Run(m_rig.AddFile("other.dwl", other));
    EXPECT_EQ(m_rig.FinishCode(), 0);
    EXPECT_EQ(m_rig.protocol.SentSha256(), Sha256::HexOf(other));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CleanFiles, ::testing::Values(0u, 1025u, 16384u),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param); });

} // namespace
