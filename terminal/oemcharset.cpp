#include "terminal/oemcharset.h"

namespace {

// 127 and 128..255 of code page 437.
constexpr char16_t kUpperHalf[] = u"⌂"
                                  u"ÇüéâäàåçêëèïîìÄÅ"
                                  u"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
                                  u"áíóúñÑªº¿⌐¬½¼¡«»"
                                  u"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
                                  u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
                                  u"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
                                  u"αßΓπΣσµτΦΘΩδ∞φε∩"
                                  u"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
static_assert(sizeof kUpperHalf / sizeof kUpperHalf[0] == 129 + 1);

} // namespace

char16_t OemToUnicode(std::uint8_t byte) {
    if (byte < 32)
        return u' ';
    if (byte < 127)
        return static_cast<char16_t>(byte);
    return kUpperHalf[byte - 127];
}

QString OemToQString(std::string_view cells) {
    QString text(static_cast<qsizetype>(cells.size()), QChar(u' '));
    for (std::size_t i = 0; i < cells.size(); ++i)
        text[static_cast<qsizetype>(i)] = QChar(OemToUnicode(static_cast<std::uint8_t>(cells[i])));
    return text;
}
