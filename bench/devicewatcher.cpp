#include "bench/devicewatcher.h"

#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Above a missing folder only the arrival of the next folder down (or the loss of this one)
// matters.
constexpr std::uint32_t kAncestorEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The reason of a watch refused, in words a technician can act on.
std::string WatchRefusal(int error) {
    if (error == ENOSPC)
        return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)";
    return std::strerror(error);
}

std::string Normalised(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

DeviceWatcher::DeviceWatcher(std::string folder, QObject* parent)
    : QObject(parent), m_folder(Normalised(std::move(folder))),
      m_addWatch([](int inotify, const std::string& path, std::uint32_t mask) {
          return ::inotify_add_watch(inotify, path.c_str(), mask);
      }) {}

DeviceWatcher::~DeviceWatcher() {
    delete m_notifier; // before its descriptor closes
}

bool DeviceWatcher::Start(std::string* error) {
    auto fail = [error](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    if (m_inotify.valid())
        return true;
    if (m_folder.empty() || m_folder[0] != '/')
        return fail("The folder to watch must be an absolute path: \"" + m_folder + "\".");
    m_inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!m_inotify.valid())
        return fail("Cannot watch for devices: " + std::string(std::strerror(errno)) + ".");
    m_notifier = new QSocketNotifier(m_inotify.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DeviceWatcher::ReadEvents);
    Rewatch(false);
    if (m_watch < 0) {
        delete m_notifier;
        m_notifier = nullptr;
        m_inotify.reset();
        return fail(m_failure);
    }
    return true;
}

void DeviceWatcher::SetAddWatch(AddWatch addWatch) {
    m_addWatch = std::move(addWatch);
}

std::vector<std::string> DeviceWatcher::Present() const {
    return {m_present.begin(), m_present.end()};
}

std::vector<std::string> DeviceWatcher::ListDevices(const std::string& folder) {
    std::vector<std::string> devices;
    const std::string base = Normalised(folder);
    DIR* dir = ::opendir(base.c_str());
    if (!dir)
        return devices;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = (base == "/" ? "" : base) + "/" + entry->d_name;
        struct stat st {};
        // A sub-folder is no device; a dangling link is one whose device is not there yet.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        devices.push_back(path);
    }
    ::closedir(dir);
    std::sort(devices.begin(), devices.end());
    return devices;
}

void DeviceWatcher::Rewatch(bool report) {
    // Each round goes one folder up or down; a bound keeps a folder that keeps flickering
    // (or a watch the system refuses) from holding the thread.
    for (int round = 0; round < 64; ++round) {
        std::string target = m_folder;
        while (!IsFolder(target) && target != "/")
            target = Parent(target);
        const bool folder = target == m_folder;
        const int watch =
            m_addWatch(m_inotify.get(), target, folder ? kFolderEvents : kAncestorEvents);
        if (m_watch >= 0 && m_watch != watch)
            ::inotify_rm_watch(m_inotify.get(), m_watch);
        m_watch = watch;
        m_watched = target;
        m_watchingFolder = folder && watch >= 0;
        m_nextStep.clear();
        m_watchError = watch < 0 ? errno : 0;
        if (watch < 0)
            continue; // the folder vanished between the look and the watch: look again
        if (folder)
            break;
        const std::string below = m_folder.substr(target == "/" ? 1 : target.size() + 1);
        m_nextStep = below.substr(0, below.find('/'));
        // The next folder down may have come between the look and the watch.
        if (!IsFolder((target == "/" ? "" : target) + "/" + m_nextStep))
            break;
    }
    if (m_watch < 0) {
        // Blind: what is in the folder can no longer be known, so nothing is claimed gone.
        const bool first = m_failure.empty();
        m_failure =
            "Cannot watch \"" + m_watched + "\" for devices: " + WatchRefusal(m_watchError) + ".";
        if (report && first)
            emit watchFailed(QString::fromStdString(m_failure));
        return;
    }
    m_failure.clear();
    // Listing after the watch is set misses nothing that arrives in between.
    Rescan(report);
}

void DeviceWatcher::Rescan(bool report) {
    std::set<std::string> now;
    if (m_watchingFolder)
        for (std::string& path : ListDevices(m_folder))
            now.insert(std::move(path));
    const std::set<std::string> before = m_present;
    for (const std::string& path : before)
        if (!now.contains(path))
            Remove(path, report);
    for (const std::string& path : now)
        if (!before.contains(path))
            Add(path, report);
}

void DeviceWatcher::Add(const std::string& path, bool report) {
    if (m_present.insert(path).second && report)
        emit appeared(QString::fromStdString(path));
}

void DeviceWatcher::Remove(const std::string& path, bool report) {
    if (m_present.erase(path) && report)
        emit removed(QString::fromStdString(path));
}

void DeviceWatcher::ReadEvents() {
    alignas(inotify_event) std::array<char, 16384> buffer{};
    bool rewatch = false;
    for (;;) {
        const ssize_t n = ::read(m_inotify.get(), buffer.data(), buffer.size());
        if (n <= 0)
            break; // EAGAIN: all read
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost, the folder's own end or replacement among them perhaps.
                rewatch = true;
                continue;
            }
            if (event->wd != m_watch)
                continue; // a watch given up already
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                rewatch = true;
                continue;
            }
            const std::string name = event->len ? event->name : "";
            if (!m_watchingFolder) {
                // Above the folder only the next folder on the way down matters.
                rewatch = rewatch || name == m_nextStep;
                continue;
            }
            if (name.empty() || name[0] == '.' || (event->mask & IN_ISDIR))
                continue;
            const std::string path = (m_folder == "/" ? "" : m_folder) + "/" + name;
            if (event->mask & (IN_CREATE | IN_MOVED_TO))
                Add(path, true);
            else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                Remove(path, true);
        }
    }
    if (rewatch)
        Rewatch(true); // a folder that went takes its devices along
}

bool DeviceReadyToOpen(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

bool DeviceLinkGone(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}
