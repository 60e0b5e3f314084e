// Bench mode's watch on a folder of links to simulated devices: which device gets a session
// and when, with the real watcher and the real retry timer.

#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchwatch.h"
#include "support/pty.h"
#include "support/simprocess.h"

namespace {

namespace fs = std::filesystem;

class BenchWatchTest : public ::testing::Test {
protected:
    BenchWatchTest() { fs::create_directory(m_folder); }

    std::unique_ptr<BenchWatch> Watch() {
        return std::make_unique<BenchWatch>(
            m_folder, BenchPlan::Hooks{nullptr,
                                       [this](const std::string& p) {
                                           m_calls.push_back("start " + Name(p));
                                           m_readyAtStart = DeviceReadyToOpen(p);
                                       },
                                       [this](const std::string& p) {
                                           m_calls.push_back("unplugged " + Name(p));
                                       },
                                       nullptr, nullptr, nullptr});
    }
    std::string Link(const std::string& name) const { return m_folder + "/" + name; }
    std::string Name(const std::string& path) const { return path.substr(m_folder.size() + 1); }
    bool Calls(std::size_t count) {
        return QTest::qWaitFor([&] { return m_calls.size() >= count; }, 10000);
    }

    TempDir m_dir;
    std::string m_folder = m_dir.File("by-id");
    SimProcess m_first;
    SimProcess m_second;
    std::vector<std::string> m_calls;
    bool m_readyAtStart = false;
};

TEST_F(BenchWatchTest, StartsWhatIsPluggedInAndTellsAnUnplug) {
    fs::create_symlink(m_first.DevicePath(), Link("usb-present"));
    auto watch = Watch();
    std::string error;
    ASSERT_TRUE(watch->Start(false, &error)) << error;
    EXPECT_EQ(watch->PresentAtStart(), std::vector<std::string>{Link("usb-present")});

    fs::create_symlink(m_second.DevicePath(), Link("usb-new"));
    ASSERT_TRUE(Calls(1));
    fs::remove(Link("usb-new"));
    ASSERT_TRUE(Calls(2));
    watch->SessionEnded(Link("usb-new"));
    fs::create_symlink(m_second.DevicePath(), Link("usb-new"));
    ASSERT_TRUE(Calls(3));
    watch->SessionEnded(Link("usb-new"));
    watch->Stop();
    fs::remove(Link("usb-new"));
    fs::create_symlink(m_second.DevicePath(), Link("usb-new"));
    QTest::qWait(300);
    EXPECT_EQ(m_calls,
              (std::vector<std::string>{"start usb-new", "unplugged usb-new", "start usb-new"}));
}

// udev links a device by its socket and by its serial number: it is upgraded once.
TEST_F(BenchWatchTest, TwoLinksToOneDeviceStartOneSession) {
    auto watch = Watch();
    ASSERT_TRUE(watch->Start(false));
    fs::create_symlink(m_first.DevicePath(), Link("pci-0000:00:14.0-usb-0:1.2:1.0-port0"));
    fs::create_symlink(m_first.DevicePath(), Link("usb-NVX_first-if00-port0"));
    fs::create_symlink(m_second.DevicePath(), Link("pci-0000:00:14.0-usb-0:1.3:1.0-port0"));
    ASSERT_TRUE(Calls(2));
    QTest::qWait(500);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"start pci-0000:00:14.0-usb-0:1.2:1.0-port0",
                                                 "start pci-0000:00:14.0-usb-0:1.3:1.0-port0"}));
}

TEST_F(BenchWatchTest, ALinkAheadOfItsDeviceStartsOnceTheDeviceCanBeOpened) {
    auto watch = Watch();
    ASSERT_TRUE(watch->Start(true));
    // The link comes first; its device a moment later (as udev sets the group late).
    fs::create_symlink(m_dir.File("tty-late"), Link("usb-late"));
    QTest::qWait(400);
    EXPECT_TRUE(m_calls.empty());
    fs::create_symlink(m_first.DevicePath(), m_dir.File("tty-late"));
    ASSERT_TRUE(Calls(1));
    EXPECT_TRUE(m_readyAtStart);

    // One that never becomes ready starts all the same after 3 s, so its session can say why.
    const auto linked = std::chrono::steady_clock::now();
    fs::create_symlink(m_dir.File("tty-never"), Link("usb-never"));
    ASSERT_TRUE(Calls(2));
    EXPECT_GE(std::chrono::steady_clock::now() - linked, std::chrono::milliseconds(2900));
    EXPECT_FALSE(m_readyAtStart);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"start usb-late", "start usb-never"}));
}

} // namespace
