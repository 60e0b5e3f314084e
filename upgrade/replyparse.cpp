/*
 * Reads the text a modem sent back: its release number, its hardware code, its serial number, and
 * its answer without the echo and status lines. Every function is a pure computation over the
 * given bytes, with its own ASCII-only case and digit tests. AnswerLines and ModemSerialOf split
 * the reply at each CR or LF and trim blanks and tabs at both ends of each line.
 */
#include "upgrade/replyparse.h"

namespace {

// The six bytes that isspace accepts in the C locale, tested without any locale.
bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsAsciiAlnum(char c) {
    return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// strtol-style decimal conversion of a short text; never overflows (at most two digits).
int DecimalPrefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int value = 0;
    // Stops at the first non-digit: " 7" gives 7, "-5" gives -5, and "7." gives 7.
    for (; i < text.size() && IsAsciiDigit(text[i]); ++i)
        value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

} // namespace

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        c = UpperAscii(c);
    return upper;
}

bool ContainsText(std::string_view haystack, std::string_view needle) {
    return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

int ReleaseNumber(std::string_view reply) {
    // The search is case-sensitive. An 'R' in the last byte gives substr an empty text, so the
    // result is 0.
    std::size_t r = reply.find('R');
    if (r == std::string_view::npos)
        return 0;
    return DecimalPrefix(reply.substr(r + 1, 2));
}

std::string HardwareCode(std::string_view reply) {
    // The index found in the upper-cased copy is valid in reply, because UpperAscii keeps every
    // byte in its place.
    std::size_t q = UpperAscii(reply).find('Q');
    if (q == std::string::npos)
        return {};
    std::string_view rest = reply.substr(q + 1);
    // "Q2406 B" leaves "2406 B", so the code is "2406". A blank right after the 'Q' leaves an
    // empty code, which IsSafeHardwareCode refuses.
    std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos)
        return {};
    std::string_view code = rest.substr(0, blank);
    return IsSafeHardwareCode(code) ? std::string(code) : std::string();
}

bool IsSafeHardwareCode(std::string_view code) {
    if (code.empty())
        return false;
    for (char c : code) {
        if (!IsAsciiAlnum(c))
            return false;
    }
    return true;
}

std::string AnswerLines(std::string_view reply) {
    std::string answer;
    std::size_t start = 0;
    // With <=, an empty reply or a trailing line break still gives one empty last line, which is
    // skipped. The loop ends once start passes the size.
    while (start <= reply.size()) {
        std::size_t end = reply.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = reply.size();
        std::string_view line = reply.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        const std::string upper = UpperAscii(line);
        // The prefix test drops every line that starts with "AT", not only the echo of the
        // command.
        if (line.empty() || upper == "OK" || upper == "ERROR" || upper.rfind("AT", 0) == 0)
            continue;
        if (!answer.empty())
            answer.push_back(' ');
        answer.append(line);
    }
    return answer;
}

std::string ModemSerialOf(std::string_view reply) {
    std::size_t start = 0;
    // The < test, unlike AnswerLines, skips the empty tail, which could never hold a serial
    // number.
    while (start < reply.size()) {
        std::size_t end = reply.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = reply.size();
        std::string_view line = reply.substr(start, end - start);
        start = end + 1;
        const auto trim = [](std::string_view& text) {
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                text.remove_suffix(1);
        };
        trim(line);
        // On a line shorter than six bytes, substr takes the whole line, so the comparison simply
        // fails.
        if (UpperAscii(line.substr(0, 6)) == "+CGSN:") {
            line.remove_prefix(6);
            trim(line);
        }
        const bool digits =
            !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
        // "+CGSN: 356938035643809" is trimmed to 15 digits and returned.
        if (digits && line.size() >= 14 && line.size() <= 17)
            return std::string(line);
    }
    return {};
}
