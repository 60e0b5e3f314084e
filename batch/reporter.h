#pragma once
// BatchReporter: everything a batch run tells, as lines of text or as JSON lines.
//
// Text: one line per state change of a device, prefixed with its port ("COM7: ..."), a
// progress line per file at most once a second, and a summary line per device at the end.
// JSON: only one compact JSON object per line on standard output, flushed per line:
//   {"port","event":"state","text"}
//   {"port","event":"progress","file","bytes","total","cps","eta_s"} (eta_s null while unknown)
//   {"port","event":"end","outcome","error", and the history record's fields marked for it
//    (history/recordfields.h): "version_before","version_after","slot","modem_serial",
//    "trace","interrupted_session","image_sha256","signer"}
// A bench (--watch) adds, with the link's path as the port:
//   {"port","event":"device","change"}  change: "present" (there at the start), "appeared",
//                                       "waiting" (a stopped line holds it), "removed"
//   {"port","event":"watch","error"}    the folder (as the port) cannot be watched, at the
//                                       start or any time later; the bench ends
//   {"event":"summary","sessions","upgraded","up_to_date","failed","declined","unverified",
//    "aborted"}                         the last line, counting every session of the run
// Prompts and diagnostics always go to standard error. Text lines, prompts and diagnostics
// carry texts from the device (versions, replies, error lines), so their control bytes are
// shown escaped (\x1B) and a device cannot drive the technician's terminal; JSON escapes
// through JSON. Used on the run's thread only.
//
// A service's journal. Under systemd standard output and error are streams into the journal
// (errors/journalstream.h), which keeps every line as an entry for as long as it keeps any.
// There the reporter speaks as a service: a diagnostic carries its priority ("<4>" for a
// warning, "<3>" for an error), and what the journal would only be flooded with is left out -
// the progress lines (one a second per device) - or what it already has: a problem, which the
// run's ProblemSink has already written to standard error as a warning, when standard error
// is the journal too. The journal's own entries (station/journal.h) carry every state and end.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "batch/outcome.h"
#include "errors/journalstream.h"
#include "history/upgradehistory.h"

struct ProgressFigures {
    std::string file; // the file's name, without its directory
    std::int64_t bytes = 0;
    std::int64_t total = 0;
    std::int64_t cps = 0;                    // bytes per second, measured over the last seconds
    std::optional<std::int64_t> secondsLeft; // the file's time left at that rate; unknown early
};

struct DeviceResult {
    UpgradeOutcome outcome = UpgradeOutcome::Failed;
    std::string error;
    // The session's history record: the end event carries the fields marked for it, the
    // summary line the versions.
    UpgradeRecord record;
};

// How the sessions of a bench ended.
struct BenchCounts {
    int upgraded = 0;
    int upToDate = 0;
    int declined = 0;
    int unverified = 0;
    int failed = 0;
    int aborted = 0;

    void Add(UpgradeOutcome outcome);
    int Sessions() const { return upgraded + upToDate + declined + unverified + failed + aborted; }
};

class BatchReporter {
public:
    BatchReporter(bool json, std::FILE* out = stdout, std::FILE* err = stderr);

    bool Json() const { return m_json; }
    void State(const std::string& port, const std::string& text);
    void Progress(const std::string& port, const ProgressFigures& figures);
    // A device has ended: the JSON end event (text mode waits for the summary).
    void End(const std::string& port, const DeviceResult& result);
    // Something that went wrong beside the upgrade, after its end (its history record not
    // written): "COM7: problem: ..." or a "problem" event.
    void Problem(const std::string& port, const std::string& text);
    // The summary line of one device (text mode only): its outcome, the versions, the modem,
    // the slot, where its trace is, and the error.
    void Summary(const std::string& port, const DeviceResult& result);
    // A bench's device came or went ("present", "appeared", "removed").
    void Device(const std::string& path, const std::string& change, const std::string& slot = {});
    // A bench's folder cannot be watched (any more): a diagnostic, and in JSON the watch event.
    void WatchFailed(const std::string& folder, const std::string& reason);
    // A bench's last line: "Bench: " and its counts (BenchSummaryText), or the summary event.
    void BenchSummary(const BenchCounts& counts);
    // A bench watches its folder: one line for the technician, who is told on a terminal how
    // to end it (Ctrl-C); under the journal without how to end it (a service's manager does).
    void Watching(const std::string& folder, const std::string& release, bool presentLeftAlone);
    // A question waiting for the technician on standard error, without a line end. While
    // it is open, a line printed on the same terminal goes below it and the question is
    // shown again under that line.
    void OpenPrompt(const std::string& text);
    // The question was answered (the technician's Enter ended its line), or dropped.
    void ClosePrompt(bool answered);
    // A line on standard error; on the journal with its priority.
    void Diagnostic(const std::string& text, LinePriority priority = LinePriority::Info);

    // `text` with its control bytes (below 0x20, 0x7F, and the C1 controls in UTF-8) as
    // \xNN, every other byte as it is.
    static std::string TerminalText(const std::string& text);
    // The texts of a line, for tests of the format.
    static std::string ProgressText(const std::string& port, const ProgressFigures& figures);
    // "0:19", "12:05", "1:02:03".
    static std::string DurationText(std::int64_t seconds);
    static std::string SummaryText(const std::string& port, const DeviceResult& result);
    // The counts of a bench's sessions: "6 sessions: 2 upgraded, 1 up to date, 2 failed,
    // 1 other" ("1 session: ..."), as its summary line and its journal entry tell them.
    static std::string BenchSummaryText(const BenchCounts& counts);
    // What Watching says on a terminal (`terminal`) or elsewhere.
    static std::string WatchingText(const std::string& folder, const std::string& release,
                                    bool presentLeftAlone, bool terminal);

private:
    void Line(std::FILE* stream, const std::string& text);

    bool m_json;
    std::FILE* m_out;
    std::FILE* m_err;
    bool m_outIsTerminal;
    bool m_errIsTerminal;
    bool m_outIsJournal; // a service's: errors/journalstream.h
    bool m_errIsJournal;
    std::string m_prompt; // the open question, if any
};
