#pragma once
// A bench holds descriptors for every device it upgrades at once: the port and its worker's
// eventfd, the session's trace, an end program's pipes while it runs (about five for each
// running session). Two limits of the process come in its way, and a bench deals with both
// as it starts (MakeRoomForDescriptors), before its first session:
//
// - The soft limit of open descriptors a login session or a service starts with (1024;
//   systemd leaves the hard one at 524288 and advises a program that needs more to raise its
//   own) is reached long before the machine's. A bench raises it to the hard one.
// - The kernel's table of a process's descriptors starts small and doubles when a descriptor
//   beyond its end is opened; while several threads share it, each growth waits for every
//   core to pass a grace period (synchronize_rcu), which on a busy two-core machine took
//   142 ms - in whichever thread opened the descriptor (a session opening its port or its
//   trace, an end program's pipes). A bench grows the table once, at its start, to
//   kReservedDescriptors; it never shrinks.
//
// Nothing of ours waits on descriptors with select(), which a soft limit above 1024 would
// break; the programs a bench runs (end programs, the signature check) inherit the raised
// limit with three descriptors of their own open.

#include <sys/resource.h>

// No bench needs more than this; a hard limit of "unlimited" is not a value to ask for.
inline constexpr rlim_t kOpenFileCeiling = 65536;
// The descriptor table a bench makes at its start: room for some 200 sessions at once.
inline constexpr rlim_t kReservedDescriptors = 1024;

// The soft limit a bench asks for, given the soft and hard limits it has: the hard one up to
// kOpenFileCeiling, never less than the soft one it has already.
rlim_t WantedOpenFileLimit(rlim_t soft, rlim_t hard);

// Raises this process's soft RLIMIT_NOFILE to WantedOpenFileLimit; returns the soft limit in
// force afterwards (the one before when it could not be raised).
rlim_t RaiseOpenFileLimit();

// Grows this process's descriptor table to hold `count` descriptors (at most the soft limit),
// opening and closing one descriptor at its end; nothing stays open.
void ReserveDescriptorTable(rlim_t count);

// What a bench does as it starts: RaiseOpenFileLimit, then ReserveDescriptorTable of
// kReservedDescriptors. Returns the soft limit in force.
rlim_t MakeRoomForDescriptors();
