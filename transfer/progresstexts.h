#pragma once
// The texts of the transfer progress window, computed from plain figures so that they can
// be checked without a transfer or a screen. The window (app/standarddisplay.h) gathers the
// figures from the transfer component and shows the texts; nothing here touches Qt.

#include <cstdint>
#include <optional>
#include <string>

// Seconds as minutes and two-digit seconds, right-aligned in six columns ("  1:15").
std::string FormatMinSec(std::int64_t seconds);
// A time not known yet, in the same six columns.
inline constexpr const char* UnknownMinSec = "  -:--";
// Name of a TProtocolType value; a value outside the table gives "None".
std::string ProtocolName(int type);
// Name of a TBlockCheckMethod value; bcmNone and unknown values give "No check".
std::string CheckNameString(int method);
// The name part of a path (after the last '/'), cut to 18 characters plus "..." when
// longer. Characters, not bytes: a UTF-8 name is never cut inside a character.
std::string ShortFileName(const std::string& path);

// What the window reads from the transfer component for one refresh.
struct TProgressFigures {
    int ProtocolType = 0;
    int BlockCheckMethod = 0;
    std::string FileName;
    std::int32_t FileLength = 0;
    std::uint32_t BlockLength = 0;
    std::int32_t BytesTransferred = 0;
    std::int32_t BytesRemaining = 0;
    std::uint32_t BlockErrors = 0;
    std::uint32_t TotalErrors = 0;
    std::uint32_t ElapsedTicks = 0;
    std::int32_t InitialPosition = 0;
    std::int32_t ActualBPS = 0;
    // The whole file and what is left of it at the rate measured over the last seconds;
    // nothing while the rate is not known yet.
    std::optional<std::int64_t> EstimatedSecs;
    std::optional<std::int64_t> RemainingSecs;
    std::uint32_t KermitWindows = 0; // windows in use; 0 for every protocol but Kermit
    std::string StatusText;          // the component's text of its ProtocolStatus
};

// The refreshed values, in the order the window sets them.
struct TProgressTexts {
    std::string Protocol;
    std::string BlockCheck;
    std::string FileName;
    std::string FileSize;
    std::string BlockSize;
    std::string TotalBlocks;
    std::string BytesTransferred;
    std::string BytesRemaining;
    std::string BlocksTransferred;
    std::string BlocksRemaining;
    std::string BlockErrors;
    std::string TotalErrors;
    std::string EstimatedTime;
    std::string ElapsedTime;
    std::string RemainingTime;
    std::string Throughput;
    std::string Efficiency;
    std::string KermitWindows;
    std::string Status;
    int Progress = 0; // percent, 0..100

    bool operator==(const TProgressTexts&) const = default;
};

// Characters per second since the transfer started (0 before the first tick).
double ProgressThroughput(const TProgressFigures& figures);
// Percent of the file acknowledged, rounded to the nearest integer with ties to even,
// 0 for an empty file, kept within 0..100.
int ProgressPercent(std::int32_t bytesTransferred, std::int32_t fileLength);
TProgressTexts ProgressTexts(const TProgressFigures& figures);
