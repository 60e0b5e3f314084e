#pragma once
// Block checks of the transfer engine: CRC-16 with polynomial 0x1021 (the XMODEM CRC)
// and the 8-bit arithmetic checksum. Pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <span>

// table[i] is the CRC of the byte i shifted left by 8.
const std::array<std::uint16_t, 256>& CrcTable();

// One step of the augmented CRC: table[crc >> 8] ^ (crc << 8) ^ byte, cut to 16 bits.
// Feeding a block's bytes from 0 and then two zero bytes gives its CRC-16/XMODEM.
std::uint16_t apUpdateCrc(std::uint8_t byte, std::uint16_t crc);
// sum + byte; only the low 8 bits go on the wire.
std::uint32_t apUpdateChecksum(std::uint8_t byte, std::uint32_t sum);

// The CRC-16/XMODEM of a block, as sent after it (high byte first).
std::uint16_t BlockCrc(std::span<const std::uint8_t> block);
// The arithmetic sum of a block's bytes.
std::uint32_t BlockChecksum(std::span<const std::uint8_t> block);
