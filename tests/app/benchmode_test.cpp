// Bench mode on the desktop, end to end against simulated devices linked into a folder: one
// question for the whole bench, then every device that appears is upgraded in its own
// (minimised) session window with a row in the bench view, and nothing else asks.

#include "app/benchmode.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "app/childfrm.h"
#include "app/mainfrm.h"
#include "bench/benchwatch.h"
#include "history/upgradehistory.h"
#include "session/handback.h"
#include "support/boxanswerer.h"
#include "support/pty.h"
#include "support/simprocess.h"

namespace {

using namespace std::chrono_literals;

// Answers the next bench mode dialog with `folder` as the folder to watch.
void answerBenchDialog(std::string folder) {
    QTimer::singleShot(0, [folder] {
        auto* dialog = qobject_cast<BenchDlg*>(QApplication::activeModalWidget());
        if (!dialog) {
            answerBenchDialog(folder);
            return;
        }
        dialog->folderEdit()->setText(QString::fromStdString(folder));
        dialog->OKBtnClick();
    });
}

// Presses `key` on the next message box, once it is open; its text goes to `text`.
void pressOnNextBox(Qt::Key key, QString* text) {
    QTimer::singleShot(20, [key, text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            pressOnNextBox(key, text);
            return;
        }
        *text = box->text();
        QTest::keyClick(box, key);
    });
}

class DesktopBench : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.File("fw"));
        dir.WriteFile("fw/dwl.dwl", std::string(3000, 'd'));
        dir.WriteFile("fw/ads_WIPSoft_256KB.wpb.dwl", std::string(1500, 'p'));
        // Sixteen 1 KiB blocks: long enough on the paced device to pull its plug in the
        // middle, a moment on the unpaced ones.
        dir.WriteFile("fw/R7.47.0_Q2687RD.dwl", std::string(16 * 1024, 'f'));
        std::filesystem::create_directory(dir.File("by-id"));
        frame.StartTimer()->stop(); // no connection dialog at start-up
        frame.show();
        frame.SetSettingsFile(dir.File("settings.ini"));
        frame.SetHistoryFile(HistoryPathFor(dir.File("settings.ini")));
        frame.SetFirmwareDir(dir.File("fw"));
    }
    void TearDown() override { EXPECT_TRUE(WaitForHandBacks(10s)); }

    std::string Link(int n) const { return dir.File("by-id/usb-NVX_sim" + std::to_string(n)); }
    const SessionSnapshot* Row(int n) const {
        rows = frame.benchView()->Snapshots();
        return n < static_cast<int>(rows.size()) ? &rows[n] : nullptr;
    }

    TempDir dir;
    TMainFrm frame;
    mutable std::vector<SessionSnapshot> rows;
};

TEST_F(DesktopBench, UpgradesEveryDevicePluggedInWithOneQuestionAndOneRowEach) {
    BoxAnswerer boxes(QMessageBox::Yes);
    answerBenchDialog(dir.File("by-id"));
    frame.mnuBenchModeClick();
    ASSERT_TRUE(frame.BenchModeRunning());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Upgrade every device plugged in to R7.47.0?");
    EXPECT_TRUE(frame.benchView()->isVisible());

    // A healthy device, one that cancels its image, another healthy one; a moment apart.
    SimProcess first({"--link", Link(1)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Row(0) != nullptr; }, 20000));
    QTest::qWait(1000);
    SimProcess second({"--link", Link(2), "--fault", "xfer:2:can:3"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Row(1) != nullptr; }, 20000));
    QTest::qWait(1000);
    SimProcess third({"--link", Link(3)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Row(2) != nullptr; }, 20000));
    // The fourth is paced as a real line is, and goes away in the middle of its image.
    auto fourth = std::make_unique<SimProcess>(
        std::vector<std::string>{"--link", Link(4), "--baud", "19200"});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const SessionSnapshot* row = Row(3);
            return row && row->file == "R7.47.0_Q2687RD.dwl" && row->fileBytes >= 2048;
        },
        120000));
    // Nothing pops up over the bench: no box, no progress window.
    for (QWidget* window : QApplication::topLevelWidgets())
        EXPECT_TRUE(window == &frame || !window->isVisible()) << window->metaObject()->className();
    fourth->Stop();
    std::error_code ec;
    std::filesystem::remove(Link(4), ec); // as udev does on an unplug

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const SessionSnapshot& row : frame.benchView()->Snapshots())
                if (!row.ended)
                    return false;
            return frame.benchView()->Snapshots().size() == 4;
        },
        180000));
    rows = frame.benchView()->Snapshots();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].outcome, "upgraded") << rows[0].error;
    EXPECT_EQ(rows[1].outcome, "failed");
    EXPECT_EQ(rows[2].outcome, "upgraded") << rows[2].error;
    EXPECT_EQ(rows[3].outcome, "failed");
    // The killed simulator hangs its line up before its link goes, as a USB adapter's tty
    // hangs up before udev removes its link: the transfer fails on the lost carrier first,
    // unless the unplug reached the session before the port thread saw the hang-up.
    EXPECT_TRUE(rows[3].error == "Device removed" ||
                rows[3].error.find("carrier loss") != std::string::npos)
        << rows[3].error;
    EXPECT_EQ(rows[0].port, "usb-NVX_sim1");
    EXPECT_EQ(rows[0].versionBefore, "R7.46.0");
    EXPECT_EQ(rows[0].versionAfter, "R7.47.0");
    EXPECT_EQ(frame.benchView()->SummaryText().toStdString(), "2 upgraded, 2 failed");
    // No box after the bench's one question: no confirmation, no information, no error.
    EXPECT_EQ(boxes.texts.size(), 1u);

    // Every session has its window, minimised, named after its device.
    const auto windows = frame.mdiArea()->subWindowList();
    ASSERT_EQ(windows.size(), 4);
    for (QMdiSubWindow* window : windows)
        EXPECT_TRUE(window->isMinimized());
    EXPECT_EQ(windows[0]->windowTitle().toStdString(), "usb-NVX_sim1");

    ASSERT_TRUE(WaitForHandBacks(10s));
    const auto records = ReadHistory(HistoryPathFor(dir.File("settings.ini")));
    ASSERT_EQ(records.size(), 4u);

    // An ended device still plugged in is left alone; plugged in again, it starts again, in
    // its slot's row.
    BenchMode* bench = BenchMode::RunningOn(frame);
    ASSERT_NE(bench, nullptr);
    EXPECT_EQ(bench->Started(), 4);
    QTest::qWait(500);
    EXPECT_EQ(bench->Started(), 4);
    std::filesystem::remove(Link(1), ec);
    QTest::qWait(300);
    std::filesystem::create_symlink(first.DevicePath(), Link(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench->Started() == 5; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Row(0) && Row(0)->ended; }, 120000));
    EXPECT_EQ(Row(0)->outcome, "up to date") << Row(0)->error;
    EXPECT_EQ(frame.benchView()->Snapshots().size(), 4u);

    // Stopped, the bench starts nothing new.
    frame.mnuStopBenchClick();
    EXPECT_FALSE(frame.BenchModeRunning());
    std::filesystem::remove(Link(3), ec);
    QTest::qWait(300);
    std::filesystem::create_symlink(third.DevicePath(), Link(3));
    QTest::qWait(1000);
    EXPECT_EQ(frame.benchView()->Snapshots().size(), 4u);
    EXPECT_EQ(boxes.texts.size(), 1u);
}

// The bench's one question takes a Yes only by its Y key or a click: a stray Return starts
// no bench.
TEST_F(DesktopBench, ReturnOnTheQuestionStartsNoBench) {
    for (const auto& [key, starts] :
         {std::pair{Qt::Key_Return, false}, std::pair{Qt::Key_Y, true}}) {
        answerBenchDialog(dir.File("by-id"));
        QString question;
        pressOnNextBox(key, &question);
        frame.mnuBenchModeClick();
        EXPECT_EQ(question, "Upgrade every device plugged in to R7.47.0?");
        EXPECT_EQ(frame.BenchModeRunning(), starts) << "key " << key;
    }
}

TEST_F(DesktopBench, ABadFirmwarePackageStopsTheBenchBeforeAnyDevice) {
    std::filesystem::remove(dir.File("fw/R7.47.0_Q2687RD.dwl"));
    BoxAnswerer boxes(QMessageBox::Yes);
    answerBenchDialog(dir.File("by-id"));
    frame.mnuBenchModeClick();
    EXPECT_FALSE(frame.BenchModeRunning());
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_NE(boxes.texts[1].find("Bench mode did not start"), std::string::npos) << boxes.texts[1];
    EXPECT_EQ(BenchMode::RunningOn(frame), nullptr);
}

// The folder cannot be watched any more (the system refuses the watch as the folder goes and
// comes back): the bench stops without a box, the bench view says why, and bench mode may be
// started again.
TEST_F(DesktopBench, AWatchLostStopsTheBenchAndTheViewSaysWhy) {
    BoxAnswerer boxes(QMessageBox::Yes);
    answerBenchDialog(dir.File("by-id"));
    frame.mnuBenchModeClick();
    ASSERT_TRUE(frame.BenchModeRunning());
    BenchMode* bench = BenchMode::RunningOn(frame);
    ASSERT_NE(bench, nullptr);
    bench->Watch().Watcher().SetAddWatch([](int, const std::string&, std::uint32_t) {
        errno = ENOSPC;
        return -1;
    });
    std::filesystem::rename(dir.File("by-id"), dir.File("by-id.old"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame.BenchModeRunning(); }, 10000));
    EXPECT_EQ(BenchMode::RunningOn(frame), nullptr);
    EXPECT_TRUE(frame.mnuBenchMode()->isEnabled());
    EXPECT_FALSE(frame.benchView()->watchProblemLabel()->isHidden());
    EXPECT_EQ(frame.benchView()->WatchProblem().toStdString(),
              "Bench mode stopped: Cannot watch \"" + dir.Path() +
                  "\" for devices: the system's limit of inotify watches is reached "
                  "(fs.inotify.max_user_watches). No new device is started; running sessions "
                  "finish.");
    EXPECT_EQ(boxes.texts.size(), 1u); // only the bench's question

    // A bench started again watches afresh, and the line goes.
    std::filesystem::create_directory(dir.File("by-id"));
    answerBenchDialog(dir.File("by-id"));
    frame.mnuBenchModeClick();
    ASSERT_TRUE(frame.BenchModeRunning());
    EXPECT_TRUE(frame.benchView()->watchProblemLabel()->isHidden());
    SimProcess sim({"--link", Link(1)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Row(0) != nullptr; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Row(0)->ended; }, 120000));
    frame.mnuStopBenchClick();
}

} // namespace

// A device still in the slot of a session the program did not live to record is upgraded
// when the bench starts, though present devices are otherwise left alone; its record names
// the interrupted session.
TEST_F(DesktopBench, ADeviceLeftByAnInterruptedSessionIsUpgradedAgain) {
    SimProcess present({"--link", Link(1)});
    SimProcess other({"--link", Link(2)});
    InterruptedSession cut;
    cut.record.port = "usb-NVX_sim1";
    cut.record.device = Link(1);
    cut.record.slot = "usb-NVX_sim1"; // a by-id link is its own slot
    cut.record.outcome = "interrupted";
    cut.trace = dir.File("traces/20261217-081502-123-usb-NVX_sim1.txt");
    frame.SetInterrupted({cut});

    BoxAnswerer boxes(QMessageBox::Yes);
    answerBenchDialog(dir.File("by-id"));
    frame.mnuBenchModeClick();
    ASSERT_TRUE(frame.BenchModeRunning());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const SessionSnapshot* row = Row(0);
            return row && row->ended;
        },
        120000));
    QTest::qWait(500);
    rows = frame.benchView()->Snapshots();
    ASSERT_EQ(rows.size(), 1u) << "the other present device is left alone";
    EXPECT_EQ(rows[0].outcome, "upgraded") << rows[0].error;
    EXPECT_TRUE(frame.Interrupted().empty()) << "taken up once";
    std::vector<UpgradeRecord> records;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            records = ReadHistory(HistoryPathFor(dir.File("settings.ini")));
            return !records.empty();
        },
        30000));
    EXPECT_EQ(records[0].interrupted_session, std::optional<std::string>(cut.trace));
}

// With STOPAFTER= in the settings file a failure stops the line: the next device waits,
// untouched, and the view says why until its "Resume line" button lets the line go again.
TEST_F(DesktopBench, AFailureStopsTheLineUntilTheTechnicianResumesIt) {
    dir.WriteFile("settings.ini", "STOPAFTER=1\r\n");
    BoxAnswerer boxes(QMessageBox::Yes);
    answerBenchDialog(dir.File("by-id"));
    frame.mnuBenchModeClick();
    ASSERT_TRUE(frame.BenchModeRunning());
    BenchView& view = *frame.benchView();

    SimProcess rejects({"--link", Link(1), "--fault", "xfer:1:can:1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.LineHeld().contains("line stopped"); }, 120000));
    ASSERT_NE(Row(0), nullptr);
    EXPECT_EQ(Row(0)->outcome, "failed");
    EXPECT_EQ(view.LineHeld().toStdString(),
              "line stopped: 1 failure in a row: " + Row(0)->error +
                  ". No new device starts until the line is resumed.");
    EXPECT_TRUE(view.resumeLineButton()->isVisible());

    SimProcess waits({"--link", Link(2)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.LineHeld().contains("Waiting: usb-NVX_sim2"); },
                                20000))
        << view.LineHeld().toStdString();
    QTest::qWait(500);
    EXPECT_EQ(view.Snapshots().size(), 1u) << "a session started on a stopped line";
    EXPECT_TRUE(waits.RecordLines().empty()) << "the waiting device was touched";

    QTest::mouseClick(view.resumeLineButton(), Qt::LeftButton);
    EXPECT_EQ(view.LineHeld(), "");
    EXPECT_FALSE(view.resumeLineButton()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const SessionSnapshot* row = Row(1);
            return row && row->ended;
        },
        120000));
    EXPECT_EQ(Row(1)->outcome, "upgraded") << Row(1)->error;
}
