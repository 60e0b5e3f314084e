/*
 * Builds the 256-entry CRC table at compile time and uses it to step an augmented CRC one byte at
 * a time. BlockCrc feeds a block's bytes and then two zero bytes, which turns the augmented
 * register into the plain CRC of the block. BlockChecksum only adds the bytes, and the caller
 * keeps the low byte.
 */
#include "transfer/crc.h"

namespace {

// For each i, the code puts i in the high byte and runs eight shift-and-xor steps. table[i] is
// then the remainder of i followed by eight zero bits.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> crcTable = MakeCrcTable();

} // namespace

const std::array<std::uint16_t, 256>& CrcTable() { return crcTable; }

std::uint16_t apUpdateCrc(std::uint8_t byte, std::uint16_t crc) {
    return static_cast<std::uint16_t>(crcTable[crc >> 8] ^ (crc << 8) ^ byte);
}

std::uint32_t apUpdateChecksum(std::uint8_t byte, std::uint32_t sum) { return sum + byte; }

std::uint16_t BlockCrc(std::span<const std::uint8_t> block) {
    std::uint16_t crc = 0;
    for (std::uint8_t byte : block)
        crc = apUpdateCrc(byte, crc);
    // These two zero bytes flush the augmented register. Without them the value would not match
    // the CRC the receiver computes.
    crc = apUpdateCrc(0, crc);
    return apUpdateCrc(0, crc);
}

std::uint32_t BlockChecksum(std::span<const std::uint8_t> block) {
    std::uint32_t sum = 0;
    for (std::uint8_t byte : block)
        sum = apUpdateChecksum(byte, sum);
    return sum;
}
