#pragma once
// Who keeps a serial device from us, and what the technician can do about it: the words
// the port adds after the catalogue's text when opening failed.
//
// Everything here only reads the system (/proc, the UUCP lock directory, sysfs and the user
// and group databases); no device is opened or probed. Scanning /proc walks every process's
// descriptors, so the port calls this only after an open has failed, never on the way of an
// open that works. Plain functions without state; safe from any thread.

#include <optional>
#include <string>
#include <sys/types.h>

// Where the system is read. The defaults are the machine's own; tests give fake trees.
struct HolderSources {
    std::string ProcRoot = "/proc";
    std::string LockDir = "/var/lock";
    std::string SysfsRoot = "/sys";
};

enum class HolderKind {
    Process,     // a process that has the device open, found through <proc>/<pid>/fd
    LockFile,    // the process named by a live UUCP lock file
    ThisProgram, // only this very process has it open (another window of the program)
    Invisible,   // nobody we may look at: another user's process, or one in another namespace
};

struct PortHolder {
    HolderKind Kind = HolderKind::Invisible;
    pid_t Pid = 0;        // 0 for Invisible
    std::string Name;     // <proc>/<pid>/comm; empty when it cannot be read
    std::string LockFile; // for LockFile: the file naming the process
};

// Who holds `device` (symbolic links resolved to the real node). A live lock file comes
// first, since it alone keeps a cooperating program out; then the processes with the device
// open, other processes before this one.
PortHolder FindPortHolder(const std::string& device, const HolderSources& sources = {});

// What follows the catalogue's "already open" text, starting with ": ": who holds the port
// and, when that is ModemManager, how to make it let go.
std::string PortHolderText(const PortHolder& holder, const std::string& device,
                           const std::string& sysfsRoot = "/sys");
// FindPortHolder and PortHolderText in one.
std::string BusyPortAdvice(const std::string& device, const HolderSources& sources = {});

// How to keep ModemManager off the adapter behind `device`: a udev rule for the adapter's
// USB vendor and product id (read from sysfs; a rule without them when sysfs has none), or
// stopping the service.
std::string ModemManagerRemedy(const std::string& device, const std::string& sysfsRoot = "/sys");

// What follows the "permission denied ... join the group" text: the command that adds
// `user` to `group` and that a new login is needed, or only the new login when the group
// database lists the user already (the running session predates the membership).
std::string PermissionAdvice(const std::string& group, const std::string& user, bool listedInGroup);
// The same for the device's group and the user running this program.
std::string PermissionAdvice(const std::string& device);

// The name of the user running this program ("$USER" when the database has none).
std::string CurrentUserName();
// The process id a UUCP lock file names, in the ASCII form (ten characters, blank-padded)
// or the old binary form (a native int); nothing when the file has neither.
std::optional<pid_t> UucpLockPid(const std::string& lockFile);
