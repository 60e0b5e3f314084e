/*
 * Works out who keeps a device busy and builds the advice the port appends to a failed open.
 * FindPortHolder resolves the device's real path, then tries in turn a blocking UUCP lock file, a
 * port of this process from the open-ports list, and a scan of every process's /proc descriptors.
 * The first match fills a PortHolder; when nothing matches it stays Invisible with pid 0.
 * PortHolderText turns the result into words and adds a ModemManager remedy built from sysfs USB
 * ids. The permission helpers choose their advice from INVOCATION_ID, the device's group and the
 * user database.
 */
#include "serial/portholder.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "serial/openports.h"
#include "serial/uucplock.h"

namespace fs = std::filesystem;

namespace {

// A USB device sits a few levels above its tty's device directory.
constexpr int kMaxParentSteps = 6;
// Compared with a holder's comm name; a match makes PortHolderText add the udev rule or
// stop-the-service remedy.
const char* const kModemManager = "ModemManager";

// canonical resolves every symbolic link, so a by-id link and the node it points to compare equal.
// When resolution fails, for example because the device is missing, the path is used as given.
std::string RealPath(const std::string& device) {
    std::error_code ec;
    const fs::path real = fs::canonical(device, ec);
    return ec ? device : real.string();
}

// An unreadable or missing file gives an empty string. getline already drops the newline; trailing
// carriage returns and spaces are stripped as well.
std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (in)
        std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::string CommOf(const std::string& procRoot, pid_t pid) {
    return FirstLine(fs::path(procRoot) / std::to_string(pid) / "comm");
}

// Only /proc entries made of 1 to 9 digits count as processes, so "self" or "12ab" are skipped,
// and 9 digits keep stol within pid_t.
std::optional<pid_t> PidOfName(const std::string& name) {
    if (name.empty() || name.size() > 9)
        return std::nullopt;
    for (char c : name)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return static_cast<pid_t>(std::stol(name));
}

// The processes with `real` open, in the order /proc lists them. The kernel gives every
// descriptor's link as the node's own path, so comparing the texts is enough; processes
// whose descriptors we may not read are passed over.
std::vector<pid_t> ProcessesWithOpen(const std::string& real, const std::string& procRoot) {
    std::vector<pid_t> found;
    std::error_code ec;
    // Errors end a walk quietly instead of throwing. A failed /proc listing returns what was found
    // so far, and a process whose fd directory cannot be read is skipped.
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<pid_t> pid = PidOfName(it->path().filename().string());
        if (!pid)
            continue;
        std::error_code fdError;
        for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd->path(), linkError);
            if (!linkError && target == real) {
                found.push_back(*pid);
                // One matching descriptor is enough; the break keeps each pid in the result once.
                break;
            }
        }
    }
    return found;
}

// Whether `pid` has `real` open: nothing when its descriptors may not be read.
std::optional<bool> HasOpen(pid_t pid, const std::string& real, const std::string& procRoot) {
    // An unreadable fd directory gives nullopt. FindPortHolder then still reports LockFile,
    // because only a definite false means the process lacks the device.
    std::error_code ec;
    fs::directory_iterator fd(fs::path(procRoot) / std::to_string(pid) / "fd", ec);
    if (ec)
        return std::nullopt;
    for (fs::directory_iterator end; !ec && fd != end; fd.increment(ec)) {
        std::error_code linkError;
        if (fs::read_symlink(fd->path(), linkError) == real && !linkError)
            return true;
    }
    return false;
}

// The lock file that keeps the device from us, under the device's own name or its real one:
// one naming another running process, or one that is no usable lock file.
std::optional<UucpLock> BlockingLock(const std::string& device, const std::string& real,
                                     const std::string& lockDir) {
    if (lockDir.empty())
        return std::nullopt;
    // The real path is tried before the name given, so a lock made under either spelling is found.
    // A lock in any state other than Live or Unusable does not block.
    for (const std::string& path : {real, device}) {
        UucpLock lock = ReadUucpLock(UucpLockFile(path, lockDir));
        if (lock.State == UucpLockState::Live || lock.State == UucpLockState::Unusable)
            return lock;
    }
    return std::nullopt;
}

// "0403": four hex digits, as sysfs gives them; anything else stays out of a udev rule.
bool IsUsbId(const std::string& id) {
    // Only four hex digits pass, so nothing else read from sysfs ends up inside the rule text.
    if (id.size() != 4)
        return false;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The USB vendor and product id of the adapter behind `device`, from sysfs.
bool UsbIdsOf(const std::string& device, const std::string& sysfsRoot, std::string& vendor,
              std::string& product) {
    // Example: "/dev/ttyUSB0" becomes "ttyUSB0", and a node at "/dev/a/b" becomes "a!b".
    std::string name = RealPath(device);
    if (name.rfind("/dev/", 0) == 0)
        name.erase(0, 5);
    for (char& c : name)
        if (c == '/')
            c = '!'; // sysfs's spelling of a device below a sub-directory of /dev
    std::error_code ec;
    fs::path dir = fs::canonical(fs::path(sysfsRoot) / "class" / "tty" / name / "device", ec);
    // The walk climbs at most kMaxParentSteps levels from the tty's device directory and stops at
    // the filesystem root. It returns at the first directory with both ids valid; on false, vendor
    // and product keep whatever the last try read.
    for (int step = 0; !ec && step < kMaxParentSteps && dir.has_relative_path(); ++step) {
        vendor = FirstLine(dir / "idVendor");
        product = FirstLine(dir / "idProduct");
        if (IsUsbId(vendor) && IsUsbId(product))
            return true;
        dir = dir.parent_path();
    }
    return false;
}

// Returns an empty string when stat fails, so PermissionAdvice offers nothing. Returns the numeric
// gid when the group database has no entry. userListed is set when the current user appears among
// the group's listed members.
std::string DeviceGroup(const std::string& device, bool& userListed) {
    userListed = false;
    struct stat info{};
    if (::stat(device.c_str(), &info) != 0)
        return {};
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // getgrgid_r fails with ERANGE if the 16384-byte buffer is too small; the numeric gid is then
    // returned instead of a name.
    if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::to_string(info.st_gid);
    const std::string user = CurrentUserName();
    for (char** member = found->gr_mem; member && *member; ++member)
        if (user == *member)
            userListed = true;
    return found->gr_name;
}

} // namespace

PortHolder FindPortHolder(const std::string& device, const HolderSources& sources) {
    PortHolder holder;
    const std::string real = RealPath(device);
    // A blocking lock wins over every other finding: it alone keeps a cooperating program out.
    if (const std::optional<UucpLock> lock = BlockingLock(device, real, sources.LockDir)) {
        holder.LockFile = lock->File;
        if (lock->State == UucpLockState::Unusable) {
            holder.Kind = HolderKind::UnusableLockFile;
            holder.LockProblem = lock->Problem;
            return holder;
        }
        holder.Pid = lock->Pid;
        holder.Name = CommOf(sources.ProcRoot, lock->Pid);
        // Only a definite false gives LockFileOnly; nullopt, meaning the descriptors could not be
        // read, keeps LockFile.
        holder.Kind = HasOpen(lock->Pid, real, sources.ProcRoot) == false ? HolderKind::LockFileOnly
                                                                          : HolderKind::LockFile;
        return holder;
    }
    // The port name from the open-ports list says which session holds it, even when another
    // process also keeps the device open.
    if (const std::optional<std::string> port = OpenPortNameOf(real)) {
        // Whoever else keeps the device open, this program's own port is what keeps it busy.
        holder.Kind = HolderKind::ThisSession;
        holder.Pid = ::getpid();
        holder.Name = *port;
        return holder;
    }
    bool self = false;
    // This process's own pid is remembered and skipped, so any other process found later in the
    // scan still takes precedence.
    for (pid_t pid : ProcessesWithOpen(real, sources.ProcRoot)) {
        if (pid == ::getpid()) {
            self = true;
            continue;
        }
        holder.Kind = HolderKind::Process;
        holder.Pid = pid;
        holder.Name = CommOf(sources.ProcRoot, pid);
        return holder;
    }
    // Reached only when no other process has the device. With nothing found at all, Kind stays
    // Invisible and Pid stays 0.
    if (self) {
        holder.Kind = HolderKind::ThisProgram;
        holder.Pid = ::getpid();
    }
    return holder;
}

std::string PortHolderText(const PortHolder& holder, const std::string& device,
                           const std::string& sysfsRoot) {
    const std::string pid = std::to_string(holder.Pid);
    // Used only by the LockFileOnly text; the held-by text below builds its own form so that the
    // lock file can share the parentheses.
    const std::string named =
        holder.Name.empty() ? "pid " + pid : holder.Name + " (pid " + pid + ")";
    const std::string remedy = "; if no program uses the port, remove the lock file";
    switch (holder.Kind) {
    case HolderKind::Invisible:
        return ": held by another program (not visible to this user)";
    case HolderKind::ThisSession:
        return ": held by this program's session on " + holder.Name;
    case HolderKind::ThisProgram:
        return ": held by this program (pid " + pid + ")";
    case HolderKind::UnusableLockFile:
        return ": lock file " + holder.LockFile + " " + holder.LockProblem + remedy;
    case HolderKind::LockFileOnly:
        return ": lock file " + holder.LockFile + " names " + named +
               ", which does not have the device open" + remedy;
    case HolderKind::LockFile:
    case HolderKind::Process:
        break;
    }
    // Examples: Process "minicom", pid 42 gives ": held by minicom (pid 42)". LockFile with file F
    // gives ": held by minicom (pid 42, lock file F)". An unnamed LockFile gives ": held by pid 42
    // (lock file F)".
    std::string text = ": held by " + (holder.Name.empty() ? "pid " + pid : holder.Name + " (pid " + pid);
    if (holder.Kind == HolderKind::LockFile)
        text += (holder.Name.empty() ? " (" : ", ") + std::string("lock file ") + holder.LockFile + ")";
    else if (!holder.Name.empty())
        text += ")";
    if (holder.Name == kModemManager)
        text += ". ModemManager probes ports for modems; " + ModemManagerRemedy(device, sysfsRoot);
    return text;
}

std::string BusyPortAdvice(const std::string& device, const HolderSources& sources) {
    return PortHolderText(FindPortHolder(device, sources), device, sources.SysfsRoot);
}

std::string ModemManagerRemedy(const std::string& device, const std::string& sysfsRoot) {
    std::string vendor;
    std::string product;
    std::string rule = "a udev rule with ENV{ID_MM_DEVICE_IGNORE}=\"1\" for this adapter";
    // With USB ids from sysfs the rule names the adapter exactly; otherwise only the generic ENV
    // rule is described.
    if (UsbIdsOf(device, sysfsRoot, vendor, product))
        rule = "the udev rule ATTRS{idVendor}==\"" + vendor + "\", ATTRS{idProduct}==\"" + product +
               "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" (in /etc/udev/rules.d/99-nvx310.rules, then "
               "plug the adapter in again)";
    return "to make it leave this adapter alone add " + rule +
           ", or stop the service: sudo systemctl stop ModemManager";
}

std::string PermissionAdvice(const std::string& group, const std::string& user, bool listedInGroup) {
    // An empty group means stat failed in DeviceGroup, so there is nothing to advise.
    if (group.empty())
        return {};
    if (group == "root" || group == "0")
        // Joining root's group would hand the user far more than a serial port.
        return "; the device is root's alone: have a udev rule give it a group such as dialout";
    if (listedInGroup)
        return "; " + user + " is in it already, but only a new login brings the group in: log out and in again";
    return "; sudo usermod -aG " + group + " " + user +
           ", then log out and in again (a new login is needed)";
}

std::string ServicePermissionAdvice() {
    return "; the service's device policy refused it: a class of serial devices counts from when "
           "its driver was loaded, so load usbserial and cdc_acm at boot (a file in "
           "/etc/modules-load.d/) and restart the service, or allow another class with a "
           "DeviceAllow= line (systemctl edit nvx310-station)";
}

std::string PermissionAdvice(const std::string& device) {
    // systemd sets INVOCATION_ID for the processes of a service; an empty value is treated as
    // unset.
    if (const char* invocation = std::getenv("INVOCATION_ID"); invocation && *invocation)
        return ServicePermissionAdvice();
    bool listed = false;
    const std::string group = DeviceGroup(device, listed);
    return PermissionAdvice(group, CurrentUserName(), listed);
}

std::string CurrentUserName() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // Uses the effective uid, the identity that opens the device. Falls back to $USER, then to the
    // literal "$USER".
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    const char* user = std::getenv("USER");
    return user && *user ? user : "$USER";
}
