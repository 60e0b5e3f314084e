#pragma once
// Reading the modem's replies: the text tests the exchange and the sequencer make on what
// the device sent. Pure functions over byte strings; safe from any thread.
//
// Replies are bytes from an outside device. Nothing here trusts them: every search is
// bounded by the reply, and the hardware code that ends up in a file name is accepted only
// when it is plain ASCII letters and digits.

#include <string>
#include <string_view>

// Copy with a-z mapped to A-Z; every other byte unchanged (control bytes, digits and the
// binary mode-switch bytes pass through, so an expected 0x01 0x03 0x04 still matches).
std::string UpperAscii(std::string_view text);
char UpperAscii(char c);

// True when `needle` occurs in `haystack`. An empty needle is never found: an empty
// expected reply or an empty wanted release must not count as a match.
bool ContainsText(std::string_view haystack, std::string_view needle);

// The release number of a version reply: the (at most) two bytes after the first capital
// 'R' of the reply as received, converted as a C decimal conversion would (leading blanks
// and a sign allowed, stops at the first non-digit, no digits give 0). No 'R' gives 0.
// "R7.47" gives 7, "R73a" gives 73, a reply whose first 'R' is that of "ERROR" gives 0.
int ReleaseNumber(std::string_view reply);

// The modem's hardware code: what follows the first 'Q' (found without regard to case)
// up to the first blank after it, taken from the reply as received. Empty when there is no
// 'Q', no blank after it, a blank right after it, or when the code holds anything other
// than ASCII letters and digits - the code becomes part of a file name, and a reply such
// as "Q../../x " must never lead to a file outside the program's directory.
std::string HardwareCode(std::string_view reply);

// True when `code` is non-empty and made only of ASCII letters and digits.
bool IsSafeHardwareCode(std::string_view code);

// The modem's serial number (its IMEI) in a reply to AT+CGSN: a line of 14 to 17 digits,
// alone or after "+CGSN:", blanks around it allowed. Empty for anything else (ERROR, garbage,
// a number of another length, digits within other text).
std::string ModemSerialOf(std::string_view reply);

// The modem's answer to a query without the echo of the command ("AT..."), the final "OK"
// or "ERROR" and blank lines: the lines left, each trimmed, joined by one blank. "" when
// nothing is left.
std::string AnswerLines(std::string_view reply);
