/*
 * Keeps the first line only, drops control bytes and DEL but keeps bytes 0x80 and up, trims
 * trailing spaces, then cuts to maxLength; an unreadable or empty file gives "".
 */
#include "serial/sysfs.h"

#include <fstream>

std::string ReadSysfsAttribute(const std::filesystem::path& path, std::size_t maxLength) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    std::string text;
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f)
            text += c;
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.size() > maxLength)
        text.resize(maxLength);
    return text;
}
