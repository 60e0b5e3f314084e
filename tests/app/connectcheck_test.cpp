// Connect with trusted keys set: the release is read and its signature checked off the
// window's thread, the window answering meanwhile; the keys setting counts from the settings
// file's folder; a window closed during the check opens nothing.

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QApplication>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/mainfrm.h"
#include "profile/connectionprofile.h"
#include "session/handback.h"
#include "setup/compropdlg.h"
#include "support/boxanswerer.h"
#include "support/pty.h"
#include "support/testkeys.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFiles{"dwl.dwl", "R7.47.0_Q2687RD.dwl",
                                      "ads_WIPSoft_256KB.wpb.dwl"};

// Answers every connection dialog that opens while it lives, in turn: confirmed on COM3 with
// release R7.47.0, or cancelled; once the answers are used up, every further one is cancelled,
// so a dialog a test did not expect ends the Connect instead of waiting for ever.
class DialogAnswerer {
public:
    explicit DialogAnswerer(std::vector<bool> confirms) : m_confirms(std::move(confirms)) {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<TCOMPropDlg*>(QApplication::activeModalWidget());
            if (!dialog || dialog->property("answered").toBool())
                return;
            dialog->setProperty("answered", true);
            const std::size_t turn = static_cast<std::size_t>(seen++);
            if (turn < m_confirms.size() && m_confirms[turn]) {
                dialog->deviceComboBox()->setEditText("COM3");
                dialog->FWVEdit()->setText("R7.47.0");
                dialog->OKBtnClick();
            } else {
                dialog->reject();
            }
        });
        m_timer.start();
    }
    int seen = 0; // dialogs answered

private:
    std::vector<bool> m_confirms;
    QTimer m_timer;
};

// gpgv held back: a program of the same name first on PATH that says it started, waits until
// Release(), then runs the real gpgv with its arguments. A check that reaches gpgv cannot end
// before the test lets it.
class HeldGpgv {
public:
    HeldGpgv() {
        const QString real = QStandardPaths::findExecutable("gpgv");
        if (real.isEmpty())
            throw std::runtime_error("gpgv is not installed");
        m_bin.WriteFile("gpgv", "#!/bin/sh\n: > '" + m_bin.File("started") + "'\nwhile [ ! -e '" +
                                    m_bin.File("go") + "' ]; do sleep 0.02; done\nexec '" +
                                    real.toStdString() + "' \"$@\"\n");
        std::filesystem::permissions(m_bin.File("gpgv"), std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_path = path ? path : "";
        ::setenv("PATH", (m_bin.Path() + ":" + m_path).c_str(), 1);
    }
    // Only once the check that ran it has ended (PATH is read as it starts gpgv).
    ~HeldGpgv() { ::setenv("PATH", m_path.c_str(), 1); }
    HeldGpgv(const HeldGpgv&) = delete;
    HeldGpgv& operator=(const HeldGpgv&) = delete;

    bool Started() const { return std::filesystem::exists(m_bin.File("started")); }
    void Release() const { m_bin.WriteFile("go", ""); }

private:
    TempDir m_bin;
    std::string m_path;
};

class SignedConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_workshop = new TestKey("Workshop"); }
    static void TearDownTestSuite() { delete s_workshop; }

    void SetUp() override {
        for (std::size_t i = 0; i < kFiles.size(); ++i)
            firmware.WriteFile(kFiles[i], std::string(1500 + 700 * i, static_cast<char>('a' + i)));
        firmware.WriteFile("SHA256SUMS", Sha256SumsOf(firmware, kFiles));
        s_workshop->Sign(firmware.File("SHA256SUMS"), firmware.File("SHA256SUMS.asc"));
        std::filesystem::create_directories(dir.File("workshop-keys"));
        s_workshop->Export(dir.File("workshop-keys/workshop.gpg"), false);
        // Relative: it counts from the settings file's folder, not from where we run.
        WriteSettings("workshop-keys/workshop.gpg");
        MakeFrame();
    }
    void TearDown() override {
        frame.reset();
        EXPECT_TRUE(WaitForHandBacks(30s)); // no check outlives its test
    }

    void MakeFrame() {
        frame = std::make_unique<TMainFrm>();
        frame->StartTimer()->stop(); // the tests run Connect themselves
        frame->SetSettingsFile(dir.File("nvx310-upgrader.ini"));
        frame->SetFirmwareDir(firmware.Path());
        frame->SetSessionFactory([this](TMainFrm& owner, std::unique_ptr<ConnectionProfile> p) {
            profiles.push_back(p->Entries());
            auto* window = owner.mdiArea()->addSubWindow(new QWidget);
            window->setAttribute(Qt::WA_DeleteOnClose);
            window->setProperty("sessionWindow", true);
            window->show();
            return window;
        });
        frame->show();
    }

    void WriteSettings(const std::string& keys) {
        dir.WriteFile("nvx310-upgrader.ini", "FIRMWAREKEYS=" + keys + "\r\n");
    }
    int Sessions() const { return static_cast<int>(frame->mdiArea()->subWindowList().size()); }

    static TestKey* s_workshop;
    TempDir dir;      // the settings file and the keys beside it
    TempDir firmware; // the signed release
    std::vector<std::vector<std::string>> profiles;
    std::unique_ptr<TMainFrm> frame;
};
TestKey* SignedConnect::s_workshop = nullptr;

// The keys a relative FIRMWAREKEYS= names lie beside the settings file, wherever the program
// was started: there the check finds them, and the session checks its files with the same
// keys; the settings file keeps the line as it was written. Keys that are not there are named
// by the path looked at, and the dialog comes back.
TEST_F(SignedConnect, ARelativeKeysSettingCountsFromTheSettingsFilesFolder) {
    ASSERT_FALSE(std::filesystem::exists("workshop-keys/workshop.gpg"));
    BoxAnswerer boxes(QMessageBox::Ok);
    {
        DialogAnswerer dialogs({true});
        frame->MnuNewCOMClick();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !frame->CheckingFirmware(); }, 60000));
        EXPECT_EQ(dialogs.seen, 1);
    }
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
    ASSERT_EQ(Sessions(), 1);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_NE(std::find(profiles[0].begin(), profiles[0].end(),
                        "FIRMWAREKEYS=" + dir.File("workshop-keys/workshop.gpg")),
              profiles[0].end());
    EXPECT_NE(dir.ReadFile("nvx310-upgrader.ini").find("FIRMWAREKEYS=workshop-keys/workshop.gpg\r\n"),
              std::string::npos);

    WriteSettings("no-such-keys");
    DialogAnswerer dialogs({true, false}); // the second: the dialog shown again after the refusal
    frame->MnuNewCOMClick();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dialogs.seen == 2 && !frame->CheckingFirmware(); }, 60000));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find("the trusted keys " + dir.File("no-such-keys") + " cannot be read"),
              std::string::npos)
        << boxes.texts[0];
    EXPECT_EQ(Sessions(), 1);
}

// While gpgv is held back the check cannot end, and the window goes on with its events (a
// timer fires, Connect is disabled so it cannot start twice); once gpgv may run, the session
// opens as it did before.
TEST_F(SignedConnect, TheWindowAnswersWhileTheReleaseIsCheckedAndTheSessionOpensAfter) {
    HeldGpgv gpgv;
    BoxAnswerer boxes(QMessageBox::Ok);
    DialogAnswerer dialogs({true});
    frame->MnuNewCOMClick();
    ASSERT_TRUE(frame->CheckingFirmware());
    EXPECT_FALSE(frame->MnuNewCOM()->isEnabled());
    EXPECT_EQ(Sessions(), 0);
    frame->MnuNewCOMClick(); // a second Connect while the first is checked: nothing
    bool firedDuringTheCheck = false;
    QTimer::singleShot(0, [&] {
        firedDuringTheCheck = frame->CheckingFirmware() && Sessions() == 0;
        gpgv.Release();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame->CheckingFirmware(); }, 60000));
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
    EXPECT_EQ(dialogs.seen, 1);
    EXPECT_EQ(Sessions(), 1);
    EXPECT_TRUE(firedDuringTheCheck);
    EXPECT_TRUE(gpgv.Started());
    EXPECT_FALSE(frame->CheckingFirmware());
    EXPECT_TRUE(frame->MnuNewCOM()->isEnabled());
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_NE(dir.ReadFile("nvx310-upgrader.ini").find("COMPORT=3"), std::string::npos);
    EXPECT_TRUE(WaitForHandBacks(30s)); // before PATH goes back
}

// The window closed, or gone, while gpgv is held back: once the check ends, no session opens,
// no box shows and the settings file is left as it was.
TEST_F(SignedConnect, AWindowClosedDuringTheCheckOpensNothing) {
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "closed");
        MakeFrame();
        profiles.clear();
        const std::string settings = dir.ReadFile("nvx310-upgrader.ini");
        BoxAnswerer boxes(QMessageBox::Ok);
        DialogAnswerer dialogs({true});
        HeldGpgv gpgv;
        frame->MnuNewCOMClick();
        ASSERT_TRUE(frame->CheckingFirmware());
        ASSERT_TRUE(QTest::qWaitFor([&] { return gpgv.Started(); }, 60000));
        if (destroyed)
            frame.reset();
        else
            frame->close();
        gpgv.Release();
        // The check has ended, and posted what it was to post; that has its turn.
        ASSERT_TRUE(WaitForHandBacks(30s));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_TRUE(profiles.empty());
        EXPECT_TRUE(boxes.texts.empty());
        EXPECT_EQ(dialogs.seen, 1);
        EXPECT_EQ(dir.ReadFile("nvx310-upgrader.ini"), settings);
        if (frame) {
            EXPECT_FALSE(frame->CheckingFirmware());
            EXPECT_EQ(Sessions(), 0);
        }
    }
}

} // namespace
