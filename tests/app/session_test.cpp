#include "app/childfrm.h"

#include <QApplication>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/standarddisplay.h"
#include "discovery/adapterlatency.h"
#include "errors/commerrors.h"
#include "hash/sha256.h"
#include "history/upgradehistory.h"
#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "serial/comport.h"
#include "session/handback.h"
#include "support/boxanswerer.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "terminal/scterminal.h"
#include "transfer/scprotocol.h"
#include "transfer/scprotocolstatus.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<ConnectionProfile> dialogProfile(int port, int deviceType = 1,
                                                 const char* release = "R7.47.0") {
    auto profile = std::make_unique<ConnectionProfile>();
    profile->SetText("TYPE=COM\nCOMPORT=" + std::to_string(port) + "\nFWV=" + release +
                     "\nBAUDRATE=19200\nDATABITS=8\nSTOPBITS=1\nPARITY=0\nFLOWCONTROL=2\n"
                     "DEVICETYPE=" +
                     std::to_string(deviceType));
    return profile;
}

class Session : public ::testing::Test {
protected:
    TChildFrm::Environment environment(Clock& clock = systemClock()) {
        TChildFrm::Environment env;
        env.clock = &clock;
        env.settingsFile = dir.File("settings.ini");
        env.appDir = dir.Path();
        return env;
    }
    void writeFirmwareFiles(const std::string& downloader, const std::string& firmware,
                            const std::string& plugin) {
        dir.WriteFile("dwl.dwl", downloader);
        dir.WriteFile("R7.47.0_Q2687RD.dwl", firmware);
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", plugin);
    }
    // A closed session hands its device back off this thread: a quiet line (as long as
    // upgrade/devicereturn.h says), the 0x1A, the port closed, the record written. Each test waits for that before it looks.
    void TearDown() override { EXPECT_TRUE(WaitForHandBacks(10s)); }
    // Another program can open the port: nothing of ours holds it any more.
    void expectPortFree(int number) {
        EXPECT_TRUE(WaitForHandBacks(10s));
        TScComPort other;
        other.SetDeviceResolver(SettingsFileResolver(dir.File("settings.ini")));
        other.SetComNumber(number);
        EXPECT_NO_THROW(other.Open()) << "COM" << number;
    }
    std::vector<UpgradeRecord> history() {
        EXPECT_TRUE(WaitForHandBacks(10s));
        return ReadHistory(HistoryPathFor(dir.File("settings.ini")));
    }
    void mapPort(int number, const std::string& device) {
        mapping += "COM" + std::to_string(number) + "=" + device + "\r\n";
        dir.WriteFile("settings.ini", mapping);
    }
    // A clock that runs faster, kept until every hand-back has ended: the port of a closed
    // session still reads it while the device is handed back.
    ScaledClock& Scaled(int factor) { return clocks.emplace_back(factor); }
    TempDir dir;
    std::string mapping;
    std::deque<ScaledClock> clocks;
};

TEST_F(Session, OpensThePortAndShowsTheLine) {
    PtyPair device;
    mapPort(7, device.SlavePath());
    auto profile = dialogProfile(7);
    profile->WriteText("STOPBITS", "01"); // the status line shows the text as stored
    TChildFrm session(std::move(profile), environment());
    EXPECT_EQ(session.windowTitle(), "COM7");
    // The port opens off the window's thread; the window says so meanwhile.
    EXPECT_EQ(session.StatusLab()->text(), "Connecting to COM7...");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.Connected(); }, 10000));
    // "[CONNECTED]" after it, until the sequence's first status replaces it.
    EXPECT_EQ(session.StatusPrefix(), "COM7,19200,8,01,None,RTS/CTS");
    EXPECT_EQ(session.ErrorLab()->text(), "");
    EXPECT_FALSE(session.ScTerminal()->isHidden());
    EXPECT_TRUE(session.Sequencer().Running());
    EXPECT_TRUE(QTest::qWaitFor([&] { return session.State() >= 1; }, 10000));

    termios t = device.SlaveAttributes();
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
}

TEST_F(Session, APortThatCannotBeOpenedIsShownInRed) {
    PtyPair held;
    TScComPort holder;
    mapPort(8, held.SlavePath());
    holder.SetDeviceResolver(SettingsFileResolver(dir.File("settings.ini")));
    holder.SetComNumber(8);
    holder.Open();
    mapPort(9, dir.File("no-such-device"));

    struct Case {
        int port;
        int code;
    };
    for (Case c : {Case{9, -2001}, Case{8, -2008}, Case{0, -2011}}) {
        TChildFrm session(dialogProfile(c.port), environment());
        EXPECT_EQ(session.windowTitle().toStdString(), "COM" + std::to_string(c.port));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return session.StatusLab()->text().endsWith("CONNECTED]"); }, 10000));
        EXPECT_EQ(session.StatusLab()->text().toStdString(),
                  "COM" + std::to_string(c.port) + ",19200,8,1,None,RTS/CTS [NOT CONNECTED]");
        // The catalogue's text first; the port may add who holds the device.
        EXPECT_EQ(session.ErrorLab()->text().toStdString().substr(0, ErrorMsg(c.code).size()),
                  ErrorMsg(c.code))
            << c.port;
        EXPECT_EQ(session.ErrorLab()->palette().color(QPalette::WindowText), QColor(Qt::red));
        EXPECT_TRUE(session.ScTerminal()->isHidden());
        EXPECT_EQ(session.State(), 0);
        EXPECT_FALSE(session.Sequencer().Running());
    }
}

TEST_F(Session, WindowsOpenCascadedInsideTheFrameWithReadableLines) {
    mapPort(9, dir.File("no-such-device"));
    QMdiArea area;
    area.resize(1280, 1024);
    area.show();
    QMdiSubWindow* first = TChildFrm::Create(area, dialogProfile(9), environment());
    QMdiSubWindow* second = TChildFrm::Create(area, dialogProfile(9), environment());
    for (QMdiSubWindow* window : {first, second}) {
        auto* session = static_cast<TChildFrm*>(window->widget());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !session->ErrorLab()->text().isEmpty(); }, 10000));
        EXPECT_EQ(session->size(), QSize(800, 540));
        EXPECT_TRUE(area.viewport()->rect().contains(window->geometry()));
        EXPECT_FALSE(session->ErrorLab()->text().isEmpty());
        EXPECT_FALSE(session->StatusLab()->geometry().intersects(session->ErrorLab()->geometry()));
        EXPECT_EQ(session->ErrorLab()->font().pointSize(), 8);
    }
    EXPECT_NE(first->pos(), second->pos());
}

TEST_F(Session, ClosingTheWindowReleasesThePortAtOnce) {
    PtyPair device;
    mapPort(7, device.SlavePath());
    QMdiArea area;
    QMdiSubWindow* window = TChildFrm::Create(area, dialogProfile(7), environment());
    window->close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(area.subWindowList().isEmpty());

    expectPortFree(7);
}

TEST_F(Session, TwoSessionsRunIndependently) {
    SimProcess typeII({"--type", "2"});
    SimProcess typeIII({"--type", "3"});
    mapPort(7, typeII.DevicePath());
    mapPort(8, typeIII.DevicePath());
    ScaledClock& clock = Scaled(20);
    BoxAnswerer boxes(QMessageBox::No);
    TChildFrm a(dialogProfile(7, 0), environment(clock));
    TChildFrm b(dialogProfile(8, 1), environment(clock));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.State() == 16 && b.State() == 16; }, 60000));
    EXPECT_EQ(boxes.texts,
              (std::vector<std::string>(2, "Are you sure you want to update the firmware?")));
    for (SimProcess* sim : {&typeII, &typeIII}) {
        EXPECT_TRUE(sim->WaitForRecord("RETURN", 5s));
        for (const auto& line : sim->RecordLines())
            EXPECT_EQ(line.find("AT+WOPEN"), std::string::npos) << line;
    }
    EXPECT_TRUE(typeII.WaitForRecord("MODE 01 52 04", 1s));
    EXPECT_TRUE(typeIII.WaitForRecord("MODE 01 50 04", 1s));
    const auto records = history();
    ASSERT_EQ(records.size(), 2u);
    for (const UpgradeRecord& record : records) {
        EXPECT_EQ(record.outcome, "declined");
        EXPECT_EQ(record.error, std::nullopt);
        EXPECT_EQ(record.version_after, std::nullopt);
    }
    EXPECT_EQ(records[0].device_type == "NVX-310 II" ? records[1].device_type
                                                     : records[0].device_type,
              "NVX-310 III");
}

TEST_F(Session, ClosingTheWindowWhileItsQuestionIsOpenEndsTheSession) {
    SimProcess sim;
    mapPort(7, sim.DevicePath());
    ScaledClock& clock = Scaled(20);
    QMdiArea area;
    QPointer<QMdiSubWindow> window = TChildFrm::Create(area, dialogProfile(7), environment(clock));
    QPointer<QMessageBox> box;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())); },
        30000));
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull() && box.isNull(); }, 5000));
    expectPortFree(7);
    EXPECT_FALSE(sim.WaitForRecord("CMD AT+WOPEN=0", 500ms)); // the unanswered question is a No
}

// The question before the modem is cleared takes a Yes only by its Y key or a click: a
// stray Return answers No and nothing on the modem changes. For the plain question and the
// warning about an old release alike.
struct QuestionKeyCase {
    const char* name;
    std::vector<std::string> simArguments;
    std::string questionStart;
};

void PrintTo(const QuestionKeyCase& c, std::ostream* out) {
    *out << c.name;
}

class SessionQuestionKeys : public Session,
                            public ::testing::WithParamInterface<QuestionKeyCase> {};

TEST_P(SessionQuestionKeys, ReturnAnswersNoAndYAnswersYes) {
    const QuestionKeyCase& c = GetParam();
    SimProcess declined(c.simArguments);
    SimProcess accepted(c.simArguments);
    mapPort(7, declined.DevicePath());
    mapPort(8, accepted.DevicePath());
    ScaledClock& clock = Scaled(20);
    const auto openBox = [] {
        return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    };
    {
        TChildFrm session(dialogProfile(7), environment(clock));
        QPointer<QMessageBox> box;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openBox()); }, 30000));
        EXPECT_EQ(box->text().toStdString().rfind(c.questionStart, 0), 0u)
            << box->text().toStdString();
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClick(box, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return session.State() == 16; }, 60000));
        EXPECT_TRUE(declined.WaitForRecord("RETURN", 5s));
        for (const auto& line : declined.RecordLines())
            EXPECT_EQ(line.find("AT+WOPEN"), std::string::npos) << line;
    }
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "declined");

    // Y is Yes: with no firmware files here the sequence goes on to its file check.
    TChildFrm session(dialogProfile(8), environment(clock));
    QPointer<QMessageBox> box;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openBox()); }, 30000));
    QTest::keyClick(box, Qt::Key_Y);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return session.ErrorLab()->text().contains("not found!"); }, 30000))
        << session.ErrorLab()->text().toStdString();
    if (QMessageBox* error = openBox())
        error->button(QMessageBox::Ok)->click();
}

INSTANTIATE_TEST_SUITE_P(
    Questions, SessionQuestionKeys,
    ::testing::Values(QuestionKeyCase{"Plain", {}, "Are you sure you want to update the firmware?"},
                      QuestionKeyCase{"OldRelease",
                                      {"--release", "R6.57.0"},
                                      "Warning: MODEM release: R6 to old, are you sure"}),
    [](const auto& row) { return std::string(row.param.name); });

// The whole upgrade against the simulator, with time running ten times faster so the
// pauses and resets go by quickly.
TEST_F(Session, CompleteUpgradeAgainstTheSimulator) {
    SimProcess sim({"--release", "R7.46.0", "--new-release", "R7.47.0", "--hardware", "Q2687RD"});
    mapPort(7, sim.DevicePath());
    const std::string downloader(5000, 'd');
    std::string firmware;
    for (int i = 0; i < 20000; ++i)
        firmware += static_cast<char>(i * 7 + i / 256);
    const std::string plugin(1024, 'p');
    writeFirmwareFiles(downloader, firmware, plugin);

    ScaledClock& clock = Scaled(10);
    BoxAnswerer boxes;
    TChildFrm session(dialogProfile(7), environment(clock));
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.State() == 16; }, 120000))
        << "state " << session.State() << ", error " << session.ErrorLab()->text().toStdString();

    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[0], "Are you sure you want to update the firmware?");
    EXPECT_EQ(boxes.texts[1], "Congratulations your MODEM firmware and plugin is up to date!");
    EXPECT_EQ(session.ErrorLab()->text(), "");
    // The last state clears the view; the result stays on the status line.
    EXPECT_EQ(session.StatusLab()->text().toStdString(),
              "upgraded: R7.46.0 before, R7.47.0 after, R7.47.0 wanted");
    EXPECT_TRUE(session.ScTerminal()->Active());

    auto padded = [](std::string bytes) {
        bytes.resize((bytes.size() + 1023) / 1024 * 1024, '\x1A');
        return bytes;
    };
    EXPECT_EQ(sim.StoredFile(1), padded(downloader));
    EXPECT_EQ(sim.StoredFile(2), padded(firmware));
    EXPECT_EQ(sim.StoredFile(3), padded(plugin));
    EXPECT_TRUE(sim.WaitForRecord("RETURN", 5s));

    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    const UpgradeRecord& record = records[0];
    EXPECT_EQ(record.outcome, "upgraded");
    EXPECT_EQ(record.error, std::nullopt);
    EXPECT_EQ(record.port, "COM7");
    EXPECT_EQ(record.device, sim.DevicePath());
    EXPECT_EQ(record.adapter_serial, std::nullopt);
    EXPECT_EQ(record.device_type, "NVX-310 III");
    EXPECT_EQ(record.hardware, "2687RD");
    EXPECT_EQ(record.release_wanted, "R7.47.0");
    ASSERT_TRUE(record.version_before && record.version_after);
    EXPECT_EQ(record.version_before->rfind("R7.46.0", 0), 0u) << *record.version_before;
    EXPECT_EQ(record.version_after->rfind("R7.47.0", 0), 0u) << *record.version_after;
    EXPECT_EQ(record.plugin_before, true);
    EXPECT_EQ(record.plugin_after, true);
    EXPECT_EQ(record.user, LoginName());
    EXPECT_LE(record.started, record.ended);
    EXPECT_EQ(record.ended.size(), std::string("2026-12-16T17:00:00.000Z").size());
    const std::string contents[] = {downloader, firmware, plugin};
    const char* names[] = {"dwl.dwl", "R7.47.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"};
    ASSERT_EQ(record.files.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(record.files[i].name, names[i]);
        EXPECT_EQ(record.files[i].size, static_cast<std::int64_t>(contents[i].size()));
        EXPECT_EQ(record.files[i].sha256, Sha256::HexOf(contents[i]));
        EXPECT_EQ(record.files[i].result, "sent");
        EXPECT_GT(record.files[i].seconds, 0);
    }
}

// The session window's upgrade line follows the three files, between them too (the progress
// window is hidden then), with the whole upgrade's time left once a rate is measured; it
// goes when the session ends. On a line paced as a real one, so the states last.
TEST_F(Session, TheUpgradeLineFollowsTheFilesBetweenThemToo) {
    SimProcess sim({"--baud", "19200"});
    mapPort(7, sim.DevicePath());
    writeFirmwareFiles(std::string(3000, 'd'), std::string(6000, 'f'), std::string(1024, 'p'));

    ScaledClock& clock = Scaled(10);
    BoxAnswerer boxes;
    TChildFrm session(dialogProfile(7), environment(clock));
    EXPECT_TRUE(session.UpgradeLab()->isHidden());
    TStandardDisplay* form = StandardDisplayOf(*session.ScProtocolStatus1());
    std::vector<std::string> seen;       // each text of the line, in order
    std::vector<std::string> windowSeen; // the progress window's, while it is shown
    bool progressHiddenBetween = false;  // a "sent" line while the progress window was gone
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!session.UpgradeLab()->isHidden()) {
            const std::string text = session.UpgradeLab()->text().toStdString();
            if (seen.empty() || seen.back() != text)
                seen.push_back(text);
            if (text.find(" sent") != std::string::npos && !form->isVisible())
                progressHiddenBetween = true;
        }
        if (form->isVisible()) {
            const std::string text = form->UpgradeText().toStdString();
            if (windowSeen.empty() || windowSeen.back() != text)
                windowSeen.push_back(text);
        }
    });
    watch.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.State() == 16; }, 120000))
        << "state " << session.State() << ", error " << session.ErrorLab()->text().toStdString();
    watch.stop();
    EXPECT_EQ(session.ErrorLab()->text(), "");
    EXPECT_TRUE(session.UpgradeLab()->isHidden());

    // In order: each file while it is sent, then as sent; the time left joins once known.
    const auto firstWith = [&seen](const std::string& start) {
        return std::find_if(seen.begin(), seen.end(), [&](const std::string& text) {
            return text.rfind(start, 0) == 0 &&
                   (text.size() == start.size() || text[start.size()] == ',');
        });
    };
    std::vector<std::vector<std::string>::iterator> stages;
    for (const char* stage :
         {"Upgrade: file 1 of 3", "Upgrade: file 1 of 3 sent", "Upgrade: file 2 of 3",
          "Upgrade: file 2 of 3 sent", "Upgrade: file 3 of 3", "Upgrade: file 3 of 3 sent"}) {
        stages.push_back(firstWith(stage));
        EXPECT_NE(stages.back(), seen.end()) << stage;
    }
    EXPECT_TRUE(std::is_sorted(stages.begin(), stages.end()));
    EXPECT_TRUE(progressHiddenBetween);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& text) {
        return text.rfind("Upgrade: file 2 of 3, ", 0) == 0 && text.ends_with(" left");
    })) << "no time left while the image was sent";
    EXPECT_TRUE(std::any_of(windowSeen.begin(), windowSeen.end(), [](const std::string& text) {
        return text.rfind("file 2 of 3", 0) == 0;
    }));
}

// The device's own advice on the port stands in the confirmation box, below the question.
TEST_F(Session, PortAdviceIsShownWithTheConfirmation) {
    SimProcess sim;
    mapPort(7, sim.DevicePath());
    ScaledClock& clock = Scaled(20);
    auto env = environment(clock);
    env.portAdvice = [](const std::string& device) {
        return "Warning: ModemManager uses " + device;
    };
    TChildFrm session(dialogProfile(7), env);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())); },
        30000));
    EXPECT_EQ(box->text(), "Are you sure you want to update the firmware?");
    // Below the question: whose it is (the COM name and the device it opened) and what it
    // changes, then the advice.
    EXPECT_EQ(box->informativeText().toStdString(),
              "COM7 (" + sim.DevicePath() + "): update the modem from R7.46.0 to R7.47.0?\n" +
                  "Warning: ModemManager uses " + sim.DevicePath());
    box->button(QMessageBox::No)->click();
}

// Advice of two lines, ModemManager's and the adapter's latency timer's, stands in the box
// below the question and goes to the session's trace a line each. The simulator's terminal
// stands in for an FTDI adapter: a fake sysfs gives its name a timer at the default 16 ms.
TEST_F(Session, EachLineOfPortAdviceReachesTheConfirmationAndTheTrace) {
    SimProcess sim;
    mapPort(7, sim.DevicePath());
    namespace fs = std::filesystem;
    const std::string tty = fs::canonical(sim.DevicePath()).filename().string();
    const fs::path port = fs::path(dir.Path()) / "sys/devices/usb1/1-1/1-1:1.0" / tty;
    fs::create_directories(port);
    fs::create_directories(fs::path(dir.Path()) / "sys/class/tty" / tty);
    fs::create_directory_symlink(port, fs::path(dir.Path()) / "sys/class/tty" / tty / "device");
    dir.WriteFile("sys/devices/usb1/1-1/1-1:1.0/" + tty + "/latency_timer", "16\n");
    const std::string latency = LatencyTimerAdvice(sim.DevicePath(), dir.File("sys"));
    ASSERT_NE(latency, "");

    ScaledClock& clock = Scaled(20);
    auto env = environment(clock);
    env.portAdvice = [sys = dir.File("sys")](const std::string& device) {
        return "Warning: ModemManager uses " + device + "\n" + LatencyTimerAdvice(device, sys);
    };
    {
        TChildFrm session(dialogProfile(7), env);
        QMessageBox* box = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())); },
            30000));
        EXPECT_EQ(box->informativeText().toStdString(),
                  "COM7 (" + sim.DevicePath() + "): update the modem from R7.46.0 to R7.47.0?\n" +
                      "Warning: ModemManager uses " + sim.DevicePath() + "\n" + latency);
        box->button(QMessageBox::No)->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return session.State() == 16; }, 60000));
    }
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].trace);
    std::ifstream in(*records[0].trace);
    std::vector<std::string> advice;
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find("port advice: "); at != std::string::npos)
            advice.push_back(line.substr(at));
    EXPECT_EQ(advice, (std::vector<std::string>{
                          "port advice: Warning: ModemManager uses " + sim.DevicePath(),
                          "port advice: " + latency}));
}

TEST_F(Session, CancelInTheProgressWindowEndsTheTransferAndReturnsTheDevice) {
    SimProcess sim({"--baud", "19200"});
    mapPort(7, sim.DevicePath());
    writeFirmwareFiles(std::string(64 * 1024, 'd'), "f", "p");

    ScaledClock& clock = Scaled(10);
    BoxAnswerer boxes;
    TChildFrm session(dialogProfile(7), environment(clock));
    TStandardDisplay* form = StandardDisplayOf(*session.ScProtocolStatus1());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return form->isVisible() && session.ScProtocol().BytesTransferred() > 0; }, 60000));
    EXPECT_EQ(form->windowTitle(), "Transfer progress");
    form->CancelBtn()->click();
    EXPECT_FALSE(session.ScProtocol().InProgress());
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.State() == 16; }, 60000));

    EXPECT_EQ(session.ErrorLab()->text(), "ERROR: Updating downloader failed! (Cancel requested)");
    EXPECT_EQ(boxes.texts.size(), 1u); // the confirmation only: a transfer error has no box
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(sim.WaitForRecord("CANCELLED 1 sender", 5s));
    EXPECT_TRUE(sim.WaitForRecord("RETURN", 5s));
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "failed");
    EXPECT_EQ(records[0].error, "ERROR: Updating downloader failed! (Cancel requested)");
    ASSERT_EQ(records[0].files.size(), 3u);
    EXPECT_EQ(records[0].files[0].result, "failed");
    EXPECT_EQ(records[0].files[1].result, "not sent");
}

TEST_F(Session, ClosingTheWindowDuringATransferCancelsItAndReleasesThePort) {
    SimProcess sim({"--baud", "19200"});
    mapPort(7, sim.DevicePath());
    writeFirmwareFiles(std::string(64 * 1024, 'd'), "f", "p");

    ScaledClock& clock = Scaled(10);
    BoxAnswerer boxes;
    QMdiArea area;
    QPointer<QMdiSubWindow> window = TChildFrm::Create(area, dialogProfile(7), environment(clock));
    auto* session = static_cast<TChildFrm*>(window->widget());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return session->ScProtocol().BytesTransferred() > 0; }, 60000));
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));

    EXPECT_TRUE(sim.WaitForRecord("CANCELLED 1 sender", 5s));
    expectPortFree(7);
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "aborted");
    // The downloader was cut off after the flash was cleared: the record says both.
    EXPECT_EQ(records[0].error, "Stopped - the modem's flash was cleared: run the upgrade again");
    EXPECT_EQ(records[0].files.at(0).result, "sent in part");
    EXPECT_GT(records[0].files.at(0).sent_bytes, 0);
    EXPECT_LT(records[0].files.at(0).sent_bytes, 64 * 1024);
    EXPECT_EQ(records[0].files.at(1).result, "not sent");
}

} // namespace

// Closing while the modem is being written asks first: No keeps the upgrade going, Yes
// ends it at once.
TEST_F(Session, ClosingWhileTheModemIsAtStakeAsksFirst) {
    SimProcess sim({"--baud", "19200"});
    mapPort(7, sim.DevicePath());
    writeFirmwareFiles(std::string(64 * 1024, 'd'), "f", "p");
    ScaledClock& clock = Scaled(10);
    QMdiArea area;
    QPointer<QMdiSubWindow> window = TChildFrm::Create(area, dialogProfile(7), environment(clock));
    auto* session = static_cast<TChildFrm*>(window->widget());
    auto openBox = [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return openBox() != nullptr; }, 30000));
    openBox()->button(QMessageBox::Yes)->click();
    // From the answer on, before the sequence has even woken: a close now asks first.
    EXPECT_TRUE(session->ModemAtStake());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return session->ScProtocol().BytesTransferred() > 0; }, 60000));
    EXPECT_TRUE(session->ModemAtStake());

    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return openBox() != nullptr; }, 5000));
    EXPECT_NE(openBox()->text().toStdString().find("COM7"), std::string::npos);
    openBox()->button(QMessageBox::No)->click();
    const auto sent = session->ScProtocol().BytesTransferred();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return session->ScProtocol().BytesTransferred() > sent; }, 10000));
    ASSERT_FALSE(window.isNull());

    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return openBox() != nullptr; }, 5000));
    openBox()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
    expectPortFree(7);
    EXPECT_TRUE(sim.WaitForRecord("CANCELLED 1 sender", 5s));
}

namespace {

// Lateness of a 10 ms timer on this thread: how much later than due each timeout came.
class LatenessProbe {
public:
    LatenessProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            const auto late = now - m_last - 10ms;
            m_worst =
                std::max(m_worst, std::chrono::duration_cast<std::chrono::milliseconds>(late));
            m_last = now;
        });
        m_last = std::chrono::steady_clock::now();
        m_timer.start();
    }
    std::chrono::milliseconds Worst() const { return m_worst; }

private:
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_last;
    std::chrono::milliseconds m_worst{0};
};

} // namespace

// One session waits on a device that never answers while another uploads: the waiting one
// holds up neither the other's transfer nor this thread, and closing it lets go at once.
TEST_F(Session, ASessionWaitingOnItsDeviceHoldsUpNeitherTheOthersNorTheWindows) {
    SimProcess silent({"--fault", "mode:silent"});
    SimProcess busy({"--baud", "19200"});
    mapPort(7, silent.DevicePath());
    mapPort(8, busy.DevicePath());
    writeFirmwareFiles(std::string(64 * 1024, 'd'), "f", "p");
    ScaledClock& fast = Scaled(10);
    BoxAnswerer boxes;
    QMdiArea area;
    // The silent device is waited on in real time: three attempts of 8 s each.
    QPointer<QMdiSubWindow> waiting = TChildFrm::Create(area, dialogProfile(7), environment());
    QMdiSubWindow* uploading = TChildFrm::Create(area, dialogProfile(8), environment(fast));
    auto& transfer = static_cast<TChildFrm*>(uploading->widget())->ScProtocol();
    ASSERT_TRUE(QTest::qWaitFor([&] { return transfer.BytesTransferred() > 0; }, 60000));

    LatenessProbe probe;
    const auto before = transfer.BytesTransferred();
    QTest::qWait(2000);
    EXPECT_GT(transfer.BytesTransferred(), before);
    EXPECT_EQ(static_cast<TChildFrm*>(waiting->widget())->State(), 1);
    // A blocked thread would be seconds late; the bound leaves room for a busy machine.
    EXPECT_LT(probe.Worst(), 500ms);

    waiting->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(waiting.isNull());
    expectPortFree(7);
}

// The firmware check hashes a very large image when the window is closed: the hashing looks
// at the stop request between reads, so the window goes at once instead of after the hash.
TEST_F(Session, ClosingWhileALargeImageIsHashedIsPrompt) {
    SimProcess sim;
    mapPort(7, sim.DevicePath());
    writeFirmwareFiles("d", "", "p");
    // Sparse: nearly 2 GB of zeros, seconds of hashing.
    std::filesystem::resize_file(dir.File("R7.47.0_Q2687RD.dwl"), 0x7FFF0000);
    BoxAnswerer boxes;
    auto* session = new TChildFrm(dialogProfile(7), environment());
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.texts.size() == 1; }, 60000));
    QTest::qWait(300); // well into the hash
    const auto start = std::chrono::steady_clock::now();
    delete session;
    // Without the stop request the hash would hold the window for seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}
