#include "serial/uucplock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/uniquefd.h"

namespace {

// A lock file holds eleven bytes; anything much longer is not one.
constexpr std::size_t kMaxLockBytes = 64;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How a node that is not a regular file is named in a message.
std::string NotRegular(mode_t mode) {
    if (S_ISLNK(mode))
        return "is a symbolic link, not a regular file";
    if (S_ISFIFO(mode))
        return "is a FIFO, not a regular file";
    if (S_ISDIR(mode))
        return "is a directory, not a regular file";
    if (S_ISSOCK(mode))
        return "is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device node, not a regular file";
    return "is not a regular file";
}

UucpLock Unusable(const std::string& file, std::string problem) {
    UucpLock lock;
    lock.State = UucpLockState::Unusable;
    lock.File = file;
    lock.Problem = std::move(problem);
    return lock;
}

bool IsRunning(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

std::string UucpLockFile(const std::string& device, const std::string& lockDir) {
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    for (char& c : name)
        if (c == '/')
            c = '_';
    return lockDir + "/LCK.." + name;
}

std::optional<pid_t> ParseUucpLockPid(std::string_view content) {
    std::size_t at = 0;
    while (at < content.size() && IsBlank(content[at]))
        ++at;
    const std::size_t digitsStart = at;
    long long pid = 0;
    while (at < content.size() && content[at] >= '0' && content[at] <= '9' && pid <= INT_MAX) {
        pid = pid * 10 + (content[at] - '0');
        ++at;
    }
    bool ascii = at > digitsStart;
    for (; ascii && at < content.size(); ++at)
        ascii = IsBlank(content[at]);
    if (!ascii) {
        if (content.size() != sizeof(int))
            return std::nullopt;
        int binary = 0;
        std::memcpy(&binary, content.data(), sizeof binary);
        pid = binary;
    }
    if (pid <= 0 || pid > INT_MAX)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

UucpLock ReadUucpLock(const std::string& lockFile) {
    // Looked at before it is opened, so a device node or a FIFO is never opened at all; and
    // again once open, in case it was swapped in between.
    struct stat node {};
    if (::lstat(lockFile.c_str(), &node) != 0)
        return {UucpLockState::Absent, lockFile, 0, {}}; // none that we can see
    if (!S_ISREG(node.st_mode))
        return Unusable(lockFile, NotRegular(node.st_mode));
    UniqueFd fd(
        ::open(lockFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT)
            return {UucpLockState::Absent, lockFile, 0, {}}; // removed meanwhile
        if (error == ELOOP)
            return Unusable(lockFile, NotRegular(S_IFLNK));
        return Unusable(lockFile, std::string("cannot be read (") + std::strerror(error) + ")");
    }
    if (::fstat(fd.get(), &node) != 0)
        return Unusable(lockFile, std::string("cannot be read (") + std::strerror(errno) + ")");
    if (!S_ISREG(node.st_mode))
        return Unusable(lockFile, NotRegular(node.st_mode));

    char bytes[kMaxLockBytes + 1];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Unusable(lockFile, std::string("cannot be read (") + std::strerror(errno) + ")");
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    const std::optional<pid_t> pid =
        got > kMaxLockBytes ? std::nullopt : ParseUucpLockPid(std::string_view(bytes, got));
    if (!pid)
        return Unusable(lockFile, "holds no process id");
    const bool live = *pid != ::getpid() && IsRunning(*pid);
    return {live ? UucpLockState::Live : UucpLockState::Stale, lockFile, *pid, {}};
}
