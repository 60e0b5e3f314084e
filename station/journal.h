#pragma once
// The station's entries in the system journal: one structured entry per event of a session
// or of the bench, with a MESSAGE_ID per kind of event (so `journalctl MESSAGE_ID=...` finds
// every failed upgrade), a PRIORITY by how it went, and fields of our own that a query
// filters on (`journalctl NVX_SLOT="Bay 3"`).
//
// Principles of operation. An entry is built as a list of FIELD=value assignments and handed
// to a JournalSink whole; the sink of the program is libsystemd's sd_journal_sendv, which takes
// each assignment as bytes of a given length: a value is never a format string, and a value
// holding line breaks or any other byte reaches the journal as it is (libsystemd sends it in
// the protocol's binary form). A sink's Send is one datagram to the journal's socket, which
// waits while the journal's queue is full: the station sends its entries from a background
// queue of its own (station/stationoutputs.h), never from a session's or the loop's thread.
// Any thread may write; libsystemd keeps its socket for the whole process.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every kind of entry the station writes, each with its MESSAGE_ID.
enum class JournalEvent {
    SessionStarted,
    SessionState, // a session's sequence went on to its next state
    // How a session ended, one per outcome of the history.
    Upgraded,
    UpToDate,
    Declined,
    Unverified,
    Failed,
    Aborted,
    Interrupted, // the program stopped during the session; found from its trace
    // The bench's own.
    BenchStarted, // watching its folder, firmware checked
    BenchStopped,
    BenchProblem,   // the folder or the firmware failed, a record or trace could not be written
    DeviceAppeared, // a device's link came into the bench's folder
    DeviceRemoved,  // and went
    // The line's guard (bench/lineguard.h).
    LineStopped, // failures in a row stopped the line: no new session until it is resumed
    SlotHeld,    // one slot failed in a row while others succeeded: held alone
    LineResumed, // a person resumed the line (a reload, the bench's button)
};

// The fields of our own, upper case as the journal wants a field's name.
namespace JournalField {
inline constexpr const char* Port = "NVX_PORT";
inline constexpr const char* Slot = "NVX_SLOT";
inline constexpr const char* ModemSerial = "NVX_MODEM_SERIAL";
inline constexpr const char* ReleaseBefore = "NVX_RELEASE_BEFORE";
inline constexpr const char* ReleaseAfter = "NVX_RELEASE_AFTER";
inline constexpr const char* ReleaseWanted = "NVX_RELEASE_WANTED";
inline constexpr const char* DurationSec = "NVX_DURATION_SEC";
inline constexpr const char* Trace = "NVX_TRACE";
inline constexpr const char* Outcome = "NVX_OUTCOME";
inline constexpr const char* State = "NVX_STATE";
inline constexpr const char* Error = "NVX_ERROR";
inline constexpr const char* Station = "NVX_STATION";
inline constexpr const char* ImageSha256 = "NVX_IMAGE_SHA256";
inline constexpr const char* Signer = "NVX_SIGNER"; // "" when the release was not signed
inline constexpr const char* Reason = "NVX_REASON"; // why the line stopped or a slot is held
} // namespace JournalField

// The identifier every entry carries (SYSLOG_IDENTIFIER), as `journalctl -t` selects it.
inline constexpr const char* kJournalIdentifier = "nvx310-upgrader";

// The 128-bit MESSAGE_ID of an event, as the journal writes it: 32 lower-case hex digits.
// Fixed for good: a workshop's saved queries and alerts name them.
std::string_view MessageIdOf(JournalEvent event);
// The syslog priority of an event: 3 (err) for a failure, 4 (warning) for what needs a look
// (aborted, interrupted, unverified, a bench's problem, a slot held), 5 (notice) for a declined
// upgrade, a bench that stops and a line resumed, 6 (info) for the rest (a device that came or
// went among them); a line that stopped itself is 3 too.
int PriorityOf(JournalEvent event);
// The end event of a history record's outcome ("upgraded", "up to date", ..., "interrupted");
// nothing for any other text.
std::optional<JournalEvent> EndEventOf(std::string_view outcome);

struct JournalEntry {
    JournalEvent event = JournalEvent::SessionStarted;
    std::string message;                       // MESSAGE: one line for a person
    std::map<std::string, std::string> fields; // name -> value, e.g. NVX_PORT
};

// A valid field name of an entry from a client: upper-case letters, digits and '_', at most
// 64 characters, not starting with a digit or '_' (those fields are the journal's own).
bool IsJournalFieldName(std::string_view name);

// The entry as the assignments sent: MESSAGE, MESSAGE_ID, PRIORITY, SYSLOG_IDENTIFIER, then
// the fields in name order, each "NAME=value" with the value's bytes as they are. A field
// whose name is not valid (IsJournalFieldName) or is one of the four set here is left out:
// the journal would drop the whole entry for one.
std::vector<std::string> JournalAssignments(const JournalEntry& entry);

// Where entries go.
class JournalSink {
public:
    virtual ~JournalSink() = default;
    // 0 when sent, else a negative errno.
    virtual int Send(const std::vector<std::string>& assignments) = 0;
};

// The system journal through libsystemd (/run/systemd/journal/socket).
class SystemJournal : public JournalSink {
public:
    int Send(const std::vector<std::string>& assignments) override;
};

class JournalWriter {
public:
    explicit JournalWriter(std::unique_ptr<JournalSink> sink = std::make_unique<SystemJournal>());
    // False with `error` set ("journal: <reason>") when the sink did not take the entry. A
    // journal that is not there costs the station nothing else.
    bool Write(const JournalEntry& entry, std::string* error = nullptr);

private:
    std::unique_ptr<JournalSink> m_sink;
};

// True when the program's standard error is connected to the journal (JOURNAL_STREAM names
// its device and inode, as the service manager sets it): a service whose output the journal
// already takes writes its entries there instead of lines.
bool StandardErrorIsJournal();
