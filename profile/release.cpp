#include "profile/release.h"

bool IsValidRelease(std::string_view release) {
    if (release.find("..") != std::string_view::npos)
        return false;
    for (char c : release) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}
