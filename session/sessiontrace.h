#pragma once
// SessionTrace: the plain-text trace of one session, for support to read - every state with
// its status text, every command and what came back (printable text as text, the rest as
// escapes), each transfer block's answer (never its bytes), the hand-back and the outcome,
// each line headed by the milliseconds since the session started.
//
// Traces lie in traces/ in the history's folder, named by the start time and the port
// ("20261217-081502-123-ttyUSB0.txt"); pruning touches no other file there. Every text a
// line carries may come from outside (a port's or slot's name, an error, the modem's words),
// so Line escapes control bytes whatever the caller did: one line per call. Each line is
// written with one write(2) as it comes, so a session killed (kill -9, a power cut aside)
// leaves its trace up to its last line. A trace is held (an exclusive flock) as long as it is
// written: one that cannot be locked is not written at all (Create fails), so no session runs
// with a trace another start could take for a cut-off one. Opening one removes, on a background
// thread, the oldest beyond kKeepTraces files or kKeepBytes bytes. A trace that cannot be written
// costs nothing else: its lines are dropped. Line() may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class SessionTrace {
public:
    // The lines that say how a session's record went, each the whole text of its line after
    // the time column; session/interrupted.h matches them whole. Only Mark writes them: a
    // text that Line is given (a program's output, the modem's words) never reads as one.
    static constexpr std::string_view kRecordWritten = "record written";
    static constexpr std::string_view kRecordNotWritten = "record not written";
    // The start of a line that holds a record not written yet (the history was locked), then
    // the record's JSON line: the next start writes it as it stands.
    static constexpr std::string_view kRecordDue = "record due: ";
    // A session stopped after its modem was changed (session/interrupted.h: its device is
    // upgraded again at the next start), and the next start's word that it took it up.
    static constexpr std::string_view kModemLeftChanged = "modem left changed";
    static constexpr std::string_view kTakenUp = "taken up at the next start";
    static constexpr std::size_t kKeepTraces = 1000;
    static constexpr std::uintmax_t kKeepBytes = 100u * 1024 * 1024;

    // Takes the lock of a trace just opened: 0, or the errno of the failure.
    using LockFunction = int (*)(int fd);
    static int LockExclusive(int fd);

    // A new trace for `port` in `folder` (made when missing); null with the reason in `error`
    // when it cannot be created or locked (`lock`), and then no file is left behind.
    static std::shared_ptr<SessionTrace> Create(const std::string& folder, const std::string& port,
                                                std::string* error = nullptr,
                                                LockFunction lock = &LockExclusive);
    ~SessionTrace();
    SessionTrace(const SessionTrace&) = delete;
    SessionTrace& operator=(const SessionTrace&) = delete;

    void Line(std::string_view text);
    // One of the lines above (kRecordWritten, kRecordNotWritten, kModemLeftChanged).
    void Mark(std::string_view mark);
    const std::string& Path() const { return m_path; }

    // Bytes as a trace shows them: printable ASCII as it is, CR, LF and tab as \r \n \t, a
    // backslash doubled, anything else as \xNN; at most `limit` bytes, then "...".
    static std::string Shown(std::string_view bytes, std::size_t limit = 512);
    // `text` as one line of a trace: a line break as a blank; CR and tab as \r and \t; every
    // other control byte (C0, DEL, a C1 control) and every byte that is not UTF-8 as \xNN.
    // Other UTF-8 (a slot named "Platz 3") stays as it is.
    static std::string OneLine(std::string_view text);
    // The text of one line of a trace, without its time column (all before the first blank).
    static std::string_view TextOf(std::string_view line);
    // True when the text of a line (TextOf) is one of the marks above.
    static bool IsMark(std::string_view text);
    // True when it is a mark that says how the record went (kRecordWritten, kRecordNotWritten).
    static bool IsRecordMark(std::string_view text);
    // True for a file name Create gives: "<yyyymmdd>-<hhmmss>-<ms>-<port>[-<n>].txt".
    static bool IsTraceName(std::string_view name);
    // The folder of traces beside a history file.
    static std::string FolderFor(const std::string& historyFile);
    // Removes the oldest traces of `folder` beyond `keep` files or `keepBytes` bytes: regular
    // files named as traces are, never another file or a link.
    static void Prune(const std::string& folder, std::size_t keep = kKeepTraces,
                      std::uintmax_t keepBytes = kKeepBytes);

private:
    SessionTrace(int fd, std::string path);
    void Write(std::string_view text);

    std::mutex m_mutex;
    int m_fd;
    std::string m_path;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};
