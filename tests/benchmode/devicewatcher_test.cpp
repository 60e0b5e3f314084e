// The device watcher against a temporary folder of links to simulated devices.

#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <string>
#include <vector>

#include "setup/devicewatcher.h"
#include "support/pty.h"
#include "support/simprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeviceWatcherTest : public ::testing::Test {
protected:
    // Starts a watcher on `folder` that notes "+path" and "-path".
    void Watch(const std::string& folder) {
        m_watcher = std::make_unique<DeviceWatcher>(folder);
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
