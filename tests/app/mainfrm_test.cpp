/*
 * Tests the main frame: its menus, saved window place, the Connect dialog flow that saves settings
 * and opens session windows, window tiling, the bench view and bench mode, and how sessions on
 * simulated devices end when the frame closes or the program gets SIGTERM. The fixture swaps real
 * session creation for a factory that only records the profile lines and adds an empty MDI
 * subwindow, and stops the start timer so each test opens the dialog itself. MnuNewCOMClick and
 * the bench command block in a modal dialog, so each answer is queued on a zero-delay timer before
 * the call. That timer polls until the dialog is up. The last tests run real sessions against
 * SimProcess devices and check what each device recorded.
 */
#include "app/mainfrm.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "app/programentry.h"
#include "session/signalwatch.h"
#include "history/upgradehistory.h"
#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "serial/comport.h"
#include "setup/benchdlg.h"
#include "session/handback.h"
#include "setup/compropdlg.h"
#include "support/boxanswerer.h"
#include "support/pty.h"
#include "support/simprocess.h"

// The POSIX environment array; the signal test copies it into the child's environment so the child
// inherits the parent's variables plus its role variable.
extern char** environ;

namespace {

// Answers the next connection dialog: with a port text to confirm, or cancels it.
void answerNextDialog(std::optional<QString> port, int* seen = nullptr) {
    // Zero-delay, so the lambda runs inside the modal dialog's own event loop; the caller's
    // MnuNewCOMClick does not return until the dialog closes, so the answer has to be queued
    // before that call.
    QTimer::singleShot(0, [port, seen] {
        auto* dialog = qobject_cast<TCOMPropDlg*>(QApplication::activeModalWidget());
        // No modal connection dialog yet: re-queue and look again on a later pass, so the answer
        // waits for the dialog however long it takes to open.
        if (!dialog) {
            answerNextDialog(port, seen);
            return;
        }
        // Counts the dialogs actually answered, which lets a test prove that only one was opened.
        if (seen)
            ++*seen;
        if (port) {
            // The port goes in as typed text, and OK then runs the dialog's own OK handling, as a
            // click would.
            dialog->deviceComboBox()->setEditText(*port);
            dialog->OKBtnClick();
        } else {
            dialog->reject();
        }
    });
}

// A firmware folder in `dir` that holds release R7.47.0 (the dialog's default): the files'
// bytes do not matter until a session sends them.
std::string FirmwareFolder(const TempDir& dir, const std::string& release = "R7.47.0") {
    // create_directories also succeeds when the folder already exists, so calling this twice on
    // one TempDir does no harm.
    std::filesystem::create_directories(dir.File("firmware"));
    // Two fixed files and one image named "<release>_Q2687RD.dwl"; the dialog takes its release
    // list from such names. For example, "R7.48.0_Q2687RD.dwl" offers "R7.48.0". Each file holds
    // just its own name.
    for (const std::string& name :
         {std::string("dwl.dwl"), std::string("ads_WIPSoft_256KB.wpb.dwl"),
          release + "_Q2687RD.dwl"})
        dir.WriteFile("firmware/" + name, name);
    // The returned path has no trailing slash; one test appends one to show that both forms work.
    return dir.File("firmware");
}

// Each test gets a fresh frame, with settings and firmware in its own temporary folder and no real
// session or port behind a confirmed Connect.
class MainFrame : public ::testing::Test {
protected:
    MainFrame() {
        // Points the frame at a settings file in this test's folder, so tests never share
        // settings.
        frame.SetSettingsFile(dir.File("nvx310-upgrader.ini"));
        frame.SetFirmwareDir(FirmwareFolder(dir));
        // Stands in for real session creation: it keeps the profile's lines for later checks and
        // returns an empty subwindow. WA_DeleteOnClose makes a closed window leave subWindowList,
        // which the Disconnect tests count on.
        frame.SetSessionFactory([this](TMainFrm& owner, std::unique_ptr<ConnectionProfile> p) {
            profiles.push_back(p->Entries());
            auto* window = owner.mdiArea()->addSubWindow(new QWidget);
            window->setAttribute(Qt::WA_DeleteOnClose);
            window->setProperty("sessionWindow", true);
            window->show();
            return window;
        });
        // Left running, the timer would open a Connect dialog on its own after show.
        frame.StartTimer()->stop(); // tests run Connect themselves
        frame.show();
    }

    // The commands whose enabled state follows whether any session window is open.
    std::vector<QAction*> ruled() const {
        return {frame.mnuClose(),    frame.mnuCascade(),  frame.mnuHorizontal(),
                frame.mnuVertical(), frame.mnuMinimize(), frame.mnuArrange()};
    }
    // Connect and Exit must stay enabled whatever the session count; only the ruled commands
    // follow it.
    void expectCommandsEnabled(bool enabled) {
        for (QAction* item : ruled())
            EXPECT_EQ(item->isEnabled(), enabled) << item->text().toStdString();
        EXPECT_TRUE(frame.MnuNewCOM()->isEnabled());
        EXPECT_TRUE(frame.mnuExit()->isEnabled());
    }

    // Declared before the frame, so the frame is destroyed first and never outlives its settings
    // folder.
    TempDir dir;
    TMainFrm frame;
    // One list per confirmed Connect, holding the settings lines handed to the factory, in file
    // order.
    std::vector<std::vector<std::string>> profiles;
};

TEST_F(MainFrame, HasTheCaptionSizesAndMenu) {
    EXPECT_EQ(frame.windowTitle(), "NVX-310 MODEM FIRMWARE UPGRADER (R7.47)");
    EXPECT_EQ(frame.minimumSize(), QSize(800, 300));
    QStringList top;
    for (QAction* a : frame.menuBar()->actions())
        top << a->text();
    // The '&' in each text marks the menu mnemonic and is part of the action text.
    EXPECT_EQ(top, (QStringList{"&NVX-310", "&Window", "&History"}));
    QStringList file;
    for (QAction* a : frame.menuBar()->actions()[0]->menu()->actions())
        file << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(file, (QStringList{"&Connect", "&Disconnect", "&Bench mode...", "Stop bench mode",
                                 "-", "E&xit"}));
    QStringList window, hints;
    for (QAction* a : frame.menuBar()->actions()[1]->menu()->actions()) {
        window << a->text();
        hints << a->statusTip();
    }
    // The empty entry is the Window menu's separator, which has neither text nor status tip.
    EXPECT_EQ(window, (QStringList{"&Cascade", "Tile &Horizontal", "Tile &Vertical", "Minimize All",
                                   "&Arrange Icons", "", "&Bench view"}));
    EXPECT_EQ(hints,
              (QStringList{"Cascade windows", "Tile windows horizontal", "Tile windows vertical",
                           "Minimize all windows", "Arrange iconized windows", "",
                           "Show or hide the table of every session"}));
    // With no session open, Disconnect is off. Bench mode is on and Stop bench is off until a
    // bench starts.
    EXPECT_FALSE(frame.mnuClose()->isEnabled());
    EXPECT_TRUE(frame.mnuBenchMode()->isEnabled());
    EXPECT_FALSE(frame.mnuStopBench()->isEnabled());
    EXPECT_TRUE(frame.mnuBenchView()->isEnabled());
}

// Opens where it was closed last, at the size it had.
TEST_F(MainFrame, OpensWhereItWasClosed) {
    // Uses its own settings file, so the saved place is not mixed with the fixture's connection
    // settings.
    const std::string settings = dir.File("place.ini");
    {
        // Scoped, so the first frame is closed and destroyed before the file is read.
        TMainFrm first;
        first.SetSettingsFile(settings);
        first.RestorePlace();
        first.show();
        first.resize(900, 650);
        first.move(40, 30);
        // Lets the resize and the move take effect before close stores the geometry.
        QApplication::processEvents();
        first.close();
    }
    EXPECT_NE(dir.ReadFile("place.ini").find("WINDOWPLACE="), std::string::npos);
    TMainFrm second;
    second.SetSettingsFile(settings);
    second.RestorePlace();
    // Only the size is compared; the position is not checked.
    EXPECT_EQ(second.size(), QSize(900, 650));
}

TEST_F(MainFrame, StartTimerOpensTheDialogExactlyOnce) {
    int seen = 0;
    // Queued before the timer starts; the dialog that the timer opens is cancelled.
    answerNextDialog(std::nullopt, &seen);
    frame.StartTimer()->start();
    // Long enough for the timer to fire. A seen count of 1 and the inactive timer show that it
    // opens the dialog once and does not repeat.
    QTest::qWait(200);
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(frame.StartTimer()->isActive());
    EXPECT_TRUE(frame.mdiArea()->subWindowList().isEmpty());
    expectCommandsEnabled(false);
    // A cancelled dialog writes no settings file at all.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(frame.SettingsFile())));
}

TEST_F(MainFrame, ConfirmedConnectSavesTheSettingsAndOpensASession) {
    answerNextDialog(QString("COM3"));
    frame.MnuNewCOMClick();
    ASSERT_EQ(frame.mdiArea()->subWindowList().size(), 1);
    expectCommandsEnabled(true);
    // The saved file has CRLF line ends. COMPORT=3 comes from the typed "COM3", FWV from the one
    // release in the firmware folder, and the rest from the dialog's defaults.
    EXPECT_EQ(dir.ReadFile("nvx310-upgrader.ini"),
              "TYPE=COM\r\nCOMPORT=3\r\nFWV=R7.47.0\r\nBAUDRATE=19200\r\nDATABITS=8\r\n"
              "STOPBITS=1\r\nPARITY=0\r\nFLOWCONTROL=2\r\nDEVICETYPE=1\r\n");
    ASSERT_EQ(profiles.size(), 1u);
    // The first entry is TYPE=COM, so the port sits at index 1.
    EXPECT_EQ(profiles[0][1], "COMPORT=3");
}

TEST_F(MainFrame, EachConnectStartsFromTheSettingsFile) {
    // Traced: the first Connect writes COM12 over the lowercase comport=5 line and keeps the rest.
    // The second reads that file again, so its profile has COMPORT=2 first, then KEEP=me, then the
    // second COMPORT=6 untouched. So keys match regardless of case, only the first match is
    // replaced, and unknown lines survive.
    dir.WriteFile("nvx310-upgrader.ini", "comport=5\r\nKEEP=me\r\nCOMPORT=6\r\n");
    answerNextDialog(QString("COM12"));
    frame.MnuNewCOMClick();
    answerNextDialog(QString("COM2"));
    frame.MnuNewCOMClick();
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[1][0], "COMPORT=2");
    EXPECT_EQ(profiles[1][1], "KEEP=me");
    EXPECT_EQ(profiles[1][2], "COMPORT=6");
    EXPECT_EQ(frame.mdiArea()->subWindowList().size(), 2);
}

TEST_F(MainFrame, AnUnwritableSettingsFileIsIgnored) {
    // A plain file where a folder is needed makes saving the settings fail, yet the session still
    // opens.
    dir.WriteFile("plain", "a file, no folder");
    frame.SetSettingsFile(dir.File("plain/nvx310-upgrader.ini"));
    answerNextDialog(QString("COM3"));
    frame.MnuNewCOMClick();
    EXPECT_EQ(frame.mdiArea()->subWindowList().size(), 1);
}

// An installed copy's first OK: the settings folder is made, and the dialog lists the
// releases of the frame's firmware folder.
TEST_F(MainFrame, TheFirstOkMakesTheSettingsFolder) {
    // A second folder whose only release is R7.48.0, given with a trailing slash.
    TempDir other;
    frame.SetFirmwareDir(FirmwareFolder(other, "R7.48.0") + "/");
    // Two folder levels that do not exist yet; the check below shows that the first OK creates
    // them.
    frame.SetSettingsFile(dir.File("config/nvx310-upgrader/nvx310-upgrader.ini"));
    QStringList offered;
    QTimer::singleShot(0, [&offered] {
        auto* dialog = qobject_cast<TCOMPropDlg*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        for (int i = 0; i < dialog->FWVBox()->count(); ++i)
            offered << dialog->FWVBox()->itemText(i);
        dialog->deviceComboBox()->setEditText("COM3");
        // Chooses the first release the dialog offered.
        dialog->FWVEdit()->setText(offered.value(0));
        dialog->OKBtnClick();
    });
    frame.MnuNewCOMClick();
    // The list comes from the frame's firmware folder as set, not from the fixture's folder
    // holding R7.47.0.
    EXPECT_EQ(offered, QStringList{"R7.48.0"});
    EXPECT_NE(dir.ReadFile("config/nvx310-upgrader/nvx310-upgrader.ini").find("COMPORT=3"),
              std::string::npos);
}

TEST_F(MainFrame, DisconnectClosesOnlyTheActiveSession) {
    // Called with no session open; it must do nothing and must not fail.
    frame.mnuCloseClick(); // nothing active: nothing happens
    for (const char* port : {"COM1", "COM2"}) {
        answerNextDialog(QString(port));
        frame.MnuNewCOMClick();
    }
    auto windows = frame.mdiArea()->subWindowList();
    // Making the first window active shows that Disconnect closes the active window and leaves the
    // other open.
    frame.mdiArea()->setActiveSubWindow(windows[0]);
    frame.mnuCloseClick();
    // Lets the closed window's removal finish before the windows are counted.
    QApplication::processEvents();
    EXPECT_EQ(frame.mdiArea()->subWindowList().size(), 1);
    expectCommandsEnabled(true);
    frame.mdiArea()->setActiveSubWindow(frame.mdiArea()->subWindowList()[0]);
    frame.mnuCloseClick();
    QApplication::processEvents();
    EXPECT_TRUE(frame.mdiArea()->subWindowList().isEmpty());
    expectCommandsEnabled(false);
}

TEST_F(MainFrame, TilingRestoresEveryWindowFirstAndMinimizeAllMinimizesAll) {
    for (const char* port : {"COM1", "COM2", "COM3"}) {
        answerNextDialog(QString(port));
        frame.MnuNewCOMClick();
    }
    auto windows = frame.mdiArea()->subWindowList();
    // One maximized and one minimized, so tiling is shown to bring every window back to normal
    // first.
    windows[0]->showMaximized();
    windows[1]->showMinimized();
    frame.mnuHorizontalClick();
    for (auto* w : windows)
        EXPECT_FALSE(w->isMinimized() || w->isMaximized());
    // Horizontal tiling gives equal widths and stacks the windows top to bottom in list order.
    EXPECT_EQ(windows[0]->width(), windows[2]->width());
    EXPECT_LT(windows[0]->y(), windows[1]->y());

    frame.mnuVerticalClick();
    // Vertical tiling gives equal heights and places the windows left to right.
    EXPECT_EQ(windows[0]->height(), windows[2]->height());
    EXPECT_LT(windows[0]->x(), windows[1]->x());

    frame.mnuMinimizeClick();
    for (auto* w : windows)
        EXPECT_TRUE(w->isMinimized());
    // Arrange and cascade only run here; nothing about their result is checked.
    frame.mnuArrangeClick();
    frame.mnuCascadeClick();
}

TEST_F(MainFrame, TheBenchViewIsADockBelowTheSessionsShownFromTheWindowMenu) {
    BenchView* view = frame.benchView();
    // Docked below the sessions and hidden at start. The checkable menu action follows the view's
    // visibility both ways, including when the view is closed directly.
    EXPECT_EQ(frame.dockWidgetArea(view), Qt::BottomDockWidgetArea);
    EXPECT_FALSE(view->isVisible());
    frame.mnuBenchView()->trigger();
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(frame.mnuBenchView()->isChecked());
    view->close();
    EXPECT_FALSE(frame.mnuBenchView()->isChecked());
}

// Answers the next bench mode dialog: watches `folder`, or cancels.
void answerNextBenchDialog(std::optional<std::string> folder) {
    // The same polling pattern as answerNextDialog, for the bench mode dialog; no folder means
    // cancel.
    QTimer::singleShot(0, [folder] {
        auto* dialog = qobject_cast<BenchDlg*>(QApplication::activeModalWidget());
        if (!dialog) {
            answerNextBenchDialog(folder);
            return;
        }
        if (!folder) {
            dialog->reject();
            return;
        }
        dialog->folderEdit()->setText(QString::fromStdString(*folder));
        dialog->OKBtnClick();
    });
}

TEST_F(MainFrame, BenchModeAsksOnceAndHandsTheChoicesToTheBench) {
    // DEVICETYPE and FWV are taken from the settings file: they appear in the question text and in
    // the settings handed to the starter.
    dir.WriteFile("nvx310-upgrader.ini", "DEVICETYPE=0\r\nFWV=R7.46.9\r\n");
    const std::string bench = dir.File("by-id");
    std::filesystem::create_directory(bench);
    // Each entry in the watched folder counts as a device already plugged in, and it is reported
    // by its full path.
    std::filesystem::create_symlink("/dev/null", bench + "/usb-FTDI_1");
    std::vector<BenchSettings> started;
    int stops = 0;
    // Replaces the real bench start and records each request; its true result lets the frame
    // switch its menus to the running state.
    frame.SetBenchStarter([&](TMainFrm&, const BenchSettings& settings) {
        started.push_back(settings);
        return true;
    });
    frame.SetBenchStopper([&](TMainFrm&) { ++stops; });

    {
        // Cancelled, or the question declined: nothing starts.
        answerNextBenchDialog(std::nullopt);
        frame.mnuBenchModeClick();
        // Declines the confirmation question and records its text. Together with the cancelled
        // dialog before it, this shows that neither path starts a bench or shows the view.
        BoxAnswerer no(QMessageBox::No);
        answerNextBenchDialog(bench);
        frame.mnuBenchModeClick();
        EXPECT_EQ(no.texts,
                  std::vector<std::string>{"Upgrade every device plugged in to R7.46.9?"});
        EXPECT_TRUE(started.empty());
        EXPECT_FALSE(frame.benchView()->isVisible());
    }

    BoxAnswerer yes(QMessageBox::Yes);
    answerNextBenchDialog(bench);
    // Confirmed: the starter gets the device type, release, folder and present devices, the view
    // is shown, and the two bench commands swap their enabled state.
    frame.mnuBenchModeClick();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].deviceType, 0);
    EXPECT_EQ(started[0].release, "R7.46.9");
    EXPECT_EQ(started[0].folder, bench);
    EXPECT_EQ(started[0].present, std::vector<std::string>{bench + "/usb-FTDI_1"});
    EXPECT_EQ(yes.texts, std::vector<std::string>{"Upgrade every device plugged in to R7.46.9?"});
    EXPECT_TRUE(frame.benchView()->isVisible());
    EXPECT_TRUE(frame.mnuStopBench()->isEnabled());
    EXPECT_FALSE(frame.mnuBenchMode()->isEnabled());

    // Stopping calls the stopper once and swaps the menu states back.
    frame.mnuStopBench()->trigger();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(frame.mnuStopBench()->isEnabled());
    EXPECT_TRUE(frame.mnuBenchMode()->isEnabled());
}

TEST_F(MainFrame, ABenchRowRaisesItsSessionWindow) {
    for (const char* port : {"COM1", "COM2"}) {
        answerNextDialog(QString(port));
        frame.MnuNewCOMClick();
    }
    auto windows = frame.mdiArea()->subWindowList();
    windows[0]->showMinimized();
    frame.mdiArea()->setActiveSubWindow(windows[1]);
    // Maps bench row 1 to the minimized window and row 2 to the active one.
    frame.SetBenchRowWindow(1, windows[0]);
    frame.SetBenchRowWindow(2, windows[1]);
    emit frame.benchView()->raiseSessionRequested(1);
    // Raising a row's session brings a minimized window back to normal and makes it active.
    EXPECT_FALSE(windows[0]->isMinimized());
    EXPECT_EQ(frame.mdiArea()->activeSubWindow(), windows[0]);
    emit frame.benchView()->raiseSessionRequested(2);
    EXPECT_EQ(frame.mdiArea()->activeSubWindow(), windows[1]);
    // A row whose window was closed raises nothing.
    delete windows[0];
    emit frame.benchView()->raiseSessionRequested(1);
    EXPECT_EQ(frame.mdiArea()->activeSubWindow(), windows[1]);
}

// Both devices wait in their version query (it goes unanswered): closing the frame returns
// each to its own mode with its 0x1A, then lets go of its port.
TEST(MainFrameWithSessions, ClosingTheFrameEndsEverySessionAndReleasesThePorts) {
    using namespace std::chrono_literals;
    TempDir dir;
    // Each simulated device never answers the ATE1 query, so its session stays waiting in the
    // version query until it is ended.
    SimProcess first({"--fault", "cmd:ATE1:silent"}), second({"--fault", "cmd:ATE1:silent"});
    dir.WriteFile("nvx310-upgrader.ini",
                  "COM7=" + first.DevicePath() + "\r\nCOM8=" + second.DevicePath() + "\r\n");
    // Answers No to any question box the close may raise.
    BoxAnswerer boxes(QMessageBox::No);
    // Held by pointer so the frame can be destroyed in the middle of the test, with its sessions
    // still running.
    auto frame = std::make_unique<TMainFrm>();
    frame->StartTimer()->stop();
    frame->SetSettingsFile(dir.File("nvx310-upgrader.ini"));
    frame->SetFirmwareDir(FirmwareFolder(dir));
    frame->show();
    for (const char* port : {"COM7", "COM8"}) {
        answerNextDialog(QString(port));
        frame->MnuNewCOMClick();
    }
    ASSERT_EQ(frame->mdiArea()->subWindowList().size(), 2);
    for (SimProcess* sim : {&first, &second})
        ASSERT_TRUE(QTest::qWaitFor([&] { return sim->WaitForRecord("CMD ATE1;I3", 0ms).has_value(); }, 30000));
    frame->mnuExitClick();
    frame.reset();
    // Sessions hand their devices back after the frame is gone; this waits for all of them.
    EXPECT_TRUE(WaitForHandBacks(10s)); // as the program does before it exits
    // RETURN in each device's record shows that it got its switch back.
    for (SimProcess* sim : {&first, &second})
        EXPECT_TRUE(sim->WaitForRecord("RETURN", 5s));
    for (const char* port : {"7", "8"}) {
        TScComPort other;
        // Resolves COM numbers through the same settings file, so ports 7 and 8 map to the two
        // simulated devices.
        other.SetDeviceResolver(SettingsFileResolver(dir.File("nvx310-upgrader.ini")));
        other.SetComNumber(std::atoi(port));
        // Opening succeeds only because the sessions let go of the ports.
        EXPECT_NO_THROW(other.Open()) << port;
    }
}

// Does `act` with the next connection dialog, once it is open.
void withNextDialog(std::function<void(TCOMPropDlg&)> act) {
    // Like answerNextDialog, but runs any action on the dialog once it is open.
    QTimer::singleShot(0, [act] {
        auto* dialog = qobject_cast<TCOMPropDlg*>(QApplication::activeModalWidget());
        if (!dialog) {
            withNextDialog(act);
            return;
        }
        act(*dialog);
    });
}

// A release the firmware folder does not hold is told as Connect is confirmed, before the
// port is opened: no session window, not a byte to the device, and the dialog comes back
// with the choices made.
TEST(MainFrameWithSessions, AReleaseTheFolderDoesNotHoldIsToldBeforeThePortOpens) {
    TempDir dir;
    SimProcess sim;
    dir.WriteFile("nvx310-upgrader.ini", "COM7=" + sim.DevicePath() + "\r\n");
    // Answers OK to the error box and keeps its text.
    BoxAnswerer boxes(QMessageBox::Ok);
    TMainFrm frame;
    frame.StartTimer()->stop();
    frame.SetSettingsFile(dir.File("nvx310-upgrader.ini"));
    frame.SetFirmwareDir(FirmwareFolder(dir));
    frame.show();
    QString shownAgain;
    withNextDialog([&shownAgain](TCOMPropDlg& dialog) {
        dialog.deviceComboBox()->setEditText("COM7");
        dialog.FWVEdit()->setText("R9.99.9");
        dialog.OKBtnClick();
        // Queued from inside the first answer, so it catches the dialog that opens again after the
        // error.
        withNextDialog([&shownAgain](TCOMPropDlg& again) {
            shownAgain = again.FWVEdit()->text();
            again.reject();
        });
    });
    frame.MnuNewCOMClick();
    EXPECT_TRUE(frame.mdiArea()->subWindowList().isEmpty());
    // The dialog comes back with the release the user typed, not the default.
    EXPECT_EQ(shownAgain, "R9.99.9");
    ASSERT_EQ(boxes.texts.size(), 1u);
    // The message names the missing release, the folder with a trailing slash, and the releases
    // the folder does hold.
    EXPECT_EQ(boxes.texts[0],
              "ERROR: No firmware image of release R9.99.9 (R9.99.9_Q<hardware code>.dwl) in the "
              "firmware folder " +
                  dir.File("firmware") +
                  "/ - the folder holds R7.47.0: choose it, or name the folder that holds the "
                  "release's files "
                  "(--firmware-dir in batch mode, Firmware folder in the Connect dialog)");
    // The simulator records the mode switch and every command it gets: none came.
    EXPECT_TRUE(sim.RecordLines().empty()) << sim.RecordLines().front();

    // The release it holds goes on to the session.
    withNextDialog([](TCOMPropDlg& dialog) {
        // A second attempt with a release the folder holds goes through to a session without
        // another box.
        dialog.deviceComboBox()->setEditText("COM7");
        dialog.FWVEdit()->setText("R7.47.0");
        dialog.OKBtnClick();
    });
    frame.MnuNewCOMClick();
    EXPECT_EQ(frame.mdiArea()->subWindowList().size(), 1);
    EXPECT_EQ(boxes.texts.size(), 1u);
    // MODE in the device's record shows that the session opened the port and switched the device.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return sim.WaitForRecord("MODE", std::chrono::milliseconds(0)).has_value(); },
        30000));
    // Closing the windows and waiting for the hand-backs lets each session release the simulator
    // before it is destroyed.
    frame.mdiArea()->closeAllSubWindows();
    EXPECT_TRUE(WaitForHandBacks(kHandBackExitLimit));
}

// A port typed as a device (here a by-id style link to the simulator) opens that device,
// whatever COM1 is: the typed device is switched, the device on COM1 hears nothing. Text that
// names no port opens no window and nothing at all.
TEST(MainFrameWithSessions, APortTypedAsADeviceOpensThatDeviceAndNeverCom1) {
    using namespace std::chrono_literals;
    TempDir dir;
    SimProcess onCom1, typed;
    dir.WriteFile("nvx310-upgrader.ini", "COM1=" + onCom1.DevicePath() + "\r\n");
    std::filesystem::create_directories(dir.File("by-id"));
    const std::string link = dir.File("by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
    std::filesystem::create_symlink(typed.DevicePath(), link);
    BoxAnswerer boxes(QMessageBox::No);
    TMainFrm frame;
    frame.StartTimer()->stop();
    frame.SetSettingsFile(dir.File("nvx310-upgrader.ini"));
    frame.SetFirmwareDir(FirmwareFolder(dir));
    frame.show();

    bool refusedAndOpen = false;
    withNextDialog([&refusedAndOpen](TCOMPropDlg& dialog) {
        // "USB0" names no port, so OK must not close the dialog.
        dialog.deviceComboBox()->setEditText("USB0");
        dialog.OKBtnClick();
        // Checked right after OK, while still inside the dialog's loop: it is still visible and
        // its port box is marked invalid.
        refusedAndOpen =
            dialog.isVisible() && TCOMPropDlg::IsMarkedInvalid(dialog.deviceComboBox());
        dialog.reject();
    });
    frame.MnuNewCOMClick();
    EXPECT_TRUE(refusedAndOpen);
    EXPECT_TRUE(frame.mdiArea()->subWindowList().isEmpty());

    withNextDialog([&link](TCOMPropDlg& dialog) {
        // The full path of the symlink to the typed simulator.
        dialog.deviceComboBox()->setEditText(QString::fromStdString(link));
        dialog.OKBtnClick();
    });
    frame.MnuNewCOMClick();
    ASSERT_EQ(frame.mdiArea()->subWindowList().size(), 1);
    // The typed device got a COM number of its own, the same one the settings file stores for the
    // link.
    EXPECT_EQ(frame.mdiArea()->subWindowList()[0]->windowTitle(), "COM97");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return typed.WaitForRecord("MODE", 0ms).has_value(); }, 30000));
    frame.mdiArea()->closeAllSubWindows();
    EXPECT_TRUE(WaitForHandBacks(kHandBackExitLimit));
    // The device on COM1 was never opened, so it recorded nothing at all.
    EXPECT_TRUE(onCom1.RecordLines().empty()) << onCom1.RecordLines().front();
    // The link is kept as typed, so it goes on following its adapter.
    EXPECT_NE(dir.ReadFile("nvx310-upgrader.ini").find("COM97=" + link + "\r\n"),
              std::string::npos);
}

// The history cannot be written (its folder is a file): the record of a session whose window
// was closed in the middle is missed where the technician looks, in the main window.
TEST(MainFrameWithSessions, ARecordNotWrittenAfterTheWindowWentIsShownInTheMainWindow) {
    using namespace std::chrono_literals;
    TempDir dir;
    SimProcess sim({"--fault", "cmd:ATE1:silent"});
    dir.WriteFile("nvx310-upgrader.ini", "COM7=" + sim.DevicePath() + "\r\n");
    // An empty file where the history's folder should be, so writing the history fails.
    dir.WriteFile("not-a-folder", "");
    BoxAnswerer boxes(QMessageBox::No);
    TMainFrm frame;
    frame.StartTimer()->stop();
    frame.SetSettingsFile(dir.File("nvx310-upgrader.ini"));
    frame.SetHistoryFile(dir.File("not-a-folder/history.jsonl"));
    frame.SetFirmwareDir(FirmwareFolder(dir));
    frame.show();
    answerNextDialog(QString("COM7"));
    frame.MnuNewCOMClick();
    ASSERT_EQ(frame.mdiArea()->subWindowList().size(), 1);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return sim.WaitForRecord("CMD ATE1;I3", 0ms).has_value(); }, 30000));
    // Closes the window while the session still waits in its query, so its record is written after
    // the window is gone.
    frame.mdiArea()->subWindowList().front()->close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return frame.statusBar()->currentMessage().contains("Upgrade history not written"); },
        30000))
        << frame.statusBar()->currentMessage().toStdString();
    // The status message starts with the port name, telling the technician which session lost its
    // record.
    EXPECT_TRUE(frame.statusBar()->currentMessage().startsWith("COM7: "));
    EXPECT_TRUE(WaitForHandBacks(kHandBackExitLimit));
}

} // namespace

namespace {

// The desktop program's signal path, run in a child process: this test program started
// again with NVX_DESKTOP_CHILD naming the folder of its settings file.
void RunDesktopChild(const std::string& folder) {
    // POSIX threads inherit the signal mask of the thread that creates them, so blocking comes
    // first to cover every thread started later.
    BlockTerminationSignals(); // before this process starts any thread of its own
    // Builds the frame, opens two sessions through the queued dialog answers, and hands the frame
    // to RunMainWindow; its result becomes the exit code.
    const int code = RunMainWindow([&folder] {
        auto frame = std::make_unique<TMainFrm>();
        frame->StartTimer()->stop();
        frame->SetSettingsFile(folder + "/nvx310-upgrader.ini");
        frame->SetHistoryFile(folder + "/nvx310-upgrader-history.jsonl");
        frame->SetFirmwareDir(folder + "/firmware");
        frame->show();
        for (const char* port : {"COM7", "COM8"}) {
            answerNextDialog(QString(port));
            frame->MnuNewCOMClick();
        }
        return frame;
    });
    // Exits at once with RunMainWindow's code, skipping gtest's teardown and the normal exit
    // handlers in the child.
    std::_Exit(code);
}

} // namespace

// SIGTERM to the desktop program while two devices wait in their version query: both
// sessions end without a question, each device gets its 0x1A, each an "aborted" record, and
// the program exits with 143.
TEST(DesktopSignals, TerminationEndsEverySessionAsClosingTheWindowDoes) {
    using namespace std::chrono_literals;
    // Set only in the spawned child, which then plays the desktop program instead of running the
    // test body.
    if (const char* folder = std::getenv("NVX_DESKTOP_CHILD")) {
        RunDesktopChild(folder);
        return;
    }
    TempDir dir;
    SimProcess first({"--fault", "cmd:ATE1:silent"}), second({"--fault", "cmd:ATE1:silent"});
    dir.WriteFile("nvx310-upgrader.ini",
                  "COM7=" + first.DevicePath() + "\r\nCOM8=" + second.DevicePath() + "\r\n");

    // This test binary, started again as the child.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Makes the child run this one test, so it takes the child branch above and nothing else.
    std::string filter = "--gtest_filter=DesktopSignals.TerminationEndsEverySessionAsClosingTheWindowDoes";
    // Creates the firmware folder that the child finds under "<folder>/firmware".
    FirmwareFolder(dir);
    std::string role = "NVX_DESKTOP_CHILD=" + dir.Path();
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    // The child's environment is the parent's, plus the role variable; both arrays end in nullptr
    // as posix_spawn requires.
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(role.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    for (SimProcess* sim : {&first, &second})
        EXPECT_TRUE(sim->WaitForRecord("CMD ATE1;I3", 60s));
    ::kill(child, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    pid_t reaped = 0;
    // Polls for up to 20 s without blocking; a zero result means the child has not ended yet.
    while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Timed out: kill and reap the child so no process is left behind, then fail.
    if (reaped != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the program did not end after SIGTERM";
    }
    // The child must exit by itself; being killed by the signal would mean that it was not
    // handled.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    // 143 is 128 plus the number of SIGTERM (15), the usual status for a program ended by that
    // signal.
    EXPECT_EQ(WEXITSTATUS(status), 143);
    for (SimProcess* sim : {&first, &second})
        EXPECT_TRUE(sim->WaitForRecord("RETURN", 1s));
    // The child wrote one history record per session, each marked aborted.
    const auto records = ReadHistory(dir.File("nvx310-upgrader-history.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    for (const UpgradeRecord& record : records)
        EXPECT_EQ(record.outcome, "aborted") << record.port;
}
