// Block checks and block framing: the pure pieces of the transmitter.

#include <gtest/gtest.h>

#include "transfer/crc.h"
#include "transfer/xmodem.h"
#include "transferrig.h"

namespace {

// Gives a view over the string's bytes without copying, so the string must outlive it.
std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(BlockCheck, CrcTableHoldsTheCrcOfEachByteShiftedLeft) {
    const auto& table = CrcTable();
    EXPECT_EQ(table[0], 0x0000);
    // Entry 1 is the CRC-16 polynomial 0x1021 itself, and entry 2 is the same value shifted one
    // bit left.
    EXPECT_EQ(table[1], 0x1021);
    EXPECT_EQ(table[2], 0x2042);
    EXPECT_EQ(table[0x80], 0x9188);
    EXPECT_EQ(table[0xFF], 0x1EF0);
    // Each entry is the CRC of the single byte given by its index, checked against the rig's
    // reference.
    for (unsigned i = 0; i < 256; ++i)
        EXPECT_EQ(table[i], ReferenceCrc(std::string(1, static_cast<char>(i)))) << i;
}

TEST(BlockCheck, BlockCrcIsCrc16Xmodem) {
    struct Case {
        std::string Input;
        std::uint16_t Crc;
        // Sum is the plain byte sum in 32 bits. For "123456789" the digits 49 to 57 add to 477,
        // and 1024 bytes of 0x1A add to 26624.
        std::uint32_t Sum;
    };
    const Case cases[] = {
        {"", 0x0000, 0},
        {"123456789", 0x31C3, 477}, // the published check value
        {"A", 0x58E5, 65},
        {std::string(1024, '\x1A'), ReferenceCrc(std::string(1024, '\x1A')), 1024 * 0x1A},
        {std::string(128, '\xFF'), ReferenceCrc(std::string(128, '\xFF')), 128 * 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BlockCrc(Bytes(c.Input)), c.Crc) << c.Input.size();
        EXPECT_EQ(BlockChecksum(Bytes(c.Input)), c.Sum) << c.Input.size();
    }
    // Uses a 5000-byte pattern, longer than any block.
    const std::string random = Pattern(5000, 3);
    EXPECT_EQ(BlockCrc(Bytes(random)), ReferenceCrc(random));
}

TEST(BlockCheck, UpdateCrcIsTheAugmentedStep) {
    // Feeding "123456789" then two zero bytes step by step gives the check value.
    std::uint16_t crc = 0;
    for (char c : std::string("123456789"))
        crc = apUpdateCrc(static_cast<std::uint8_t>(c), crc);
    crc = apUpdateCrc(0, apUpdateCrc(0, crc));
    EXPECT_EQ(crc, 0x31C3);
    // 0x1FF plus 0xFF gives 0x2FE.
    EXPECT_EQ(apUpdateChecksum(0xFF, 0x1FFu), 0x2FEu) << "the sum is not cut to 8 bits";
}

struct FrameCase {
    const char* Name;
    std::uint8_t Start;
    std::uint32_t Number;
    std::size_t Length;
    bool Crc;
    // WireNumber is the block number as sent: the number modulo 256.
    std::uint8_t WireNumber;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.Name; }

class BlockFraming : public ::testing::TestWithParam<FrameCase> {};

TEST_P(BlockFraming, StartNumberComplementDataCheck) {
    const FrameCase& c = GetParam();
    const std::string data = Pattern(c.Length, c.Number);
    std::vector<std::uint8_t> out;
    const std::uint32_t check = xpFrameBlock(c.Start, c.Number, Bytes(data), c.Crc, out);
    // The frame is the start byte, the number, its complement, the data, then two CRC bytes or one
    // checksum byte. A 1K CRC block is therefore 1029 bytes.
    ASSERT_EQ(out.size(), 3 + c.Length + (c.Crc ? 2 : 1));
    EXPECT_EQ(out[0], c.Start);
    EXPECT_EQ(out[1], c.WireNumber);
    EXPECT_EQ(out[2], 255 - c.WireNumber);
    EXPECT_EQ(std::string(out.begin() + 3, out.begin() + 3 + static_cast<long>(c.Length)), data);
    if (c.Crc) {
        const std::uint16_t crc = ReferenceCrc(data);
        EXPECT_EQ(check, crc);
        EXPECT_EQ(out[3 + c.Length], crc >> 8) << "high byte first";
        EXPECT_EQ(out[4 + c.Length], crc & 0xFF);
    } else {
        unsigned sum = 0;
        for (unsigned char b : data)
            sum += b;
        EXPECT_EQ(check, sum);
        // Only the low eight bits of the sum go out, while the returned check is the whole sum.
        EXPECT_EQ(out[3 + c.Length], sum & 0xFF);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockFraming,
    ::testing::Values(FrameCase{"OneKCrc", cStx, 1, 1024, true, 0x01},
                      FrameCase{"OneKChecksum", cStx, 2, 1024, false, 0x02},
                      FrameCase{"ShortCrc", cSoh, 255, 128, true, 0xFF},
                      FrameCase{"Block256WrapsToZero", cStx, 256, 1024, true, 0x00},
                      FrameCase{"Block257", cSoh, 257, 128, false, 0x01}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST(BlockFraming, RepliesAndCancelSequence) {
    // 0x06, 0x15 and 0x18 are the ASCII ACK, NAK and CAN. Anything else, 'C' included, is Other.
    EXPECT_EQ(xpClassifyReply(0x06), ReplyKind::Ack);
    EXPECT_EQ(xpClassifyReply(0x15), ReplyKind::Nak);
    EXPECT_EQ(xpClassifyReply(0x18), ReplyKind::Can);
    EXPECT_EQ(xpClassifyReply('C'), ReplyKind::Other);
    // The cancel sequence is three CANs, then three backspaces.
    EXPECT_EQ(xpCancelSequence(), std::string("\x18\x18\x18\x08\x08\x08"));
}

TEST(BlockFraming, StateNamesForTheDispatchLog) {
    // The dispatch log uses these short names for the transmitter states.
    EXPECT_EQ(xpStateName(txWaitFreeSpace), "txWtFreeSpc");
    EXPECT_EQ(xpStateName(txReplyPending), "txRplyPnding");
    EXPECT_EQ(xpStateName(txFirstEndOfTransmit), "txFirstEOT");
    EXPECT_EQ(xpStateName(txRestEndOfTransmit), "txRestEOT");
    EXPECT_EQ(xpStateName(txDone), "txDone");
}

} // namespace
