#pragma once
// The view shows bytes as the PC's OEM code page 437 did, so box drawing and accented
// letters from the device look as they were meant to. Pure function.

#include <QString>
#include <cstdint>
#include <string_view>

// Unicode character of one byte: 32..126 as ASCII, 127 and 128..255 as code page 437,
// control codes as a space (the screen never holds them).
char16_t OemToUnicode(std::uint8_t byte);
// A row of screen cells as text.
QString OemToQString(std::string_view cells);
