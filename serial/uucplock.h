#pragma once
// UUCP lock files (/var/lock/LCK..ttyUSB0): the one reader that both the port's open and the
// look-up of who holds a port use.
//
// The lock folder is one every user may write to, so nothing found there is trusted: a node
// that is no regular file (a FIFO, which would block a reader for ever, a directory, a
// symbolic link) is not opened; a regular file is opened without following a link and
// without waiting, taken only when fstat agrees that it is one, and at most 64 bytes of it
// are read. A file we cannot see (a folder we may not search) counts as absent. Plain
// functions without state; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

enum class UucpLockState {
    Absent,   // no lock file
    Stale,    // names a process that no longer runs (or this very process)
    Live,     // names another running process
    Unusable, // not a regular file, unreadable, or no process id in it
};

struct UucpLock {
    UucpLockState State = UucpLockState::Absent;
    std::string File;
    pid_t Pid = 0;       // for Stale and Live
    std::string Problem; // for Unusable: what is wrong with it ("is a FIFO, not a regular file")
};

// The UUCP lock file name for a device: lockDir/LCK..<name below /dev, '/' as '_'>.
std::string UucpLockFile(const std::string& device, const std::string& lockDir);

// Reads and judges one lock file.
UucpLock ReadUucpLock(const std::string& lockFile);

// The process id in a lock file's bytes: the ASCII form (digits with blanks around them, as
// "      1234\n") or the old binary form (exactly four bytes, a native int); nothing when
// the bytes are neither or the number is not a possible process id.
std::optional<pid_t> ParseUucpLockPid(std::string_view content);
