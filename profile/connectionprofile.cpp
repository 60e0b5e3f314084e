#include "profile/connectionprofile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view nameOf(std::string_view entry, bool& hasEquals) {
    auto pos = entry.find('=');
    hasEquals = pos != std::string_view::npos;
    return hasEquals ? entry.substr(0, pos) : entry;
}

} // namespace

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

bool ParseDecimalInt(std::string_view text, int& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return false;
    long long result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        result = result * 10 + (text[i] - '0');
        if (result > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        result = -result;
    if (result > INT_MAX || result < INT_MIN)
        return false;
    value = static_cast<int>(result);
    return true;
}

void ConnectionProfile::SetText(std::string_view text) {
    auto nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            entries.emplace_back(text.substr(start));
            break;
        }
        entries.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    m_entries = std::move(entries);
}

void ConnectionProfile::LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot open file \"" + path + "\": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("Cannot read file \"" + path + "\"");
    SetText(text);
}

void ConnectionProfile::SaveFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Cannot create file \"" + path + "\": " + std::strerror(errno));
    for (const auto& entry : m_entries)
        out << entry << "\r\n";
    out.flush();
    if (!out)
        throw std::runtime_error("Cannot write file \"" + path + "\"");
}

std::string ConnectionProfile::ReadText(std::string_view name) const {
    for (const auto& entry : m_entries) {
        bool hasEquals = false;
        auto entryName = nameOf(entry, hasEquals);
        if (hasEquals && SameTextAscii(entryName, name))
            return entry.substr(entryName.size() + 1);
    }
    return {};
}

void ConnectionProfile::WriteText(std::string_view name, std::string_view value) {
    auto found = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        bool hasEquals = false;
        auto entryName = nameOf(*it, hasEquals);
        if (hasEquals && SameTextAscii(entryName, name)) {
            found = it;
            break;
        }
    }
    if (value.empty()) {
        if (found != m_entries.end())
            m_entries.erase(found);
        return;
    }
    std::string entry = std::string(name) + "=" + std::string(value);
    if (found != m_entries.end())
        *found = std::move(entry);
    else
        m_entries.push_back(std::move(entry));
}

int ConnectionProfile::ReadInt(std::string_view name, int defaultValue) const {
    int value = 0;
    return ParseDecimalInt(ReadText(name), value) ? value : defaultValue;
}

std::string ExecutablePath() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string ExecutableDir() {
    std::string path = ExecutablePath();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string SettingsFilePathFor(const std::string& executable) {
    auto slash = executable.rfind('/');
    auto dot = executable.rfind('.');
    bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? executable.substr(0, dot) : executable) + ".ini";
}

std::string SettingsFilePath() {
    return SettingsFilePathFor(ExecutablePath());
}
