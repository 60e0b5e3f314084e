/*
 * Turns one TProgressFigures snapshot into the strings and percent of TProgressTexts, with no
 * state kept between calls. Small helpers map protocol and check numbers to names, shorten file
 * names by UTF-8 characters, and format ticks and seconds as "m:ss". They also compute throughput
 * and a rounded percent. ProgressTexts calls each helper once per refresh and fills every field.
 */
#include "transfer/progresstexts.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace {

constexpr std::size_t MaxShownNameChars = 18;

constexpr std::array<std::string_view, 10> ProtocolNames = {
    "None",   "Xmodem",  "XmodemCRC", "Xmodem1K", "Xmodem1KG",
    "Ymodem", "YmodemG", "Zmodem",    "Kermit",   "Ascii",
};

constexpr std::array<std::string_view, 6> CheckNames = {
    "No check", "Checksum", "Checksum2", "Crc16", "Crc32", "CrcKermit",
};

// snprintf cuts anything past 63 characters and always terminates, so the result ends at that
// terminator.
std::string Printf(const char* format, double value) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), format, value);
    return buffer.data();
}

// Whole blocks of `bytes`; a block length of 0 (no transfer has set one yet) counts as
// no blocks instead of dividing by zero.
std::int64_t Blocks(std::int64_t bytes, std::uint32_t blockLength) {
    return blockLength == 0 ? 0 : bytes / static_cast<std::int64_t>(blockLength);
}

// UTF-8 continuation bytes have the form 10xxxxxx; ShortFileName skips them, so a character counts
// once however many bytes it has.
bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

// Example: 75 gives "1:" then "15", so "1:15", padded to "  1:15"; 605 gives " 10:05". Texts
// longer than six columns are not cut.
std::string FormatMinSec(std::int64_t seconds) {
    std::string text = std::to_string(seconds / 60) + ":";
    const std::int64_t rest = seconds % 60;
    if (rest < 10)
        text += '0';
    text += std::to_string(rest);
    if (text.size() < 6)
        text.insert(0, 6 - text.size(), ' ');
    return text;
}

std::string ProtocolName(int type) {
    if (type < 0 || type >= static_cast<int>(ProtocolNames.size()))
        return std::string(ProtocolNames[0]);
    return std::string(ProtocolNames[static_cast<std::size_t>(type)]);
}

// Index 0 is the fallback, so method 0 and any unknown method both give "No check".
std::string CheckNameString(int method) {
    if (method < 1 || method >= static_cast<int>(CheckNames.size()))
        return std::string(CheckNames[0]);
    return std::string(CheckNames[static_cast<std::size_t>(method)]);
}

// Example: a 20-character ASCII name reaches i = 18 with 18 characters counted and returns its
// first 18 bytes plus "...". A name of exactly 18 characters comes back whole. The cut always
// falls on a lead byte.
std::string ShortFileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (IsContinuationByte(name[i]))
            continue;
        if (chars == MaxShownNameChars)
            return name.substr(0, i) + "...";
        ++chars;
    }
    return name;
}

// Ticks run at 18.2 a second, and bytes before InitialPosition are not counted. Example: 3640 new
// bytes in 182 ticks (10 s) gives 364 CPS.
double ProgressThroughput(const TProgressFigures& figures) {
    if (figures.ElapsedTicks == 0)
        return 0.0;
    const double bytes = static_cast<double>(figures.BytesTransferred) -
                         static_cast<double>(figures.InitialPosition);
    return bytes / (static_cast<double>(figures.ElapsedTicks) / 18.2);
}

int ProgressPercent(std::int32_t bytesTransferred, std::int32_t fileLength) {
    if (fileLength == 0)
        return 0;
    // Multiplying first keeps an exact half exact, so the tie rule decides it.
    const double percent = static_cast<double>(bytesTransferred) * 100.0 / fileLength;
    const double below = std::floor(percent);
    const double fraction = percent - below;
    double rounded = below;
    // Example: 1 of 8 is 12.5 and stays 12 because 12 is even; 3 of 8 is 37.5 and becomes 38.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0.0))
        rounded = below + 1.0;
    if (rounded < 0.0)
        return 0;
    if (rounded > 100.0)
        return 100;
    return static_cast<int>(rounded);
}

TProgressTexts ProgressTexts(const TProgressFigures& f) {
    TProgressTexts t;
    t.Protocol = ProtocolName(f.ProtocolType);
    t.BlockCheck = CheckNameString(f.BlockCheckMethod);
    t.FileName = ShortFileName(f.FileName);
    t.FileSize = std::to_string(f.FileLength);
    t.BlockSize = std::to_string(f.BlockLength);
    t.TotalBlocks = std::to_string(Blocks(f.FileLength, f.BlockLength));
    t.BytesTransferred = std::to_string(f.BytesTransferred);
    t.BytesRemaining = std::to_string(f.BytesRemaining);
    t.BlocksTransferred = std::to_string(Blocks(f.BytesTransferred, f.BlockLength));
    // Adding BlockLength - 1 rounds up, so a partly filled last block still counts: 1 byte left in
    // 128-byte blocks gives 1.
    t.BlocksRemaining = std::to_string(
        Blocks(static_cast<std::int64_t>(f.BytesRemaining) + f.BlockLength - 1, f.BlockLength));
    t.BlockErrors = std::to_string(f.BlockErrors);
    t.TotalErrors = std::to_string(f.TotalErrors);
    t.EstimatedTime = f.EstimatedSecs ? FormatMinSec(*f.EstimatedSecs) : UnknownMinSec;
    // Ticks to seconds as the engine converts them, widened so that long transfers cannot
    // overflow the product.
    t.ElapsedTime = FormatMinSec((static_cast<std::int64_t>(f.ElapsedTicks) + 9) * 92 / 1675);
    t.RemainingTime = f.RemainingSecs ? FormatMinSec(*f.RemainingSecs) : UnknownMinSec;

    const double cps = ProgressThroughput(f);
    t.Throughput = Printf("%5.0f", cps) + " CPS";
    // A line rate under 10 bit/s is below one character a second: treat it as unknown
    // rather than divide by zero.
    const std::int32_t lineCps = f.ActualBPS / 10;
    // Example: 9600 bit/s gives 960 line CPS, and a measured 864 CPS shows as 90%.
    const double efficiency = lineCps != 0 ? cps / lineCps * 100.0 : 0.0;
    t.Efficiency = Printf("%3.0f", efficiency) + "%";
    t.KermitWindows = std::to_string(f.KermitWindows);
    t.Status = f.StatusText;
    t.Progress = ProgressPercent(f.BytesTransferred, f.FileLength);
    return t;
}
