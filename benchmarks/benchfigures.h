#pragma once
// What the benchmarks share: CPU time of this process, and sizes as options take and
// tables print them.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/resource.h>

inline double CpuSeconds(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double SelfCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return CpuSeconds(usage);
}

// "64 KiB", "1 MiB", "1000 B".
inline std::string SizeText(std::size_t bytes) {
    char text[32];
    if (bytes % (1024 * 1024) == 0)
        std::snprintf(text, sizeof text, "%zu MiB", bytes / (1024 * 1024));
    else if (bytes % 1024 == 0)
        std::snprintf(text, sizeof text, "%zu KiB", bytes / 1024);
    else
        std::snprintf(text, sizeof text, "%zu B", bytes);
    return text;
}

// A byte count that may end in K or M (KiB, MiB); nothing for 0, a bad text, or more than
// `limit` before the unit.
inline std::optional<std::size_t> ParseSize(const std::string& text, unsigned long long limit) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str())
        return std::nullopt;
    const std::string unit(end);
    std::size_t factor = 1;
    if (unit == "K" || unit == "k")
        factor = 1024;
    else if (unit == "M" || unit == "m")
        factor = 1024 * 1024;
    else if (!unit.empty())
        return std::nullopt;
    if (value == 0 || value > limit)
        return std::nullopt;
    return static_cast<std::size_t>(value) * factor;
}
