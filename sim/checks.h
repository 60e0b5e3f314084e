#pragma once
// Block checks the simulated modem verifies on received XMODEM blocks, and the digest it
// records for every received file. Written for the simulator alone: it is meant to be an
// independent peer of the upgrader, so it shares no code with the upgrader's transfer engine.

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
std::uint16_t Crc16Xmodem(std::string_view bytes);
// Low eight bits of the sum of the bytes.
std::uint8_t Checksum8(std::string_view bytes);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

} // namespace sim
