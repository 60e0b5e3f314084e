// The simulated modem's XMODEM receiver: driven by hand to the byte, and by lrzsz's sx.

#include "simterminal.h"
#include "support/simprocess.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The single control bytes of XMODEM. kNak is also the handshake in checksum mode, and the
// receiver sends kCan twice when it cancels.
const std::string kAck = "\x06";
const std::string kNak = "\x15";
const std::string kCan = "\x18";
const std::string kEot = "\x04";

// A simulator switched to COM-direct with a download started, ready for the first block.
class SimReceiver : public ::testing::Test {
protected:
    // Starts a fresh simulator with args, switches it to COM-direct with the three mode bytes and
    // starts a download. handshake is the byte the receiver asks for blocks with: "C" for CRC, or
    // kNak with --checksum. An ASSERT here returns only from Start, so a test goes on past a
    // failed one.
    void Start(std::vector<std::string> args = {}, const std::string& handshake = "C") {
        m_sim = std::make_unique<SimProcess>(std::move(args));
        m_term = std::make_unique<SimTerminal>(m_sim->DevicePath());
        m_term->Write(std::string("\x01\x50\x04", 3));
        ASSERT_EQ(m_term->Read(3, 2s), std::string("\x01\x03\x04", 3));
        StartDownload(handshake);
    }
    // Also used alone to begin a later transfer, which the record numbers 2, 3 and so on.
    void StartDownload(const std::string& handshake = "C") {
        ASSERT_TRUE(m_term->StartDownload());
        ASSERT_EQ(m_term->Read(1, 2s), handshake);
    }
    // Sends a block, returns the one-byte answer.
    std::string Send(unsigned number, const std::string& data, bool crc = true) {
        // The answer is empty when nothing came within 2 s.
        m_term->Write(XmodemBlock(number, data, crc));
        return m_term->Read(1, 2s);
    }
    std::string End() {
        // EOT ends the transfer; the answer is the receiver's one-byte reply to it.
        m_term->Write(kEot);
        return m_term->Read(1, 2s);
    }
    std::vector<std::string> Events(const std::string& prefix) const {
        // The record lines that start with prefix, in record order.
        std::vector<std::string> out;
        for (const auto& line : m_sim->RecordLines())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }

    void TearDown() override {
        // Also catches a simulator that crashed or that a sanitizer stopped.
        if (m_sim) {
            EXPECT_EQ(m_sim->Stop(), 0);
        }
    }

    // Made in Start, so each test picks its own arguments; TearDown only stops a simulator that
    // was made.
    std::unique_ptr<SimProcess> m_sim;
    std::unique_ptr<SimTerminal> m_term;
};

// --- good transfers ------------------------------------------------------------------

struct ModeCase {
    const char* name;
    // True runs the receiver with --checksum, and it then asks with NAK instead of "C".
    bool checksum;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiverMode : public SimReceiver, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ReceiverMode, TakesLongAndShortBlocksAndKeepsThem) {
    const bool crc = !GetParam().checksum;
    Start(crc ? std::vector<std::string>{} : std::vector<std::string>{"--checksum"},
          crc ? "C" : kNak);
    // One 1024-byte block, sent with STX, and one 128-byte block, sent with SOH.
    const std::string first = TestBytes(1024, 1);
    const std::string second(128, '\x1a'); // Ctrl-Z inside a transfer is data
    EXPECT_EQ(Send(1, first, crc), kAck);
    EXPECT_EQ(Send(2, second, crc), kAck);
    EXPECT_EQ(End(), kAck);
    // The stored file is the data as sent, trailing Ctrl-Z bytes kept: 1024 + 128 = 1152 bytes.
    EXPECT_EQ(m_sim->StoredFile(1), first + second);
    auto file = m_sim->WaitForRecord("FILE 1 ", 1s);
    ASSERT_TRUE(file);
    EXPECT_NE(file->find(" size=1152 "), std::string::npos) << *file;
    EXPECT_NE(file->find(std::string(" blocks=2 check=") + (crc ? "crc" : "checksum") +
                         " role=downloader"),
              std::string::npos)
        << *file;
    // The modem takes commands again, and a Ctrl-Z now leaves COM-direct.
    EXPECT_EQ(m_term->Command("AT"), "AT\r\r\nOK\r\n");
    m_term->Write("\x1a");
    EXPECT_TRUE(m_sim->WaitForRecord("RETURN", 1s));
}

INSTANTIATE_TEST_SUITE_P(Sim, ReceiverMode,
                         ::testing::Values(ModeCase{"Crc", false}, ModeCase{"Checksum", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SimReceiver, Sha256OfTheFileIsRecorded) {
    Start();
    // One 128-byte block, then EOT.
    EXPECT_EQ(Send(1, std::string(128, 'a')), kAck);
    EXPECT_EQ(End(), kAck);
    // sha256 of 128 times 'a', computed elsewhere.
    EXPECT_EQ(m_sim->WaitForRecord("FILE 1 ", 1s).value_or(""),
              "FILE 1 size=128 "
              "sha256=6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e "
              "blocks=1 check=crc role=downloader");
}

TEST_F(SimReceiver, EmptyFile) {
    Start();
    // An EOT before any block is acknowledged and still stores file 1, empty, with blocks=0.
    EXPECT_EQ(End(), kAck);
    EXPECT_EQ(m_sim->WaitForRecord("FILE 1 ", 1s).value_or(""),
              "FILE 1 size=0 "
              "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
              "blocks=0 check=crc role=downloader");
    EXPECT_EQ(m_sim->StoredFile(1), "");
}

TEST_F(SimReceiver, RepeatsHandshakeUntilTheFirstBlock) {
    Start();
    // Start already read the first "C"; two more must follow within 3 s while no block comes.
    EXPECT_EQ(m_term->Read(2, 3s), "CC"); // about one a second
}

TEST_F(SimReceiver, DuplicateBlockIsAcknowledgedAgainAndKeptOnce) {
    Start();
    const std::string one = TestBytes(128, 2);
    const std::string two = TestBytes(1024, 3);
    EXPECT_EQ(Send(1, one), kAck);
    // A resend of the block just acknowledged is acknowledged again. It is recorded as DUP with
    // the transfer and block number, and it is not stored twice.
    EXPECT_EQ(Send(1, one), kAck);
    EXPECT_EQ(Send(2, two), kAck);
    EXPECT_EQ(Send(2, two), kAck);
    EXPECT_EQ(End(), kAck);
    EXPECT_EQ(m_sim->StoredFile(1), one + two);
    EXPECT_EQ(Events("DUP"), (std::vector<std::string>{"DUP 1 block=1", "DUP 1 block=2"}));
}

TEST_F(SimReceiver, OutOfSequenceBlockCancels) {
    Start();
    EXPECT_EQ(Send(1, TestBytes(128, 4)), kAck);
    // Block 3 after block 1 skips a number. The receiver answers CAN, records the cancel with the
    // reason "sequence" and keeps no file.
    EXPECT_EQ(Send(3, TestBytes(128, 5)), kCan);
    EXPECT_TRUE(m_sim->WaitForRecord("CANCELLED 1 sequence", 1s));
    EXPECT_FALSE(m_sim->StoredFile(1));
}

// --- bad blocks ------------------------------------------------------------------------

struct DamageCase {
    const char* name;
    long at;         // byte to flip in the framed block; negative counts from its end
    std::size_t cut; // or, when not 0, keep only this many bytes
    // The reason expected in the NAK record line.
    const char* reason;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

// For 1024 data bytes with CRC, the framed block is 3 + 1024 + 2 = 1029 bytes. An at of -1 becomes
// index 1028, the CRC's low byte; 1 and 2 are the number and its complement; 500 is data byte 497.
// The XOR changes one bit, and at() throws on an index outside the block.
std::string Damage(std::string block, const DamageCase& c) {
    if (c.cut)
        return block.substr(0, c.cut);
    const auto at =
        static_cast<std::size_t>(c.at < 0 ? static_cast<long>(block.size()) + c.at : c.at);
    block.at(at) = static_cast<char>(block.at(at) ^ 0x10);
    return block;
}

class BadBlock : public SimReceiver, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(BadBlock, IsRefusedThenTakenWhenSentAgain) {
    Start();
    const std::string data = TestBytes(1024, 6);
    m_term->Write(Damage(XmodemBlock(1, data, true), GetParam()));
    // The wait is up to 3 s because, in the Short case, the receiver answers only once the line
    // has stayed quiet.
    EXPECT_EQ(m_term->Read(1, 3s), kNak);
    EXPECT_EQ(Send(1, data), kAck);
    EXPECT_EQ(End(), kAck);
    // The good resend is stored once, and the damaged copy leaves nothing behind.
    EXPECT_EQ(m_sim->StoredFile(1), data);
    // Exactly one NAK line, naming transfer 1, block 1 and the reason.
    EXPECT_EQ(Events("NAK"),
              std::vector<std::string>{std::string("NAK 1 block=1 ") + GetParam().reason});
}

// A flipped data or CRC byte gives "crc", a flipped number or complement gives "number", and a
// block cut to 600 bytes gives "short".
INSTANTIATE_TEST_SUITE_P(Sim, BadBlock,
                         ::testing::Values(DamageCase{"Data", 500, 0, "crc"},
                                           DamageCase{"CrcByte", -1, 0, "crc"},
                                           DamageCase{"Number", 1, 0, "number"},
                                           DamageCase{"Complement", 2, 0, "number"},
                                           DamageCase{"Short", 0, 600, "short"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A block whose start the line damaged: its data holds an EOT and block starts, none of
// which may be taken for what it is between blocks. The receiver answers once the line is
// quiet, with NAK, or with its handshake when no block has come yet.
struct LostCase {
    const char* name;
    int goodBefore;     // good blocks sent first
    unsigned char flip; // XORed into the start byte
    const char* answer;
    // Empty when no NAK line is expected.
    const char* record; // the NAK line of the record
};

void PrintTo(const LostCase& c, std::ostream* os) {
    *os << c.name;
}

class LostBlock : public SimReceiver, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostBlock, TheRestOfItPassesUnheededAndTheAnswerWaitsForQuiet) {
    const LostCase& c = GetParam();
    Start();
    std::string sent;
    for (int i = 1; i <= c.goodBefore; ++i) {
        const std::string good = TestBytes(128, static_cast<unsigned>(20 + i));
        EXPECT_EQ(Send(static_cast<unsigned>(i), good), kAck);
        sent += good;
    }
    std::string data = TestBytes(1024, 9);
    // Bytes from 0x00 to 0x18 are replaced, so the data holds no protocol control byte except the
    // four planted next.
    std::replace_if(
        data.begin(), data.end(), [](char b) { return b >= 0 && b <= 0x18; }, 'x');
    // An EOT, an STX, an SOH and another EOT inside the data; none of them may be taken as a block
    // start or an end.
    data[500] = '\x04';
    data[600] = '\x02';
    data[700] = '\x01';
    data[800] = '\x04';
    const auto number = static_cast<unsigned>(c.goodBefore + 1);
    std::string damaged = XmodemBlock(number, data, true);
    // A 1024-byte block starts with STX (0x02). XOR 0x10 gives 0x12, which is no start byte,
    // recorded as "start". XOR 0x03 gives SOH (0x01), so the receiver reads a 128-byte block whose
    // CRC fails, recorded as "crc".
    damaged[0] = static_cast<char>(damaged[0] ^ c.flip);
    m_term->Write(damaged);
    // Up to 5 s, because the answer waits for the rest of the block to pass and the line to go
    // quiet.
    EXPECT_EQ(m_term->Read(1, 5s), c.answer);
    EXPECT_EQ(m_term->Read(1, 300ms), "") << "a second answer to the same block";

    // The same block, sent whole, is taken under the same number.
    EXPECT_EQ(Send(number, data), kAck);
    EXPECT_EQ(End(), kAck);
    EXPECT_EQ(m_sim->StoredFile(1), sent + data);
    const std::vector<std::string> naks = Events("NAK");
    // The case with no earlier block gets the handshake "C" again and leaves no NAK line.
    EXPECT_EQ(naks, c.record[0] ? std::vector<std::string>{c.record} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Sim, LostBlock,
    ::testing::Values(LostCase{"StartBecameNoise", 2, 0x10, "\x15", "NAK 1 block=3 start"},
                      LostCase{"LongStartBecameShort", 2, 0x03, "\x15", "NAK 1 block=3 crc"},
                      LostCase{"FirstBlockBeforeAnyOther", 0, 0x10, "C", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A sender cancels in the middle of a block: the block stops short with the cancel
// sequence, and once the line is quiet the device takes its return byte again.
TEST_F(SimReceiver, SenderCancelInsideABlockEndsTheTransfer) {
    Start();
    EXPECT_EQ(Send(1, TestBytes(1024, 10)), kAck);
    const std::string block = XmodemBlock(2, TestBytes(1024, 11), true);
    // The first 400 bytes of block 2, then CAN CAN CAN BS BS BS.
    m_term->Write(block.substr(0, 400) + "\x18\x18\x18\x08\x08\x08");
    EXPECT_TRUE(m_sim->WaitForRecord("CANCELLED 1 sender", 5s));
    m_term->Write("\x1A");
    EXPECT_TRUE(m_sim->WaitForRecord("RETURN", 5s));
    // The cancelled transfer keeps no file.
    EXPECT_FALSE(m_sim->StoredFile(1));
}

// --- transfer faults -------------------------------------------------------------------

TEST_F(SimReceiver, NakFaultRefusesAGoodBlockTheGivenNumberOfTimes) {
    // Transfer 1, block 2, count 2: the good block 2 is refused twice and taken the third time.
    Start({"--fault", "xfer:1:nak:2:2"});
    const std::string one = TestBytes(1024, 7);
    const std::string two = TestBytes(1024, 8);
    EXPECT_EQ(Send(1, one), kAck);
    EXPECT_EQ(Send(2, two), kNak);
    EXPECT_EQ(Send(2, two), kNak);
    EXPECT_EQ(Send(2, two), kAck);
    EXPECT_EQ(End(), kAck);
    EXPECT_EQ(m_sim->StoredFile(1), one + two);
    EXPECT_EQ(Events("NAK"),
              (std::vector<std::string>{"NAK 1 block=2 fault", "NAK 1 block=2 fault"}));
}

TEST_F(SimReceiver, FaultAppliesToTheNamedTransferOnly) {
    // Only transfer 2 is affected: its block 1 is refused once and then taken, while transfer 1
    // runs untouched.
    Start({"--fault", "xfer:2:nak:1"});
    EXPECT_EQ(Send(1, TestBytes(128, 9)), kAck);
    EXPECT_EQ(End(), kAck);
    StartDownload();
    EXPECT_EQ(Send(1, TestBytes(128, 9)), kNak);
    EXPECT_EQ(Send(1, TestBytes(128, 9)), kAck);
    EXPECT_EQ(End(), kAck);
    EXPECT_EQ(Events("NAK"), std::vector<std::string>{"NAK 2 block=1 fault"});
    EXPECT_TRUE(m_sim->StoredFile(2));
}

TEST_F(SimReceiver, CanFaultCancelsAtTheBlock) {
    // At block 2 of transfer 1, the receiver sends CAN CAN instead of an answer, and the modem
    // then takes commands at once.
    Start({"--fault", "xfer:1:can:2"});
    EXPECT_EQ(Send(1, TestBytes(128, 10)), kAck);
    m_term->Write(XmodemBlock(2, TestBytes(128, 11), true));
    EXPECT_EQ(m_term->Read(2, 2s), kCan + kCan);
    EXPECT_TRUE(m_sim->WaitForRecord("CANCELLED 1 fault block=2", 1s));
    EXPECT_EQ(m_term->Command("AT"), "AT\r\r\nOK\r\n");
    EXPECT_FALSE(m_sim->StoredFile(1));
}

TEST_F(SimReceiver, SilentFaultLastsUntilTheSenderCancels) {
    // From block 1 on, the receiver answers nothing, not a resent block, nor EOT, nor Ctrl-Z,
    // until the sender's cancel sequence comes.
    Start({"--fault", "xfer:1:silent:1"});
    m_term->Write(XmodemBlock(1, TestBytes(128, 12), true));
    EXPECT_EQ(m_term->Drain(300ms), "");
    m_term->Write(XmodemBlock(1, TestBytes(128, 12), true) + kEot + "\x1a");
    EXPECT_EQ(m_term->Drain(300ms), "");
    // The upgrader's cancel sequence: CAN CAN CAN BS BS BS.
    m_term->Write("\x18\x18\x18\x08\x08\x08");
    EXPECT_TRUE(m_sim->WaitForRecord("CANCELLED 1 sender", 1s));
    m_term->Write("\x1a");
    EXPECT_TRUE(m_sim->WaitForRecord("RETURN", 1s));
    // Only one SILENT line, for the block at which the silence began.
    EXPECT_EQ(Events("SILENT"), std::vector<std::string>{"SILENT 1 block=1"});
}

TEST_F(SimReceiver, HangUpFaultClosesTheLineAndExits) {
    // At block 2 the simulator closes the line and ends; Stop must still report 0 for a simulator
    // that has already exited.
    Start({"--fault", "xfer:1:hangup:2"});
    EXPECT_EQ(Send(1, TestBytes(1024, 13)), kAck);
    m_term->Write(XmodemBlock(2, TestBytes(1024, 14), true));
    EXPECT_TRUE(m_term->HungUp(2s));
    EXPECT_TRUE(m_sim->WaitForExit(2s));
    EXPECT_EQ(m_sim->Stop(), 0);
    EXPECT_EQ(Events("HANGUP"), std::vector<std::string>{"HANGUP 1 block=2"});
}

TEST_F(SimReceiver, SenderCancelEndsTheTransfer) {
    Start();
    EXPECT_EQ(Send(1, TestBytes(128, 15)), kAck);
    // Two CANs between blocks are enough to cancel.
    m_term->Write(kCan + kCan);
    EXPECT_TRUE(m_sim->WaitForRecord("CANCELLED 1 sender", 1s));
    EXPECT_EQ(m_term->Command("AT"), "AT\r\r\nOK\r\n");
}

// --- files within an upgrade -----------------------------------------------------------

TEST_F(SimReceiver, FirmwareAfterResetAndPluginChangeWhatTheModemReports) {
    // A short reset time, so each AT+CFUN=1 in the loop is quickly over.
    Start({"--reset-ms", "50"});
    // This first download happened before the upgrade started: it does not count.
    EXPECT_EQ(End(), kAck);
    EXPECT_EQ(m_term->Command("AT+WOPEN=0"), "AT+WOPEN=0\r\r\nOK\r\n");
    EXPECT_EQ(m_term->Command("AT+WOPEN=4"), "AT+WOPEN=4\r\r\nOK\r\n");
    // Files 2, 3 and 4 are expected to have these roles in this order; roles[n - 2] picks the one
    // for file n.
    const char* const roles[] = {"downloader", "firmware", "plugin"};
    for (int n = 2; n <= 4; ++n) {
        StartDownload();
        EXPECT_EQ(Send(1, TestBytes(128, n)), kAck);
        EXPECT_EQ(End(), kAck);
        auto file = m_sim->WaitForRecord("FILE " + std::to_string(n) + " ", 1s);
        ASSERT_TRUE(file);
        EXPECT_NE(file->find(std::string("role=") + roles[n - 2]), std::string::npos) << *file;
        if (n == 3) { // the new firmware runs only after a reset
            EXPECT_NE(m_term->Command("ATI3").find("\r\nR7.46.0."), std::string::npos);
        }
        // Resets the modem after each file; the drain checks that nothing follows the reset.
        EXPECT_EQ(m_term->Command("AT+CFUN=1"), "AT+CFUN=1\r\r\nOK\r\n");
        EXPECT_TRUE(m_term->Drain(150ms).empty());
    }
    // Restarting the application brings the plug-in back, and the modem now reports a release
    // other than the R7.46.0 seen before the firmware file's reset.
    EXPECT_EQ(m_term->Command("AT+WOPEN=1"), "AT+WOPEN=1\r\r\nOK\r\n");
    EXPECT_EQ(m_term->Command("AT+WIPCFG=3"), "AT+WIPCFG=3\r\r\nWIPsoft v5.42\r\n\r\nOK\r\n");
    EXPECT_EQ(m_term->Command("ATE1;I3"),
              "ATE1;I3\r\r\nR7.47.0.201108091301.Q2687RD 2131816 080911 17:01\r\n\r\nOK\r\n");
}

// --- a real sender ---------------------------------------------------------------------

struct SxCase {
    const char* name;
    // The number of bytes uploaded.
    std::size_t size;
    std::vector<std::string> simArgs;
    const char* check;
    // The number of NAK lines expected in the record.
    std::size_t naks;
};

void PrintTo(const SxCase& c, std::ostream* os) {
    *os << c.name;
}

class SxUpload : public SimReceiver, public ::testing::WithParamInterface<SxCase> {};

TEST_P(SxUpload, ArrivesByteForByte) {
    // NVX_SX_PATH is empty when sx was not found.
    if (std::string(NVX_SX_PATH).empty())
        GTEST_SKIP() << "lrzsz sx is not installed";
    const SxCase& c = GetParam();
    const bool crc = std::string(c.check) == "crc";
    Start(c.simArgs, crc ? "C" : kNak);
    TempDir dir;
    const std::string content = TestBytes(c.size, 16);
    dir.WriteFile("upload.bin", content);
    // sx waits for the next handshake; the one already read was ours.
    ASSERT_EQ(RunSx(m_sim->DevicePath(), {"-k", "-q", dir.File("upload.bin")}, 60s), 0);

    auto file = m_sim->WaitForRecord("FILE 1 ", 2s);
    ASSERT_TRUE(file);
    auto stored = m_sim->StoredFile(1);
    ASSERT_TRUE(stored);
    // sx fills its last block with Ctrl-Z bytes, so the stored file may be longer than the
    // content, and only by 0x1a bytes.
    ASSERT_GE(stored->size(), content.size());
    EXPECT_EQ(stored->substr(0, content.size()), content);
    EXPECT_TRUE(std::all_of(stored->begin() + static_cast<long>(content.size()), stored->end(),
                            [](char ch) { return ch == '\x1a'; }));
    // The size in the record is the stored size, padding included.
    EXPECT_NE(file->find(" size=" + std::to_string(stored->size()) + " "), std::string::npos);
    EXPECT_NE(file->find(std::string(" check=") + c.check), std::string::npos) << *file;
    EXPECT_EQ(Events("NAK").size(), c.naks);
}

// Wraps sends over 270 blocks of 1024 bytes, so block numbers pass 255. NakFault refuses block 3
// twice, which gives two NAK lines, and Paced limits the line to 19200 bit/s.
INSTANTIATE_TEST_SUITE_P(
    Sim, SxUpload,
    ::testing::Values(SxCase{"Crc", 5000, {}, "crc", 0},
                      SxCase{"Checksum", 3000, {"--checksum"}, "checksum", 0},
                      // More than 256 blocks: the block number wraps.
                      SxCase{"Wraps", 270 * 1024 + 7, {}, "crc", 0},
                      SxCase{"NakFault", 4096, {"--fault", "xfer:1:nak:3:2"}, "crc", 2},
                      // The upgrader's line speed, paced both ways.
                      SxCase{"Paced", 2100, {"--baud", "19200"}, "crc", 0}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
