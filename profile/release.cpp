#include "profile/release.h"

#include <algorithm>
#include <filesystem>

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

int CompareReleases(std::string_view a, std::string_view b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && digit(a[endA]))
                ++endA;
            while (endB < b.size() && digit(b[endB]))
                ++endB;
            std::string_view numberA = a.substr(i, endA - i), numberB = b.substr(j, endB - j);
            while (numberA.size() > 1 && numberA.front() == '0')
                numberA.remove_prefix(1);
            while (numberB.size() > 1 && numberB.front() == '0')
                numberB.remove_prefix(1);
            if (numberA.size() != numberB.size())
                return numberA.size() < numberB.size() ? -1 : 1;
            if (const int order = numberA.compare(numberB); order != 0)
                return order;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

std::vector<std::string> ReleasesInFolder(const std::string& folder) {
    std::vector<std::string> releases;
    std::error_code error;
    std::filesystem::directory_iterator it(folder.empty() ? "." : folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view suffix = ".dwl";
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string stem = name.substr(0, name.size() - suffix.size());
        const auto mark = stem.rfind("_Q");
        if (mark == std::string::npos || mark == 0 || mark + 2 == stem.size())
            continue;
        const std::string release = stem.substr(0, mark);
        const std::string code = stem.substr(mark + 2);
        const bool codeOk = std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        std::error_code typeError;
        if (!codeOk || !IsValidRelease(release) || !it->is_regular_file(typeError))
            continue;
        if (std::find(releases.begin(), releases.end(), release) == releases.end())
            releases.push_back(release);
    }
    std::sort(releases.begin(), releases.end(),
              [](const std::string& a, const std::string& b) { return CompareReleases(a, b) > 0; });
    return releases;
}
