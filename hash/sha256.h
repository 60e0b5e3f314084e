#pragma once
// SHA-256 of a byte stream, fed in pieces. Used to tell that a firmware file is exactly the
// one that was checked, and to record what was sent. One object per stream; no shared state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void Add(const void* data, std::size_t size);
    void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }
    // Ends the stream; the object must not be fed again afterwards.
    Digest Finish();

    // 64 lower-case hex digits, as sha256sum prints them.
    static std::string Hex(const Digest& digest);
    static std::string HexOf(std::string_view bytes);

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> m_state;
    std::array<std::uint8_t, 64> m_buffer{};
    std::size_t m_buffered = 0;
    std::uint64_t m_length = 0; // bytes fed so far
};
