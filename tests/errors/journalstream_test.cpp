// A line on a service's journal stream carries its priority ("<4>"); the same line anywhere
// else is written as it is. The journal stream is a pipe of the test's own, named by
// JOURNAL_STREAM as the service manager names its socket.

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "errors/journalstream.h"

namespace {

struct PrefixCase {
    LinePriority priority;
    std::string text;
    bool journal;
    std::string expected;
};

TEST(JournalStream, EveryLineStartsWithItsPriorityOnlyOnTheJournal) {
    const PrefixCase cases[] = {
        {LinePriority::Warning, "station: Metrics not written: disk full", true,
         "<4>station: Metrics not written: disk full"},
        {LinePriority::Error, "ERROR: Firmware file: a.dwl is missing!", true,
         "<3>ERROR: Firmware file: a.dwl is missing!"},
        {LinePriority::Notice, "SIGTERM: stopping every device", true,
         "<5>SIGTERM: stopping every device"},
        // Each line of a text of several, none after the line break that ends it.
        {LinePriority::Error, "prog: bad\nUsage: prog\nTry 'prog --help'.\n", true,
         "<3>prog: bad\n<3>Usage: prog\n<3>Try 'prog --help'.\n"},
        {LinePriority::Warning, "", true, "<4>"},
        {LinePriority::Warning, "a\n\nb", true, "<4>a\n<4>\n<4>b"},
        // A terminal, a pipe or a file gets the text as it is.
        {LinePriority::Error, "prog: bad\nUsage: prog\n", false, "prog: bad\nUsage: prog\n"},
        {LinePriority::Info, "Watching /links", false, "Watching /links"},
    };
    for (const PrefixCase& c : cases)
        EXPECT_EQ(PriorityLines(c.priority, c.text, c.journal), c.expected) << c.text;
}

// A pipe of the test's own and its name as the service manager would give it.
class Pipe {
public:
    Pipe() {
        EXPECT_EQ(::pipe(m_fds), 0);
        m_write = ::fdopen(m_fds[1], "w");
        struct stat info {};
        EXPECT_EQ(::fstat(m_fds[1], &info), 0);
        m_name = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    }
    ~Pipe() {
        if (m_write)
            std::fclose(m_write);
        ::close(m_fds[0]);
    }
    std::FILE* Stream() const { return m_write; }
    int WriteFd() const { return m_fds[1]; }
    const std::string& Name() const { return m_name; }
    // What was written so far (a few lines: within the pipe's buffer).
    std::string Read() {
        std::fflush(m_write);
        std::string text;
        char buffer[4096];
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(m_fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    int m_fds[2] = {-1, -1};
    std::FILE* m_write = nullptr;
    std::string m_name;
};

class JournalEnvironment : public ::testing::Test {
protected:
    ~JournalEnvironment() override { ::unsetenv("JOURNAL_STREAM"); }
};

TEST_F(JournalEnvironment, OnlyTheStreamJournalStreamNamesIsTheJournal) {
    Pipe journal, other;
    ::setenv("JOURNAL_STREAM", journal.Name().c_str(), 1);
    EXPECT_TRUE(IsJournalStream(journal.WriteFd()));
    EXPECT_FALSE(IsJournalStream(other.WriteFd()));
    EXPECT_FALSE(IsJournalStream(-1));
    for (const char* name : {"", "0:0", "garbage"}) {
        ::setenv("JOURNAL_STREAM", name, 1);
        EXPECT_FALSE(IsJournalStream(journal.WriteFd())) << name;
    }
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(IsJournalStream(journal.WriteFd()));
}

TEST_F(JournalEnvironment, AWarningCarriesItsPriorityOnTheJournalAlone) {
    Pipe journal, other;
    ::setenv("JOURNAL_STREAM", journal.Name().c_str(), 1);
    WritePriorityLine(journal.Stream(), LinePriority::Warning, "station: Metrics not written");
    WritePriorityLine(other.Stream(), LinePriority::Warning, "station: Metrics not written");
    EXPECT_EQ(journal.Read(), "<4>station: Metrics not written\n");
    EXPECT_EQ(other.Read(), "station: Metrics not written\n");
}

} // namespace
