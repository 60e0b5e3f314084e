// The text tests on modem replies: release number, hardware code, matching rules.

#include <gtest/gtest.h>

#include "upgrade/replyparse.h"

namespace {

using namespace std::string_literals;

struct ReleaseCase {
    const char* reply;
    int number;
};

TEST(ReleaseNumber, TwoBytesAfterTheFirstCapitalR) {
    const ReleaseCase cases[] = {
        {"R7.47.0.201108091301 Q2687RD 080911", 7},
        {"R73a", 73},
        {"R70 Q2687RD ", 70},
        {"R71", 71},
        {"R715", 71},      // at most two characters
        {"R 5", 5},        // a leading blank is allowed
        {"R-3", -3},       // so is a sign
        {"R+", 0},         // a sign without digits
        {"R", 0},          // nothing after the R
        {"r7.47", 0},      // only a capital R counts
        {"no release", 0}, // no R at all
        {"ERROR R7.4", 0}, // the first capital R is that of ERROR
        {"xR9", 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReleaseNumber(c.reply), c.number) << c.reply;
}

struct CodeCase {
    const char* name;
    std::string reply;
    std::string code; // "" = invalid
};

TEST(HardwareCode, LettersAndDigitsBetweenQAndTheFirstBlank) {
    const CodeCase cases[] = {
        {"usual reply", "R7.46.0 Q2687RD 080911\r\nOK", "2687RD"},
        {"lower-case q, code as received", "r7.46 q2687rd x", "2687rd"},
        {"first Q wins", "Q12 Q34 ", "12"},
        {"no Q", "R7.46.0 2687RD OK", ""},
        {"no blank after Q", "R7.46.0 Q2687RD\r\nOK", ""},
        {"blank right after Q", "R7.46.0 Q 2687RD", ""},
        {"blank only before Q", "R7.46 Q2687RD", ""},
        {"parent directory", "R7.46 Q../../x ", ""},
        {"absolute path", "R7.46 Q/etc/passwd ", ""},
        {"slash inside", "R7.46 Q26/87 ", ""},
        {"wildcard star", "R7.46 Q* ", ""},
        {"wildcard question mark", "R7.46 Q26?7RD ", ""},
        {"control byte",
         "R7.46 Q26\x01"
         "87 "s,
         ""},
        {"line break before the blank", "R7.46 Q2687RD\r\nOK ", ""},
        {"NUL byte",
         "R7.46 Q26\0"
         "87 "s,
         ""},
        {"high byte",
         "R7.46 Q26\xC3\x9C"
         "87 ",
         ""},
        {"dot", "R7.46 Q2687.RD ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HardwareCode(c.reply), c.code) << c.name;
}

TEST(ReplyText, MatchingRules) {
    EXPECT_EQ(UpperAscii("ok\x01\x15 wipsoft\xE9"), "OK\x01\x15 WIPSOFT\xE9");
    EXPECT_EQ(UpperAscii('k'), 'K');
    EXPECT_EQ(UpperAscii('\x15'), '\x15');
    EXPECT_TRUE(ContainsText("R7.47.0", "R7.47.0"));
    EXPECT_FALSE(ContainsText("R7.47.0", "r7.47.0"));
    // An empty needle never matches: an empty FWV must not make every modem up to date.
    EXPECT_FALSE(ContainsText("anything", ""));
    EXPECT_FALSE(ContainsText("", ""));
    EXPECT_TRUE(IsSafeHardwareCode("2687RD"));
    EXPECT_FALSE(IsSafeHardwareCode(""));
}

} // namespace

TEST(ModemSerial, ALineOfFourteenToSeventeenDigits) {
    struct Case {
        const char* reply;
        const char* serial;
    };
    const Case cases[] = {
        {"AT+CGSN\r\r\n354270090123456\r\n\r\nOK\r\n", "354270090123456"},
        {"\r\n+CGSN: 35427009012345678\r\n\r\nOK\r\n", "35427009012345678"},
        {"\r\n  35427009012345 \r\nOK\r\n", "35427009012345"},
        {"AT+CGSN\r\r\nERROR\r\n", ""},
        {"\r\n+CME ERROR: 354270090123456\r\n", ""},
        {"\r\n3542700901234\r\nOK\r\n", ""},        // 13 digits
        {"\r\n354270090123456789\r\nOK\r\n", ""},   // 18 digits
        {"\r\n35427-0090123456\r\nOK\r\n", ""},     // not digits only
        {"\r\nIMEI 354270090123456\r\nOK\r\n", ""}, // digits within other text
        {"\x01\x03\x04\xff\xfe", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModemSerialOf(c.reply), c.serial) << c.reply;
}
