// The XMODEM transmitter through the transfer component, against scripted receivers on a
// pseudo-terminal: handshakes, framing, replies, fall-back, EOT rules, cancels and the
// ways a transfer fails.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

#include "receiverscript.h"
#include "errors/commerrors.h"
#include "hash/sha256.h"
#include "transfer/filesource.h"
#include "transfer/frame.h"
#include "transfer/xmodem.h"
#include "transferrig.h"

namespace {

// The file as the receiver must get it: padded with 0x1A to a whole number of blocks.
std::string Padded(const std::string& file, std::size_t block = 1024) {
    // Rounds up to whole blocks. 1025 bytes with 1024-byte blocks makes 2 blocks, giving 2048
    // bytes of which 1023 are 0x1A. An empty file makes 0 blocks and stays empty.
    const std::size_t blocks = (file.size() + block - 1) / block;
    std::string out = file;
    out.resize(blocks * block, '\x1A');
    return out;
}

// Each test gets a fresh rig, so the recorded events start empty.
class Xmodem : public ::testing::Test {
protected:
    // Opens the port, starts sending `path` and plays `script` until the transfer ends.
    ReceiverLog Run(const std::string& path, const ReceiverScript& script) {
        // Send comes before the receiver thread starts, so the transmitter is already waiting when
        // the script's handshake arrives. The log is captured by reference, so the thread is
        // joined before it is returned. If no finish comes, the join still waits for the script to
        // time out.
        m_rig.port.Open();
        ReceiverLog log;
        m_rig.Send(path);
        ReceiverThread thread([&] { log = PlayReceiver(m_rig.pty, script); });
        EXPECT_TRUE(m_rig.WaitFinish()) << "no finish";
        thread.Join();
        return log;
    }

    TransferRig m_rig;
};

TEST_F(Xmodem, CrcReceiverGetsStxBlocksPaddedAndASuccess) {
    // 1025 bytes make two STX blocks plus EOT, so three frames. BytesTransferred counts the padded
    // 2048.
    const std::string file = Pattern(1025);
    const ReceiverLog log = Run(m_rig.AddFile("fw.dwl", file), {});
    EXPECT_EQ(m_rig.FinishCode(), 0);
    ASSERT_EQ(log.Frames.size(), 3u);
    EXPECT_EQ(log.Frames[0].Start, cStx);
    EXPECT_EQ(log.Frames[0].Number, 1);
    EXPECT_EQ(log.Frames[1].Number, 2);
    EXPECT_EQ(log.Frames[1].Data, file.substr(1024) + std::string(1023, '\x1A'));
    EXPECT_EQ(log.Frames[2].Start, cEot);
    EXPECT_FALSE(log.Corrupt) << "CRC high byte first, number and complement";
    EXPECT_EQ(log.Accepted, Padded(file));
    EXPECT_EQ(m_rig.protocol.BytesTransferred(), 2048) << "a whole block is counted for the last";
    EXPECT_EQ(m_rig.protocol.BlockCheckMethod(), bcmCrc16);
    EXPECT_FALSE(m_rig.protocol.InProgress());
    EXPECT_TRUE(m_rig.errors.empty());
    EXPECT_EQ(m_rig.logs, (std::vector<std::uint16_t>{lfTransmitStart, lfTransmitOk}));
    ASSERT_GE(m_rig.eventOrder.size(), 3u);
    EXPECT_EQ(m_rig.eventOrder.front(), "status:1");
    EXPECT_EQ(m_rig.eventOrder[m_rig.eventOrder.size() - 2], "status:2") << "last report, then finish";
    EXPECT_EQ(m_rig.eventOrder.back(), "finish:0");
}

// Handshake is the byte the receiver opens with. TypeAfter is the type left in ProtocolData after
// that handshake, while ProtocolType() keeps the selected ptXmodem1K.
struct HandshakeCase {
    const char* Name;
    std::uint8_t Handshake;
    bool Crc;
    bool Streaming;
    TBlockCheckMethod Check;
    std::uint8_t TypeAfter;
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.Name; }

class Handshakes : public Xmodem, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshakes, TheReceiverChoosesCheckAndStreaming) {
    const HandshakeCase& c = GetParam();
    // 3000 bytes fill three 1024-byte blocks, 3072 bytes once padded.
    const std::string file = Pattern(3000, 2);
    ReceiverScript script;
    script.Handshake = c.Handshake;
    script.Crc = c.Crc;
    script.Streaming = c.Streaming;
    // A streaming sender must not wait for answers: the blocks come back to back.
    script.FrameTimeout = c.Streaming ? 3s : 10s;
    const ReceiverLog log = Run(m_rig.AddFile("fw.dwl", file), script);
    EXPECT_EQ(m_rig.FinishCode(), 0);
    EXPECT_FALSE(log.TimedOut);
    EXPECT_FALSE(log.Corrupt);
    EXPECT_EQ(log.Count(cStx), 3);
    EXPECT_EQ(log.Eots, 1);
    EXPECT_EQ(log.Accepted, Padded(file));
    EXPECT_EQ(m_rig.protocol.BlockCheckMethod(), c.Check);
    EXPECT_EQ(m_rig.protocol.ProtocolData().ProtocolType, c.TypeAfter);
    EXPECT_EQ(m_rig.protocol.ProtocolType(), ptXmodem1K) << "the selected type stays";
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Handshakes,
    ::testing::Values(HandshakeCase{"C", 'C', true, false, bcmCrc16, ptXmodem1K},
                      HandshakeCase{"Nak", 0x15, false, false, bcmChecksum, ptXmodem},
                      HandshakeCase{"G", 'G', true, true, bcmCrc16, ptXmodem1KG}),
    [](const auto& p) { return std::string(p.param.Name); });

// All three runs use one rig and one file. Clearing finishes makes FinishCode read the current
// run. The last run checks that GMode and MaxBlockErrors are back at the plain CRC receiver's
// values after the checksum and streaming runs.
TEST_F(Xmodem, AReceiverThatAskedForChecksumDoesNotChangeTheNextFile) {
    const std::string path = m_rig.AddFile("fw.dwl", Pattern(100));
    ReceiverScript checksum;
    checksum.Handshake = 0x15;
    checksum.Crc = false;
    Run(path, checksum);
    ASSERT_EQ(m_rig.FinishCode(), 0);
    m_rig.finishes.clear();
    ReceiverScript streaming;
    streaming.Handshake = 'G';
    streaming.Streaming = true;
    Run(path, streaming);
    ASSERT_EQ(m_rig.FinishCode(), 0);
    m_rig.finishes.clear();
    // A plain CRC receiver now: it must get CRC blocks and wait-for-ACK pacing again.
    const ReceiverLog log = Run(path, ReceiverScript{});
    EXPECT_EQ(m_rig.FinishCode(), 0);
    EXPECT_FALSE(log.Corrupt);
    EXPECT_FALSE(m_rig.protocol.ProtocolData().GMode);
    EXPECT_EQ(m_rig.protocol.ProtocolData().MaxBlockErrors, 5u);
}

TEST_F(Xmodem, ACanFromAStreamingReceiverStopsTheStream) {
    // 2 << 20 is 2 MiB, 2048 blocks. The CAN answers the first block. A frame of 1029 bytes is
    // start, number, complement, 1024 data and 2 CRC bytes, so the tail bound is under 100 frames.
    ReceiverScript script;
    script.Handshake = 'G';
    script.Streaming = true;
    script.BlockReply = [](const Frame&, int index) -> std::optional<std::uint8_t> {
        return index == 0 ? std::optional<std::uint8_t>(cCan) : std::nullopt;
    };
    const ReceiverLog log = Run(m_rig.AddFile("big.dwl", Pattern(2 << 20)), script);
    EXPECT_EQ(m_rig.FinishCode(), ecCancelRequested);
    EXPECT_EQ(log.Eots, 0);
    EXPECT_LT(log.Count(cStx), 100) << "the stream stopped";
    // What still came after the CAN: the blocks already on their way, not the file.
    EXPECT_LT(log.Tail.size(), 100u * 1029) << "the stream stopped";
}

// The worker reads the line only between two calls of the transmitter, so a stream that
// sent block after block from one call would hear a CAN only at its EOT, whatever the
// receiver's pace. Each block must go out from a call of its own.
TEST_F(Xmodem, AStreamSendsEachBlockFromACallOfItsOwn) {
    ReceiverScript script;
    script.Handshake = 'G';
    script.Streaming = true;
    script.FrameTimeout = 5s;
    const std::string file = Pattern(40 * 1024, 3);
    const std::string path = m_rig.AddFile("fw.dwl", file);
    m_rig.port.Open();
    // Logging is on before Send, so the log covers the whole transfer.
    m_rig.port.ValidDispatcher().SetLogging(true);
    ReceiverLog log;
    m_rig.Send(path);
    ReceiverThread thread([&] { log = PlayReceiver(m_rig.pty, script); });
    ASSERT_TRUE(m_rig.WaitFinish()) << "no finish";
    thread.Join();
    EXPECT_EQ(m_rig.FinishCode(), 0);
    // 40 KiB is exactly 40 blocks, so no padding is added and the accepted bytes equal the file.
    EXPECT_EQ(log.Accepted, file);
    // In the dispatch log a call's passes follow the event that woke it ("pe..." entries).
    int sends = 0;
    int mostInOneCall = 0;
    int inThisCall = 0;
    // A "pe" entry starts a new call and resets the per-call count. Each txSendBlock entry counts
    // as one send. One call sending two blocks would push mostInOneCall to 2.
    for (const std::string& entry : m_rig.port.ValidDispatcher().DispatchLog()) {
        if (entry.rfind("pe", 0) == 0) {
            inThisCall = 0;
        } else if (entry == xpStateName(txSendBlock)) {
            ++sends;
            mostInOneCall = std::max(mostInOneCall, ++inThisCall);
        }
    }
    EXPECT_GE(sends, 40);
    EXPECT_EQ(mostInOneCall, 1);
}

TEST_F(Xmodem, EmptyFileSendsEotFirst) {
    // With no bytes there is no block frame, and the only frame the receiver sees is EOT.
    const ReceiverLog log = Run(m_rig.AddFile("empty.dwl", ""), {});
    EXPECT_EQ(m_rig.FinishCode(), 0);
    ASSERT_EQ(log.Frames.size(), 1u);
    EXPECT_EQ(log.Frames[0].Start, cEot);
}

TEST_F(Xmodem, Block256IsNumberedZeroAndAWholeLastBlockIsFollowedByEot) {
    // 257 KiB is 257 whole blocks. Numbers wrap modulo 256: block 255 is 0xFF at index 254, and
    // block 256 is 0x00 with complement 0xFF. Then come block 257 as 0x01 and EOT, 258 frames in
    // all. No padding is added, so the accepted bytes equal the file.
    const std::string file = Pattern(257 * 1024, 5);
    const ReceiverLog log = Run(m_rig.AddFile("big.dwl", file), {});
    EXPECT_EQ(m_rig.FinishCode(), 0);
    ASSERT_EQ(log.Frames.size(), 258u);
    EXPECT_EQ(log.Frames[254].Number, 0xFF);
    EXPECT_EQ(log.Frames[255].Number, 0x00);
    EXPECT_EQ(log.Frames[255].Complement, 0xFF);
    EXPECT_EQ(log.Frames[256].Number, 0x01);
    EXPECT_EQ(log.Frames[257].Start, cEot) << "no empty block after a whole one";
    EXPECT_FALSE(log.Corrupt);
    EXPECT_EQ(log.Accepted, file);
}

// NakBlock is the number of the long block the receiver always NAKs.
struct FallbackCase {
    const char* Name;
    std::size_t Size;
    std::uint8_t NakBlock;
    int ShortBlocks; // 128-byte blocks that follow, the fall-back block included
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.Name; }

class Fallback : public Xmodem, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, SixNaksOnALongBlockContinueInShortBlocksAndTheFileArrivesWhole) {
    const FallbackCase& c = GetParam();
    const std::string file = Pattern(c.Size, 4);
    ReceiverScript script;
    // Only STX frames with that number are refused, so its 128-byte copies are accepted.
    script.BlockReply = [&](const Frame& f, int) -> std::optional<std::uint8_t> {
        return f.Start == cStx && f.Number == c.NakBlock ? cNak : cAck;
    };
    const ReceiverLog log = Run(m_rig.AddFile("fw.dwl", file), script);
    EXPECT_EQ(m_rig.FinishCode(), 0);
    EXPECT_FALSE(log.Corrupt);
    int copies = 0;
    // Frame 0 is always the STX block 1, so 0 can stand for no short block found.
    std::size_t firstShort = 0;
    for (std::size_t i = 0; i < log.Frames.size(); ++i) {
        if (log.Frames[i].Start == cStx && log.Frames[i].Number == c.NakBlock)
            ++copies;
        if (log.Frames[i].Start == cSoh && firstShort == 0)
            firstShort = i;
    }
    EXPECT_EQ(copies, 6) << "sent six times as a long block";
    ASSERT_GT(firstShort, 0u);
    EXPECT_EQ(log.Frames[firstShort].Number, c.NakBlock) << "the same block number";
    // The first short block carries the long block's first 128 bytes, at (NakBlock − 1) × 1024.
    // For block 2 that is offset 1024.
    EXPECT_EQ(log.Frames[firstShort].Data, file.substr((c.NakBlock - 1) * 1024u, 128));
    EXPECT_EQ(log.Count(cSoh), c.ShortBlocks);
    EXPECT_EQ(log.Accepted, Padded(file, 128)) << "nothing of the last block is lost";
    EXPECT_EQ(m_rig.protocol.SentSha256(), Sha256::HexOf(file)) << "a block taken apart is hashed once";
}

// OnTheLastBlock: block 2 holds bytes 1024 to 1499, 476 bytes, so 4 SOH blocks. Padded to 128s,
// 1500 becomes 12 blocks, 1536 bytes.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Fallback,
    ::testing::Values(FallbackCase{"InTheMiddle", 3000, 1, 24}, // 3000 bytes in 128s
                      FallbackCase{"OnTheLastBlock", 1500, 2, 4}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST_F(Xmodem, SixNaksOnAShortBlockCancelWithTooManyErrors) {
    // A 2000-byte file: block 1 goes six times as STX, then six times as SOH, before the
    // transmitter gives up.
    ReceiverScript script;
    script.BlockReply = [](const Frame&, int) -> std::optional<std::uint8_t> { return cNak; };
    const ReceiverLog log = Run(m_rig.AddFile("fw.dwl", Pattern(2000)), script);
    EXPECT_EQ(m_rig.FinishCode(), ecTooManyErrors);
    EXPECT_EQ(m_rig.errors, std::vector<int>{ecTooManyErrors});
    EXPECT_EQ(log.Count(cStx), 6);
    EXPECT_EQ(log.Count(cSoh), 6);
    EXPECT_EQ(log.Cancel, "\x18\x18\x08\x08\x08") << "the rest of CAN CAN CAN BS BS BS";
    EXPECT_EQ(m_rig.logs.back(), lfTransmitFail);
}

TEST_F(Xmodem, ASingleCanCancelsWithoutOurCancelSequence) {
    ReceiverScript script;
    // The first block is ACKed and the second gets CAN. That makes two STX frames, and no error
    // event even though the finish code is a cancel.
    script.BlockReply = [](const Frame&, int index) -> std::optional<std::uint8_t> {
        return index == 0 ? cAck : cCan;
    };
    const ReceiverLog log = Run(m_rig.AddFile("fw.dwl", Pattern(5000)), script);
    EXPECT_EQ(m_rig.FinishCode(), ecCancelRequested);
    EXPECT_TRUE(m_rig.errors.empty());
    EXPECT_EQ(log.Count(cStx), 2);
    EXPECT_EQ(log.Tail, "") << "nothing follows the receiver's CAN";
}

// Each block's answer is told to the block log once, in order, the last one and one that
// ends the transfer included (a line is told once the next frame is on its way).
TEST_F(Xmodem, TheBlockLogTellsEveryAnswerOnceInOrder) {
    struct Case {
        const char* name;
        std::function<std::optional<std::uint8_t>(const Frame&, int)> reply;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a NAK on the second block",
         [](const Frame&, int index) -> std::optional<std::uint8_t> {
             return index == 1 ? cNak : cAck;
         },
         {"block 1, 1024 bytes: ACK", "block 2, 1024 bytes: NAK, retries 1",
          "block 2, 1024 bytes: ACK, retries 1", "block 3, 1024 bytes: ACK"}},
        {"a CAN on the second block",
         [](const Frame&, int index) -> std::optional<std::uint8_t> {
             return index == 0 ? cAck : cCan;
         },
         {"block 1, 1024 bytes: ACK", "block 2, 1024 bytes: CAN"}},
        // On a line with a long round trip the receiver's request for the file crosses the
        // first block: it is no answer to it, and the block's own answer is waited for.
        {"a start request crossing the first block",
         [](const Frame&, int index) -> std::optional<std::uint8_t> {
             return index == 0 ? std::uint8_t{'C'} : cAck;
         },
         {"block 1, 1024 bytes: time-out", "block 1, 1024 bytes: ACK", "block 2, 1024 bytes: ACK",
          "block 3, 1024 bytes: ACK"}},
    };
    // Each case gets its own rig and lines. The callback may run off the test thread, so the final
    // read takes the same mutex as the writes.
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<std::string> lines; // outlive the rig, whose end may still tell a line
        TransferRig rig;
        rig.protocol.SetBlockLog([&](const std::string& line) {
            const std::lock_guard lock(mutex);
            lines.push_back(line);
        });
        ReceiverScript script;
        script.BlockReply = c.reply;
        const std::string path = rig.AddFile("fw.dwl", Pattern(3000));
        rig.port.Open();
        ReceiverLog log;
        rig.Send(path);
        ReceiverThread thread([&] { log = PlayReceiver(rig.pty, script); });
        EXPECT_TRUE(rig.WaitFinish()) << c.name;
        thread.Join();
        const std::lock_guard lock(mutex);
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

// Replies are the receiver's answers to successive EOTs. Eots is how many EOTs it should see.
// CancelSequence is whether the cancel bytes should follow.
struct EotCase {
    const char* Name;
    std::vector<std::uint8_t> Replies;
    int Code;
    int Eots;
    bool CancelSequence;
};
void PrintTo(const EotCase& c, std::ostream* os) { *os << c.Name; }

class EotReplies : public Xmodem, public ::testing::WithParamInterface<EotCase> {};

TEST_P(EotReplies, EndOfTransmission) {
    const EotCase& c = GetParam();
    ReceiverScript script;
    script.EotReplies = c.Replies;
    script.FrameTimeout = 2s; // after the last EOT nothing more comes
    // 10 bytes make one block, so everything after it is the EOT exchange.
    const ReceiverLog log = Run(m_rig.AddFile("fw.dwl", Pattern(10)), script);
    EXPECT_EQ(m_rig.FinishCode(), c.Code);
    EXPECT_EQ(log.Eots, c.Eots);
    EXPECT_EQ(!log.Cancel.empty(), c.CancelSequence);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EotReplies,
    ::testing::Values(EotCase{"NakThenAck", {0x15, 0x06}, 0, 2, false},
                      EotCase{"ThreeNaks", {0x15, 0x15, 0x15}, ecTooManyErrors, 3, true},
                      EotCase{"Can", {0x18}, ecCancelRequested, 1, false},
                      // Unexpected bytes count as block errors; the sixth is one too many.
                      EotCase{"Garbage", {'x'}, ecTooManyErrors, 7, false}),
    [](const auto& p) { return std::string(p.param.Name); });

// Plays a receiver that takes the handshake and one block, then stops answering and tells
// the test so.
class Interrupted : public Xmodem {
protected:
    // 20000 bytes are 20 blocks, so the transfer is mid-file when the test acts. The receiver asks
    // with 'C', takes one CRC block without answering and raises the flag. It then gathers
    // whatever comes until 1.5 s of quiet into m_after. The atomic flag orders the write of
    // m_first before the test thread reads it.
    void StartAndWaitForFirstBlock() {
        m_rig.port.Open();
        m_rig.Send(m_rig.AddFile("fw.dwl", Pattern(20000)));
        m_thread.emplace([this] {
            ScriptedReceiver receiver(m_rig.pty);
            receiver.Put('C');
            m_first = receiver.Next(true);
            m_gotBlock = true;
            m_after = receiver.Rest(1500ms);
        });
        ASSERT_TRUE(m_rig.SpinUntil([this] { return m_gotBlock.load(); }));
        ASSERT_TRUE(m_first.has_value());
        ASSERT_EQ(m_first->Start, cStx);
    }

    // It is optional so a test can reset it, which joins the receiver at a chosen point.
    std::optional<ReceiverThread> m_thread;
    std::optional<Frame> m_first;
    std::atomic<bool> m_gotBlock{false};
    std::string m_after;
};

TEST_F(Interrupted, CancelProtocolSendsTheCancelSequence) {
    StartAndWaitForFirstBlock();
    // Resetting m_thread joins only after the 1.5 s quiet, so m_after is complete before it is
    // compared. The later spin with an always-false predicate only pumps events, to show that the
    // second cancel adds no finish.
    m_rig.protocol.CancelProtocol();
    EXPECT_FALSE(m_rig.protocol.InProgress()) << "over when CancelProtocol returns";
    EXPECT_TRUE(m_rig.finishes.empty()) << "the finish comes from the queue";
    ASSERT_TRUE(m_rig.WaitFinish());
    m_thread.reset();
    EXPECT_EQ(m_rig.FinishCode(), ecCancelRequested);
    EXPECT_EQ(m_after, "\x18\x18\x18\x08\x08\x08");
    m_rig.protocol.CancelProtocol(); // nothing running: no effect
    m_rig.SpinUntil([] { return false; }, 200ms);
    EXPECT_EQ(m_rig.finishes.size(), 1u);
}

TEST_F(Interrupted, ClosingThePortCancels) {
    StartAndWaitForFirstBlock();
    // Closing while the transfer runs leads to a cancel finish delivered through the event loop.
    m_rig.port.Close();
    ASSERT_TRUE(m_rig.WaitFinish());
    EXPECT_EQ(m_rig.FinishCode(), ecCancelRequested);
    EXPECT_FALSE(m_rig.protocol.InProgress());
    m_thread.reset();
    // The closing callback went with the transfer: another open and close is quiet.
    m_rig.port.Open();
    m_rig.port.Close();
    m_rig.SpinUntil([] { return false; }, 200ms);
    EXPECT_EQ(m_rig.finishes.size(), 1u);
}

TEST_F(Interrupted, LosingTheDeviceEndsWithCarrierLoss) {
    StartAndWaitForFirstBlock();
    // The receiver is joined first, so nothing reads the master when it is closed.
    m_thread.reset();
    m_rig.pty.CloseMaster();
    ASSERT_TRUE(m_rig.WaitFinish(10s)) << "a lost device must not hang the transfer";
    EXPECT_EQ(m_rig.FinishCode(), ecAbortNoCarrier);
    EXPECT_FALSE(m_rig.protocol.InProgress());
    EXPECT_EQ(m_rig.statusOptions.back(), StatusLast) << "the progress display is closed";
}

int ReadError() { return SystemErrorCode(EIO); }

// Reads like the file source, but the disk fails once two blocks were delivered.
bool FailingReader(TProtocolData& data, std::uint8_t* block, std::uint32_t& size) {
    // After two 1024-byte blocks this reports the error and returns true with size 0. Before that
    // it reads as the default reader does.
    if (data.ReadOffset >= 2048) {
        apProtocolError(data, ReadError());
        size = 0;
        return true;
    }
    return aapReadProtocolBlock(data, block, size);
}

TEST_F(Xmodem, AReadFailureInTheMiddleFailsTheTransferAndCancelsTheReceiver) {
    // The reader is swapped before Run, so the transfer uses it from its first block.
    m_rig.protocol.ProtocolData().ReadProtocolBlock = FailingReader;
    const ReceiverLog log = Run(m_rig.AddFile("fw.dwl", Pattern(5000)), {});
    EXPECT_EQ(m_rig.FinishCode(), ReadError());
    EXPECT_EQ(m_rig.errors, std::vector<int>{ReadError()});
    EXPECT_EQ(log.Count(cStx), 2);
    EXPECT_EQ(log.Eots, 0) << "the receiver must not take a cut file for a whole one";
    EXPECT_EQ(log.Cancel, "\x18\x18\x08\x08\x08");
    EXPECT_EQ(m_rig.logs.back(), lfTransmitFail);
}

TEST_F(Xmodem, UpcaseFileNamesNeverChangesTheOpenedName) {
    // UpcaseFileNames is on, yet FileName must still equal the lower-case path as written.
    ASSERT_TRUE(m_rig.protocol.UpcaseFileNames());
    const std::string path = m_rig.AddFile("lower-case.dwl", Pattern(300));
    const ReceiverLog log = Run(path, {});
    EXPECT_EQ(m_rig.FinishCode(), 0);
    EXPECT_EQ(m_rig.protocol.FileName(), path);
    EXPECT_EQ(log.Accepted, Padded(Pattern(300)));
}

TEST_F(Xmodem, AFileTooLargeForTheEngineEndsWithAClearError) {
    const std::string path = m_rig.AddFile("huge.dwl", "");
    // 1 << 31 is 2147483648, one more than the largest signed 32-bit value. The transfer must fail
    // with EFBIG before any byte reaches the line.
    std::filesystem::resize_file(path, std::uintmax_t{1} << 31);
    m_rig.port.Open();
    m_rig.Send(path);
    ASSERT_TRUE(m_rig.WaitFinish());
    EXPECT_EQ(m_rig.FinishCode(), SystemErrorCode(EFBIG));
    EXPECT_EQ(ErrorMsg(m_rig.FinishCode()), "File too large");
    EXPECT_EQ(m_rig.errors, std::vector<int>{SystemErrorCode(EFBIG)});
    EXPECT_FALSE(m_rig.protocol.InProgress());
    EXPECT_EQ(m_rig.pty.Drain(200ms), "") << "nothing was sent";
}

TEST_F(Xmodem, DispatchLogRecordsTheStates) {
    m_rig.port.Open();
    // Logging is switched on after Open and before Run, which reopens nothing but sends, so the
    // states of the whole transfer are recorded.
    m_rig.port.ValidDispatcher().SetLogging(true);
    const ReceiverLog log = Run(m_rig.AddFile("fw.dwl", Pattern(10)), {});
    ASSERT_EQ(m_rig.FinishCode(), 0);
    const std::vector<std::string> entries = m_rig.port.ValidDispatcher().DispatchLog();
    const auto has = [&](const std::string& text) {
        return std::find(entries.begin(), entries.end(), text) != entries.end();
    };
    // These names come from the transmitter's state names, and ErrorCode:0 marks the successful
    // end.
    EXPECT_TRUE(has("txInitial"));
    EXPECT_TRUE(has("txHandshake"));
    EXPECT_TRUE(has("txRplyPnding"));
    EXPECT_TRUE(has("txFirstEOT"));
    EXPECT_TRUE(has("txFinished"));
    EXPECT_TRUE(has("ErrorCode:0"));
}

} // namespace
