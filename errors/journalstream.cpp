#include "errors/journalstream.h"

#include <cstdlib>
#include <sys/stat.h>

bool IsJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream || fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    return std::string(stream) == std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string PriorityLines(LinePriority priority, std::string_view text, bool journal) {
    if (!journal)
        return std::string(text);
    const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
    std::string lines;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart)
            lines += prefix;
        lines += c;
        lineStart = c == '\n';
    }
    if (text.empty())
        lines = prefix;
    return lines;
}

void WritePriorityLine(std::FILE* stream, LinePriority priority, std::string_view text) {
    const std::string line =
        PriorityLines(priority, text, IsJournalStream(::fileno(stream))) + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}
