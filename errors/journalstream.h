#pragma once
// Lines that a service writes to its journal stream. Under systemd a service's standard output
// and error are streams into the journal (JOURNAL_STREAM names the stream's device and inode);
// the journal takes each line as an entry at priority 6 (info), unless the line starts with a
// syslog priority in angle brackets, "<3>" for an error or "<4>" for a warning (sd-daemon(3)).
// That prefix is how a refused setting or a file not written reaches `journalctl -p warning`.
// On a terminal, in a pipe or in a file the prefix would only be noise: it is written only when
// the stream is the journal.
//
// Any thread: the environment and the descriptor are looked at on each call (one fstat).

#include <cstdio>
#include <string>
#include <string_view>

// Syslog's priorities, as the journal's PRIORITY field and the sd-daemon prefix write them.
enum class LinePriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// True when JOURNAL_STREAM ("device:inode", as the service manager sets it) names the file
// that the descriptor `fd` is open on.
bool IsJournalStream(int fd);

// `text` with every one of its lines starting with "<N>" when `journal` is true; as it is
// otherwise. A line break that ends `text` starts no line of its own.
std::string PriorityLines(LinePriority priority, std::string_view text, bool journal);

// Writes `text` and a line break to `stream` and flushes it: every line prefixed with its
// priority when the stream is the journal.
void WritePriorityLine(std::FILE* stream, LinePriority priority, std::string_view text);
