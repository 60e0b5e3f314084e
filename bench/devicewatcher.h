#pragma once
// DeviceWatcher: the serial devices that come and go in a folder of links to them, such as
// the /dev/serial/by-path that udev keeps with one link per USB socket (or by-id, one per
// adapter that has a serial number of its own).
//
// Principles of operation. One inotify descriptor, read through a QSocketNotifier on the
// thread that owns the watcher (the user-interface thread): no thread of its own, and every
// signal comes from that thread's event loop. It watches the folder itself while it exists.
// While it does not (udev creates /dev/serial only with the first adapter and removes it
// with the last), it watches the nearest existing folder above it and steps down as the
// missing folders appear. When the folder goes, every device in it is reported removed and
// the watcher waits for the folder again. After a lost-event overflow (the kernel's queue of
// events ran full and dropped the rest) the news that the folder was replaced or removed may
// be among the lost: the watcher sets its watch again as from the start, on whatever folder
// now has the path, and compares the folder with what it knew. Entries whose names start
// with '.' are not devices (udev renames its links into place from such temporary names);
// neither are sub-folders.
//
// Going blind. A watch the system refuses (its limit of inotify watches reached, no
// permission) as the watcher steps up or down, or sets its watch again after an overflow,
// is tried again a bounded number of times (64) at once; when it stays refused,
// watchFailed says why, once. The watcher then watches nothing and reports nothing more;
// the devices it knew stay in Present(). Whoever runs it decides what a blind watcher
// means (a bench stops).
//
// Paths are reported as the link's path in the folder (folder + "/" + name), never the
// device it points to: the link is what stays the same for one adapter.

#include <QObject>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "serial/uniquefd.h"

class QSocketNotifier;

class DeviceWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kDefaultFolder = "/dev/serial/by-path";

    explicit DeviceWatcher(std::string folder = kDefaultFolder, QObject* parent = nullptr);
    ~DeviceWatcher() override;

    // Lists what is present (no signal for those) and starts watching. False with the
    // reason in `error` when inotify cannot be had, the folder names no absolute path or no
    // watch can be set.
    bool Start(std::string* error = nullptr);

    // How a watch is set: inotify_add_watch(2), unless a test refuses some (-1 with errno set).
    using AddWatch = std::function<int(int inotify, const std::string& folder, std::uint32_t mask)>;
    void SetAddWatch(AddWatch addWatch);

    const std::string& Folder() const { return m_folder; }
    // The devices present now, sorted.
    std::vector<std::string> Present() const;
    // Whether the folder itself is watched (false while it does not exist).
    bool WatchingFolder() const { return m_watchingFolder; }
    // The folder watched at the moment: the folder, or the nearest existing one above it.
    const std::string& Watched() const { return m_watched; }
    // Why nothing is watched, once no watch could be set; "" while watching.
    const std::string& Failure() const { return m_failure; }

    // The entries of `folder` that count as devices, as paths, sorted; none when it cannot
    // be read.
    static std::vector<std::string> ListDevices(const std::string& folder);

signals:
    void appeared(const QString& path);
    void removed(const QString& path);
    // No watch could be set again: the watcher is blind from now on. Said once.
    void watchFailed(const QString& reason);

private:
    void ReadEvents();
    // Watches the folder, or the nearest existing folder above it; then brings the list up
    // to date, reporting the differences when `report`. When no watch can be set it leaves
    // the list as it is and sets m_failure (and says so when `report`).
    void Rewatch(bool report);
    void Rescan(bool report);
    void Add(const std::string& path, bool report);
    void Remove(const std::string& path, bool report);

    std::string m_folder;
    UniqueFd m_inotify;
    QSocketNotifier* m_notifier = nullptr;
    int m_watch = -1;
    int m_watchError = 0; // errno of the last watch refused
    std::string m_failure;
    AddWatch m_addWatch;
    std::string m_watched;
    std::string m_nextStep; // while waiting above the folder: the name of the next folder down
    bool m_watchingFolder = false;
    std::set<std::string> m_present;
};

// Whether the device behind `path` can be opened for reading and writing by this process
// now. Asked of the file system's permissions (access(2)), not by opening it: opening a
// serial device raises its modem lines, which a device may take as a reset.
bool DeviceReadyToOpen(const std::string& path);

// Whether the device a bench's link names is gone: the link itself, or what it points at
// (a USB adapter's tty hangs up before udev removes its link). Safe from any thread.
bool DeviceLinkGone(const std::string& path);
