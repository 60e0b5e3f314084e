// The station's journal entries. The entries are checked twice: as the assignments the writer
// hands to its sink (exact, in every case), and once as the datagram libsystemd really sends,
// read back into name -> value as the journal stores an entry.
//
// For that second check the test puts a socket of its own in the place of journald's.
// libsystemd sends to the fixed path /run/systemd/journal/socket and honours no variable
// that would point it elsewhere, and a private journal would need a journald of its own. So a
// child process takes a mount namespace of its own (unshare, as root, which the tests run as
// in CI), mounts an empty /run there, binds the socket at that path, and sends through the
// program's own sink: libsystemd, the machine's journal and other processes untouched. Where
// the namespace cannot be had (not root), that one case is skipped and says so.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "station/journal.h"
#include "support/datagramsocket.h"

namespace {

using namespace std::chrono_literals;

// One datagram of journald's native protocol as name -> value: "NAME=value\n", or for a value
// that holds a line break "NAME\n", its length as 64-bit little-endian, the bytes and "\n".
// Empty when the datagram breaks the protocol.
std::map<std::string, std::string> ParseNativeDatagram(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < datagram.size()) {
        const std::size_t end = datagram.find_first_of("=\n", at);
        if (end == std::string::npos)
            return {};
        const std::string name = datagram.substr(at, end - at);
        if (datagram[end] == '=') {
            const std::size_t line = datagram.find('\n', end);
            if (line == std::string::npos)
                return {};
            fields[name] = datagram.substr(end + 1, line - end - 1);
            at = line + 1;
            continue;
        }
        if (end + 9 > datagram.size())
            return {};
        std::uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
        const std::size_t value = end + 9;
        if (value + length + 1 > datagram.size() || datagram[value + length] != '\n')
            return {};
        fields[name] = datagram.substr(value, length);
        at = value + length + 1;
    }
    return fields;
}

// A sink that keeps what it was given.
class KeptSink : public JournalSink {
public:
    explicit KeptSink(std::vector<std::vector<std::string>>* kept, int result = 0)
        : m_kept(kept), m_result(result) {}
    int Send(const std::vector<std::string>& assignments) override {
        m_kept->push_back(assignments);
        return m_result;
    }

private:
    std::vector<std::vector<std::string>>* m_kept;
    int m_result;
};

// Each end of a session: the event of its outcome's text, its priority, and its own id.
struct EndCase {
    const char* outcome;
    JournalEvent event;
    int priority;
};

TEST(Journal, EachEndHasItsEventPriorityAndOwnMessageId) {
    const EndCase cases[] = {
        {"upgraded", JournalEvent::Upgraded, 6},       {"up to date", JournalEvent::UpToDate, 6},
        {"declined", JournalEvent::Declined, 5},       {"unverified", JournalEvent::Unverified, 4},
        {"failed", JournalEvent::Failed, 3},           {"aborted", JournalEvent::Aborted, 4},
        {"interrupted", JournalEvent::Interrupted, 4},
    };
    for (const EndCase& c : cases) {
        const auto event = EndEventOf(c.outcome);
        ASSERT_TRUE(event.has_value()) << c.outcome;
        EXPECT_EQ(*event, c.event) << c.outcome;
        EXPECT_EQ(PriorityOf(*event), c.priority) << c.outcome;
    }
    for (const char* other : {"", "Upgraded", "upgraded ", "unknown"})
        EXPECT_FALSE(EndEventOf(other).has_value()) << other;
    EXPECT_EQ(PriorityOf(JournalEvent::SessionStarted), 6);
    EXPECT_EQ(PriorityOf(JournalEvent::BenchProblem), 4);
    EXPECT_EQ(PriorityOf(JournalEvent::DeviceAppeared), 6);
    EXPECT_EQ(PriorityOf(JournalEvent::DeviceRemoved), 6);

    // Every event's id: 128 bits in lower-case hex, and no two alike, so a query by one id
    // finds that kind of entry only.
    std::set<std::string> ids;
    for (int i = 0; i <= static_cast<int>(JournalEvent::DeviceRemoved); ++i) {
        const std::string id(MessageIdOf(static_cast<JournalEvent>(i)));
        EXPECT_EQ(id.size(), 32u) << i;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_TRUE(ids.insert(id).second) << "two events share " << id;
    }
    EXPECT_EQ(ids.size(), 14u);
}

TEST(Journal, FieldNamesAreTheJournalsKind) {
    for (const char* good : {"NVX_PORT", "NVX_MODEM_SERIAL", "A", "X1_2"})
        EXPECT_TRUE(IsJournalFieldName(good)) << good;
    for (const char* bad :
         {"", "_PID", "1ST", "nvx_port", "NVX-PORT", "NVX PORT", "NVX=PORT", "NVX_PORT\n"})
        EXPECT_FALSE(IsJournalFieldName(bad)) << bad;
    EXPECT_TRUE(IsJournalFieldName(std::string(64, 'A')));
    EXPECT_FALSE(IsJournalFieldName(std::string(65, 'A')));
}

// The assignments in their order, each value's bytes as they came: a format directive is
// text, a line break and a NUL byte are kept, and a field the journal would refuse, or one
// that would set the writer's own fields, is left out.
TEST(Journal, AssignmentsCarryEveryValueVerbatim) {
    JournalEntry entry;
    entry.event = JournalEvent::Failed;
    entry.message = "Bay 3: failed: %s%n";
    entry.fields = {{JournalField::Port, "/dev/serial/by-path/pci-0:1.3"},
                    {JournalField::Slot, "Bay 3"},
                    {JournalField::Error, std::string("line one\nline two\0end", 22)},
                    {JournalField::DurationSec, "92.5"},
                    {"nvx_lower", "dropped"},
                    {"_PID", "dropped"},
                    {"PRIORITY", "0"},
                    {"MESSAGE_ID", "dropped"}};
    const std::vector<std::string> expected = {
        "MESSAGE=Bay 3: failed: %s%n",
        "MESSAGE_ID=" + std::string(MessageIdOf(JournalEvent::Failed)),
        "PRIORITY=3",
        "SYSLOG_IDENTIFIER=nvx310-upgrader",
        "NVX_DURATION_SEC=92.5",
        std::string("NVX_ERROR=line one\nline two\0end", 32),
        "NVX_PORT=/dev/serial/by-path/pci-0:1.3",
        "NVX_SLOT=Bay 3",
    };
    EXPECT_EQ(JournalAssignments(entry), expected);

    std::vector<std::vector<std::string>> kept;
    JournalWriter writer(std::make_unique<KeptSink>(&kept));
    std::string error;
    EXPECT_TRUE(writer.Write(entry, &error));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], expected);

    JournalWriter refused(std::make_unique<KeptSink>(&kept, -ENOENT));
    EXPECT_FALSE(refused.Write(entry, &error));
    EXPECT_EQ(error, std::string("journal: ") + std::strerror(ENOENT));
}

// The child's side: a private /run with the test's socket where journald's would be, one
// entry through libsystemd, the datagram that came written to `out`. Exit 0 when it came, 77
// when the namespace could not be had, 1 for anything else.
int SendThroughLibsystemdToOwnSocket(int out, const JournalEntry& entry) {
    if (::unshare(CLONE_NEWNS) != 0)
        return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return 77;
    if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0)
        return 1;
    try {
        DatagramSocket journal("/run/systemd/journal/socket");
        std::string error;
        if (!JournalWriter().Write(entry, &error))
            return 1;
        const auto datagram = journal.Receive(10000ms);
        if (!datagram)
            return 1;
        for (std::size_t done = 0; done < datagram->size();) {
            const ssize_t n = ::write(out, datagram->data() + done, datagram->size() - done);
            if (n <= 0)
                return 1;
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
        return 1;
    }
    return 0;
}

TEST(Journal, LibsystemdSendsTheEntryAsTheJournalStoresIt) {
    if (::geteuid() != 0)
        GTEST_SKIP()
            << "a mount namespace of the test's own needs root (CI runs the tests as root)";
    JournalEntry entry;
    entry.event = JournalEvent::Interrupted;
    entry.message = "Bay 3: interrupted: %s%s%n";
    entry.fields = {{JournalField::Slot, "Bay 3"},
                    {JournalField::ModemSerial, "354000000000001"},
                    {JournalField::ReleaseBefore, "R7.44.0"},
                    {JournalField::ReleaseAfter, ""},
                    {JournalField::Outcome, "interrupted"},
                    {JournalField::Error, "the program stopped during this session\nat block 812"},
                    {JournalField::Trace, "/var/lib/nvx310-upgrader/traces/a b.txt"}};

    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        ::_exit(SendThroughLibsystemdToOwnSocket(channel[1], entry));
    }
    ::close(channel[1]);
    std::string datagram;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0);
        datagram.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace could be had here";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The value with a line break went in the protocol's binary form.
    EXPECT_NE(datagram.find("NVX_ERROR\n"), std::string::npos);
    const std::map<std::string, std::string> expected = {
        {"MESSAGE", "Bay 3: interrupted: %s%s%n"},
        {"MESSAGE_ID", std::string(MessageIdOf(JournalEvent::Interrupted))},
        {"PRIORITY", "4"},
        {"SYSLOG_IDENTIFIER", "nvx310-upgrader"},
        {"NVX_SLOT", "Bay 3"},
        {"NVX_MODEM_SERIAL", "354000000000001"},
        {"NVX_RELEASE_BEFORE", "R7.44.0"},
        {"NVX_RELEASE_AFTER", ""},
        {"NVX_OUTCOME", "interrupted"},
        {"NVX_ERROR", "the program stopped during this session\nat block 812"},
        {"NVX_TRACE", "/var/lib/nvx310-upgrader/traces/a b.txt"},
    };
    EXPECT_EQ(ParseNativeDatagram(datagram), expected) << datagram;
}

TEST(Journal, StandardErrorIsTheJournalOnlyWhenTheStreamNamesIt) {
    struct stat info {};
    ASSERT_EQ(::fstat(2, &info), 0);
    const std::string mine = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_TRUE(StandardErrorIsJournal());
    ::setenv("JOURNAL_STREAM",
             (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1)).c_str(), 1);
    EXPECT_FALSE(StandardErrorIsJournal());
    ::setenv("JOURNAL_STREAM", "", 1);
    EXPECT_FALSE(StandardErrorIsJournal());
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(StandardErrorIsJournal());
}

} // namespace
