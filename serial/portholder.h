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
    Process,          // a process that has the device open, found through <proc>/<pid>/fd
    LockFile,         // the process named by a live UUCP lock file (and having the device open,
                      // or we may not look)
    LockFileOnly,     // a live lock file names a process that does not have the device open
    UnusableLockFile, // a lock file that is no lock file: a FIFO, a link, no process id
    ThisSession,      // a port of this very process has it open (serial/openports.h)
    ThisProgram,      // only this very process has it open, though not through a port
    Invisible,        // nobody we may look at: another user's process, or one in another namespace
};

struct PortHolder {
    HolderKind Kind = HolderKind::Invisible;
    pid_t Pid = 0;           // 0 for Invisible and UnusableLockFile
    std::string Name;        // <proc>/<pid>/comm, empty when it cannot be read; for
                             // ThisSession the port's name ("COM7")
    std::string LockFile;    // for the lock file kinds: the file
    std::string LockProblem; // for UnusableLockFile: what is wrong with it
};

// Who holds `device` (symbolic links resolved to the real node). A lock file that names
// another running process, or that is no usable lock file, comes first, since it alone
// keeps a cooperating program out (serial/uucplock.h reads it, as the open does); then a port
// of this process; then the processes with the device open, other processes before this one.
PortHolder FindPortHolder(const std::string& device, const HolderSources& sources = {});

// What follows the catalogue's "already open" text, starting with ": ": who holds the port
// and, when that is ModemManager, how to make it let go; for a lock file that names a
// process without the device, or that is no lock file, what is wrong with it.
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
// The same for the device's group and the user running this program. Run as a service of
// systemd (INVOCATION_ID set), a refusal is the service's device policy, not the user's
// groups: ServicePermissionAdvice.
std::string PermissionAdvice(const std::string& device);
// What a service refused a serial device is told: the device classes its unit allows count
// from when their driver was loaded (load it at boot through /etc/modules-load.d/ and restart
// the service), and another class needs a DeviceAllow= line of a drop-in (systemctl edit).
std::string ServicePermissionAdvice();

// The name of the user running this program ("$USER" when the database has none).
std::string CurrentUserName();