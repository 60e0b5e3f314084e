// The device watcher against a temporary folder of links to simulated devices.

#include <gtest/gtest.h>

#include <QTest>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/inotify.h>
#include <vector>

#include "bench/devicewatcher.h"
#include "support/pty.h"
#include "support/simprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeviceWatcherTest : public ::testing::Test {
protected:
    // Starts a watcher on `folder` that notes "+path" and "-path", and "!reason" when it goes
    // blind. Once m_refusal is set, every watch is refused with that errno.
    void Watch(const std::string& folder) {
        m_watcher = std::make_unique<DeviceWatcher>(folder);
        m_watcher->SetAddWatch([this](int inotify, const std::string& path, std::uint32_t mask) {
            ++m_watchesSet;
            if (m_refusal != 0) {
                errno = m_refusal;
                return -1;
            }
            return ::inotify_add_watch(inotify, path.c_str(), mask);
        });
        QObject::connect(m_watcher.get(), &DeviceWatcher::watchFailed,
                         [this](const QString& r) { m_seen.push_back("!" + r.toStdString()); });
        QObject::connect(m_watcher.get(), &DeviceWatcher::appeared,
                         [this](const QString& p) { m_seen.push_back("+" + p.toStdString()); });
        QObject::connect(m_watcher.get(), &DeviceWatcher::removed,
                         [this](const QString& p) { m_seen.push_back("-" + p.toStdString()); });
        std::string error;
        ASSERT_TRUE(m_watcher->Start(&error)) << error;
    }
    // Waits until `count` reports came in all (generously: CI machines are busy).
    bool SeenCount(std::size_t count) {
        return QTest::qWaitFor([&] { return m_seen.size() >= count; }, 10000);
    }
    // Lets late reports arrive, if there were any to come.
    void Settle() { QTest::qWait(200); }

    std::string Dir(const std::string& name) const { return m_dir.File(name); }

    TempDir m_dir;
    SimProcess m_first;
    SimProcess m_second;
    std::unique_ptr<DeviceWatcher> m_watcher;
    std::vector<std::string> m_seen;
    int m_refusal = 0;
    int m_watchesSet = 0;
};

TEST_F(DeviceWatcherTest, ListsWhatIsThereAndReportsComingAndGoing) {
    const std::string folder = Dir("by-id");
    fs::create_directory(folder);
    fs::create_symlink(m_first.DevicePath(), folder + "/usb-FTDI_A");
    fs::create_directory(folder + "/not-a-device");
    Watch(folder);
    EXPECT_TRUE(m_watcher->WatchingFolder());
    EXPECT_EQ(m_watcher->Present(), std::vector<std::string>{folder + "/usb-FTDI_A"});

    const std::string second = folder + "/usb-FTDI_B";
    fs::create_symlink(m_second.DevicePath(), second);
    ASSERT_TRUE(SeenCount(1));
    fs::remove(second);
    ASSERT_TRUE(SeenCount(2));
    fs::create_symlink(m_second.DevicePath(), second);
    ASSERT_TRUE(SeenCount(3));
    // udev puts a link in place by renaming it from a hidden name: one device, once.
    fs::create_symlink(m_first.DevicePath(), folder + "/.#usb-FTDI_C1234");
    fs::rename(folder + "/.#usb-FTDI_C1234", folder + "/usb-FTDI_C");
    ASSERT_TRUE(SeenCount(4));
    fs::create_directory(folder + "/another-folder");
    Settle();
    EXPECT_EQ(m_seen, (std::vector<std::string>{"+" + second, "-" + second, "+" + second,
                                                "+" + folder + "/usb-FTDI_C"}));
    EXPECT_EQ(m_watcher->Present().size(), 3u);
}

TEST_F(DeviceWatcherTest, WaitsForAFolderThatIsNotThereYet) {
    // As /dev/serial/by-id before the first adapter: neither it nor its parent exists.
    const std::string parent = Dir("serial");
    const std::string folder = parent + "/by-id";
    Watch(folder);
    EXPECT_FALSE(m_watcher->WatchingFolder());
    EXPECT_EQ(m_watcher->Watched(), m_dir.Path());
    EXPECT_TRUE(m_watcher->Present().empty());

    fs::create_directory(Dir("unrelated"));
    fs::create_directory(parent);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_watcher->Watched() == parent; }, 10000));
    // The link comes at once with its folder, before the folder could be watched.
    fs::create_directory(folder);
    fs::create_symlink(m_first.DevicePath(), folder + "/usb-1");
    ASSERT_TRUE(SeenCount(1));
    EXPECT_TRUE(m_watcher->WatchingFolder());

    // The last adapter goes and udev removes the folders: back to waiting, and back again.
    fs::remove_all(parent);
    ASSERT_TRUE(SeenCount(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_watcher->Watched() == m_dir.Path(); }, 10000));
    fs::create_directories(folder);
    fs::create_symlink(m_second.DevicePath(), folder + "/usb-2");
    ASSERT_TRUE(SeenCount(3));
    Settle();
    EXPECT_EQ(m_seen, (std::vector<std::string>{"+" + folder + "/usb-1", "-" + folder + "/usb-1",
                                                "+" + folder + "/usb-2"}));
}

TEST_F(DeviceWatcherTest, AFolderRemovedTakesItsDevicesAlong) {
    const std::string folder = Dir("links");
    fs::create_directory(folder);
    fs::create_symlink(m_first.DevicePath(), folder + "/a");
    fs::create_symlink(m_second.DevicePath(), folder + "/b");
    Watch(folder);
    ASSERT_EQ(m_watcher->Present().size(), 2u);

    fs::remove_all(folder);
    ASSERT_TRUE(SeenCount(2));
    EXPECT_FALSE(m_watcher->WatchingFolder());
    fs::create_directory(folder);
    fs::create_symlink(m_first.DevicePath(), folder + "/a");
    ASSERT_TRUE(SeenCount(3));
    Settle();
    std::sort(m_seen.begin(), m_seen.begin() + 2);
    EXPECT_EQ(m_seen, (std::vector<std::string>{"-" + folder + "/a", "-" + folder + "/b",
                                                "+" + folder + "/a"}));
}

// The kernel's queue of events runs full while the folder is replaced: the news of the
// replacement is lost with the rest, and only a watch set again sees the new folder's devices.
TEST_F(DeviceWatcherTest, AfterAnOverflowTheWatchIsSetAgainOnTheFolderThatIsThereNow) {
    std::size_t queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued == 0 || queued > 200000)
        GTEST_SKIP() << "inotify's queue holds " << queued << " events: too many to fill here";
    const std::string folder = Dir("by-id");
    fs::create_directory(folder);
    fs::create_symlink(m_first.DevicePath(), folder + "/old");
    Watch(folder);

    // The event loop does not run: the events queue up until the queue overflows.
    for (std::size_t i = 0; i <= queued; ++i)
        std::ofstream(folder + "/.flood" + std::to_string(i));
    fs::rename(folder, Dir("by-id.old"));
    fs::create_directory(folder);
    fs::create_symlink(m_first.DevicePath(), folder + "/a");
    ASSERT_TRUE(SeenCount(2));
    // Later devices of the new folder are seen as they come.
    fs::create_symlink(m_second.DevicePath(), folder + "/b");
    ASSERT_TRUE(SeenCount(3));
    Settle();
    EXPECT_EQ(m_seen, (std::vector<std::string>{"-" + folder + "/old", "+" + folder + "/a",
                                                "+" + folder + "/b"}));
    EXPECT_TRUE(m_watcher->WatchingFolder());
    EXPECT_EQ(m_watcher->Failure(), "");
}

// A watch refused while the watcher steps to another folder leaves it blind: it says so,
// once, and claims no device gone that it cannot see.
TEST_F(DeviceWatcherTest, AWatchRefusedLaterIsReportedOnce) {
    const std::string folder = Dir("by-id");
    fs::create_directory(folder);
    fs::create_symlink(m_first.DevicePath(), folder + "/a");
    Watch(folder);
    const int watchesAtStart = m_watchesSet;

    m_refusal = ENOSPC;
    fs::rename(folder, Dir("elsewhere"));
    ASSERT_TRUE(SeenCount(1));
    const std::string reason = "Cannot watch \"" + m_dir.Path() +
                               "\" for devices: the system's limit of inotify watches is "
                               "reached (fs.inotify.max_user_watches).";
    EXPECT_EQ(m_seen, std::vector<std::string>{"!" + reason});
    EXPECT_EQ(m_watcher->Failure(), reason);
    EXPECT_FALSE(m_watcher->WatchingFolder());
    EXPECT_EQ(m_watcher->Present(), std::vector<std::string>{folder + "/a"});
    EXPECT_GT(m_watchesSet, watchesAtStart + 1); // tried again before giving up

    // Blind: what happens in the folder now is not seen, and nothing more is said.
    fs::create_directory(folder);
    fs::create_symlink(m_second.DevicePath(), folder + "/b");
    Settle();
    EXPECT_EQ(m_seen.size(), 1u);
}

TEST_F(DeviceWatcherTest, AWatchRefusedAtTheStartIsAnError) {
    const std::string folder = Dir("by-id");
    fs::create_directory(folder);
    DeviceWatcher watcher(folder);
    watcher.SetAddWatch([](int, const std::string&, std::uint32_t) {
        errno = EACCES;
        return -1;
    });
    std::string error;
    EXPECT_FALSE(watcher.Start(&error));
    EXPECT_EQ(error, "Cannot watch \"" + folder + "\" for devices: Permission denied.");
    EXPECT_EQ(watcher.Failure(), error);
}

TEST_F(DeviceWatcherTest, ARelativeFolderIsRefused) {
    DeviceWatcher watcher("serial/by-id");
    std::string error;
    EXPECT_FALSE(watcher.Start(&error));
    EXPECT_EQ(error, "The folder to watch must be an absolute path: \"serial/by-id\".");
}

TEST_F(DeviceWatcherTest, ALinkWithoutItsDeviceIsNotReadyToOpen) {
    fs::create_symlink(m_first.DevicePath(), Dir("ready"));
    fs::create_symlink(Dir("not-yet"), Dir("dangling"));
    EXPECT_TRUE(DeviceReadyToOpen(Dir("ready")));
    EXPECT_FALSE(DeviceReadyToOpen(Dir("dangling")));
    // The listing counts it all the same: its device may be on its way.
    EXPECT_EQ(DeviceWatcher::ListDevices(m_dir.Path()),
              (std::vector<std::string>{Dir("dangling"), Dir("ready")}));
}

} // namespace
