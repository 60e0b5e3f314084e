// The texts of the progress window, computed from plain figures.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "transfer/progresstexts.h"
#include "transfer/protocoldata.h"

// Lets gtest print every field when a comparison fails; the time, throughput and efficiency texts
// are quoted so their leading spaces show.
void PrintTo(const TProgressTexts& t, std::ostream* os) {
    *os << "{" << t.Protocol << " | " << t.BlockCheck << " | " << t.FileName << " | " << t.FileSize
        << " | " << t.BlockSize << " | " << t.TotalBlocks << " | " << t.BytesTransferred << " | "
        << t.BytesRemaining << " | " << t.BlocksTransferred << " | " << t.BlocksRemaining << " | "
        << t.BlockErrors << " | " << t.TotalErrors << " | '" << t.EstimatedTime << "' | '"
        << t.ElapsedTime << "' | '" << t.RemainingTime << "' | '" << t.Throughput << "' | '"
        << t.Efficiency << "' | " << t.KermitWindows << " | " << t.Status << " | " << t.Progress
        << "}";
}

namespace {

// Minutes are right-aligned in three columns before the colon and seconds always take two digits;
// from 10000 minutes on the text grows past six columns instead of being cut.
TEST(FormatMinSec, PadsToSixColumnsWithTwoDigitSeconds) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0, "  0:00"},    {5, "  0:05"},     {59, "  0:59"},       {60, "  1:00"},
        {75, "  1:15"},   {599, "  9:59"},   {3599, " 59:59"},     {5999, " 99:59"},
        {6000, "100:00"}, {59999, "999:59"}, {600000, "10000:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatMinSec(c.seconds), c.text) << c.seconds << " s";
}

// Any type past ptAscii, and any negative one, falls back to "None".
TEST(NameTables, ProtocolNamesFollowTheEnumeration) {
    const std::vector<std::pair<int, const char*>> cases = {
        {ptNoProtocol, "None"},
        {ptXmodem, "Xmodem"},
        {ptXmodemCRC, "XmodemCRC"},
        {ptXmodem1K, "Xmodem1K"},
        {ptXmodem1KG, "Xmodem1KG"},
        {ptYmodem, "Ymodem"},
        {ptYmodemG, "YmodemG"},
        {ptZmodem, "Zmodem"},
        {ptKermit, "Kermit"},
        {ptAscii, "Ascii"},
        {ptAscii + 1, "None"},
        {255, "None"},
        {-1, "None"},
    };
    for (const auto& [type, name] : cases)
        EXPECT_EQ(ProtocolName(type), name) << "type " << type;
}

// Methods outside the table on either side give "No check", the same text as bcmNone.
TEST(NameTables, BlockCheckNamesAndNoCheckForTheRest) {
    const std::vector<std::pair<int, const char*>> cases = {
        {bcmNone, "No check"},     {bcmChecksum, "Checksum"}, {bcmChecksum2, "Checksum2"},
        {bcmCrc16, "Crc16"},       {bcmCrc32, "Crc32"},       {bcmCrcK, "CrcKermit"},
        {bcmCrcK + 1, "No check"}, {255, "No check"},         {-1, "No check"},
    };
    for (const auto& [method, name] : cases)
        EXPECT_EQ(CheckNameString(method), name) << "method " << method;
}

// Only the part after the last slash is shown, so a path ending in a slash shows nothing; past 18
// characters the first 18 are kept and "..." is added, so "ads_WIPSoft_256KB.wpb.dwl" keeps
// "ads_WIPSoft_256KB." and ends in four dots.
TEST(ShortFileName, ShowsTheNamePartCutAfter18Characters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"dwl.dwl", "dwl.dwl"},
        {"/opt/nvx/dwl.dwl", "dwl.dwl"},
        {"/opt/nvx/", ""},
        {"/opt/nvx/abcdefghijklmnopqr", "abcdefghijklmnopqr"},     // 18: unchanged
        {"/opt/nvx/abcdefghijklmnopqrs", "abcdefghijklmnopqr..."}, // 19: cut
        {"ads_WIPSoft_256KB.wpb.dwl", "ads_WIPSoft_256KB...."},
        // The directory never counts, however long.
        {"/a/very/long/directory/name/that/goes/on/x.dwl", "x.dwl"},
        // Characters, not bytes: 18 two-byte characters stay whole, the 19th is cut.
        {"/x/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"/x/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9Z",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9..."},
    };
    for (const auto& [path, shown] : cases)
        EXPECT_EQ(ShortFileName(path), shown) << path;
}

// Worked ties: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38, 3 of 200 is 1.5 and gives
// 2, 1 of 200 is 0.5 and gives 0. A zero length gives 0, negative or oversized counts stay within
// 0 to 100, and the last row must give 100 although 2147483647 times 100 does not fit in 32 bits.
TEST(ProgressPercent, RoundsToNearestWithTiesToEvenWithinTheRange) {
    struct Case {
        std::int32_t transferred;
        std::int32_t length;
        int percent;
    };
    const std::vector<Case> cases = {
        {0, 0, 0},         {1024, 0, 0}, // empty file
        {0, 1025, 0},      {1024, 1025, 100},
        {1025, 1025, 100}, {1, 3, 33},
        {2, 3, 67},        {1, 8, 12},
        {3, 8, 38},        {5, 8, 62},
        {7, 8, 88}, // exact halves
        {1, 200, 0},       {3, 200, 2},
        {2048, 1025, 100}, // more acknowledged than the file holds: the bar stays full
        {-5, 100, 0},      {2147483647, 2147483647, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressPercent(c.transferred, c.length), c.percent)
            << c.transferred << " of " << c.length;
}

// A report part-way through a two-block file: one 1024-byte block of 1025 bytes
// acknowledged after 18 ticks on a 19200 bit/s line.
TProgressFigures MidTransfer() {
    TProgressFigures f;
    f.ProtocolType = ptXmodem1K;
    f.BlockCheckMethod = bcmCrc16;
    f.FileName = "/opt/nvx/dwl.dwl";
    f.FileLength = 1025;
    f.BlockLength = 1024;
    // 1024 of 1025 bytes acknowledged: 99.9 percent, one whole block done and one byte, hence one
    // block, still to go.
    f.BytesTransferred = 1024;
    f.BytesRemaining = 1;
    f.BlockErrors = 1;
    f.TotalErrors = 3;
    f.ElapsedTicks = 18;
    // 19200 bit/s at 10 bits a character is the 1920 characters a second that the efficiency
    // divides by.
    f.ActualBPS = 19200;
    // Both go through the minute:second format: 75 s shows as "  1:15" and 6000 s as "100:00".
    f.EstimatedSecs = 75;
    f.RemainingSecs = 6000;
    f.StatusText = "OK";
    return f;
}

TEST(ProgressTexts, AllValuesOfAReportInOrder) {
    TProgressTexts expected;
    expected.Protocol = "Xmodem1K";
    expected.BlockCheck = "Crc16";
    expected.FileName = "dwl.dwl";
    expected.FileSize = "1025";
    expected.BlockSize = "1024";
    // The total is 1025 / 1024 rounded down to 1, blocks done 1024 / 1024 = 1, and the 1 byte
    // remaining rounds up to 1 block.
    expected.TotalBlocks = "1";
    expected.BytesTransferred = "1024";
    expected.BytesRemaining = "1";
    expected.BlocksTransferred = "1";
    expected.BlocksRemaining = "1";
    expected.BlockErrors = "1";
    expected.TotalErrors = "3";
    expected.EstimatedTime = "  1:15";
    expected.ElapsedTime = "  0:01"; // (18 + 9) * 92 / 1675
    expected.RemainingTime = "100:00";
    expected.Throughput = " 1035 CPS"; // 1024 / (18 / 18.2)
    expected.Efficiency = " 54%";      // 1035.4 / 1920 * 100
    expected.KermitWindows = "0";
    expected.Status = "OK";
    expected.Progress = 100; // 99.9 rounds up
    EXPECT_EQ(ProgressTexts(MidTransfer()), expected);
}

TEST(ProgressTexts, EdgeReports) {
    struct Case {
        const char* what;
        void (*change)(TProgressFigures&);
        void (*check)(const TProgressTexts&);
    };
    // Each case changes a few figures of the mid-transfer report and checks the texts that follow;
    // the hours case traces as (39045157 + 9) * 92 / 1675 = 2144570 s, shown as 35742:50, through
    // a product of 3592155272 that is beyond the int32 range.
    const std::vector<Case> cases = {
        {"zero elapsed ticks: no throughput yet", [](TProgressFigures& f) { f.ElapsedTicks = 0; },
         [](const TProgressTexts& t) {
             // With no ticks the throughput is 0 instead of a division by zero and the efficiency
             // follows it; the elapsed time (0 + 9) * 92 / 1675 rounds down to 0.
             EXPECT_EQ(t.Throughput, "    0 CPS");
             EXPECT_EQ(t.Efficiency, "  0%");
             EXPECT_EQ(t.ElapsedTime, "  0:00");
         }},
        {"unknown line speed: no efficiency", [](TProgressFigures& f) { f.ActualBPS = 0; },
         [](const TProgressTexts& t) {
             EXPECT_EQ(t.Throughput, " 1035 CPS");
             // The throughput still comes from bytes and ticks; only the efficiency, which divides
             // by the line speed, falls to 0, as it also does at 9 bit/s, under one character a
             // second.
             EXPECT_EQ(t.Efficiency, "  0%");
         }},
        {"line speed under one character a second", [](TProgressFigures& f) { f.ActualBPS = 9; },
         [](const TProgressTexts& t) { EXPECT_EQ(t.Efficiency, "  0%"); }},
        {"a resumed transfer counts only what this one sent",
         [](TProgressFigures& f) {
             // Only 1024 - 512 = 512 bytes were sent in 182 ticks, 10 s at 18.2 ticks a second, so
             // the throughput is 51.2, shown as 51.
             f.InitialPosition = 512;
             f.ElapsedTicks = 182;
         },
         [](const TProgressTexts& t) { EXPECT_EQ(t.Throughput, "   51 CPS"); }},
        {"19-character name",
         [](TProgressFigures& f) { f.FileName = "/opt/nvx/R7_47_firmware_imag"; },
         [](const TProgressTexts& t) { EXPECT_EQ(t.FileName, "R7_47_firmware_ima..."); }},
        {"18-character name",
         [](TProgressFigures& f) { f.FileName = "/opt/nvx/R7_47_firmware_ima"; },
         [](const TProgressTexts& t) { EXPECT_EQ(t.FileName, "R7_47_firmware_ima"); }},
        {"zero-length file",
         [](TProgressFigures& f) {
             // With a zero length the bar stays at 0 even though nothing remains.
             f.FileLength = 0;
             f.BytesTransferred = 0;
             f.BytesRemaining = 0;
         },
         [](const TProgressTexts& t) {
             EXPECT_EQ(t.Progress, 0);
             EXPECT_EQ(t.FileSize, "0");
             EXPECT_EQ(t.TotalBlocks, "0");
             EXPECT_EQ(t.BlocksRemaining, "0");
         }},
        {"no block length yet", [](TProgressFigures& f) { f.BlockLength = 0; },
         [](const TProgressTexts& t) {
             // Without a block length every block count is 0 rather than a division by zero.
             EXPECT_EQ(t.BlockSize, "0");
             EXPECT_EQ(t.TotalBlocks, "0");
             EXPECT_EQ(t.BlocksTransferred, "0");
             EXPECT_EQ(t.BlocksRemaining, "0");
         }},
        {"start of a 1025-byte file",
         [](TProgressFigures& f) {
             f.BytesTransferred = 0;
             // 1025 bytes left need two blocks of 1024, so the remaining count rounds up.
             f.BytesRemaining = 1025;
         },
         [](const TProgressTexts& t) {
             EXPECT_EQ(t.BlocksTransferred, "0");
             EXPECT_EQ(t.BlocksRemaining, "2");
             EXPECT_EQ(t.Progress, 0);
         }},
        {"whole file acknowledged",
         [](TProgressFigures& f) {
             // 1025 / 1024 rounds down to one block done, and no bytes left means no block left.
             f.BytesTransferred = 1025;
             f.BytesRemaining = 0;
         },
         [](const TProgressTexts& t) {
             EXPECT_EQ(t.BlocksTransferred, "1");
             EXPECT_EQ(t.BlocksRemaining, "0");
             EXPECT_EQ(t.Progress, 100);
         }},
        {"short block in flight", [](TProgressFigures& f) { f.BlockLength = 128; },
         [](const TProgressTexts& t) {
             // With 128-byte blocks 1025 / 128 and 1024 / 128 both round down to 8, while the one
             // byte left still counts as a block.
             EXPECT_EQ(t.BlockSize, "128");
             EXPECT_EQ(t.TotalBlocks, "8");
             EXPECT_EQ(t.BlocksTransferred, "8");
             EXPECT_EQ(t.BlocksRemaining, "1");
         }},
        {"names out of the tables",
         [](TProgressFigures& f) {
             // ptAscii + 1 is past the name table and gives "None"; bcmNone is in the table
             // itself.
             f.ProtocolType = ptAscii + 1;
             f.BlockCheckMethod = bcmNone;
         },
         [](const TProgressTexts& t) {
             EXPECT_EQ(t.Protocol, "None");
             EXPECT_EQ(t.BlockCheck, "No check");
         }},
        {"a transfer running for hours does not overflow the elapsed time",
         [](TProgressFigures& f) { f.ElapsedTicks = 39045157; },
         [](const TProgressTexts& t) { EXPECT_EQ(t.ElapsedTime, "35742:50"); }},
    };
    // Each case starts from a new MidTransfer, so no change carries over, and SCOPED_TRACE names
    // the case in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TProgressFigures figures = MidTransfer();
        c.change(figures);
        c.check(ProgressTexts(figures));
    }
}

} // namespace
