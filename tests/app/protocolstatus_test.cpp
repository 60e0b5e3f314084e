// The progress window as the transfer component drives it: shown by the first report,
// refreshed by the others, hidden by the last without a refresh; Cancel reaches the
// component.

#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/standarddisplay.h"
#include "serial/clock.h"
#include "serial/comport.h"
#include "transfer/scprotocol.h"
#include "transfer/scprotocolstatus.h"

namespace {

QString LabelText(const TScProtocolStatus& status, const char* name) {
    auto* label = StandardDisplayOf(status)->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<no label %1>").arg(QString::fromLatin1(name));
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int Count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++Count;
        return QObject::eventFilter(watched, event);
    }
};

// A progress display set up as the session window sets it up, over a transfer component
// whose figures the test writes into its record (no transfer runs). The closed port
// makes the component report the record's byte count as it stands.
class ProtocolStatusTest : public ::testing::Test {
protected:
    ProtocolStatusTest() {
        m_main.resize(800, 600);
        m_main.move(40, 30);
        m_main.show();
        m_protocol.SetComPort(&m_port);
        m_protocol.SetProtocolType(ptXmodem1K);
        m_status = new TScProtocolStatus(&m_main, MakeStandardDisplay);
        m_status->SetPosition(TPosition::poMainFormCenter);
        m_status->SetVisible(false);
        m_status->SetCaption(QStringLiteral("Transfer progress"));
        m_protocol.SetStatusDisplay(m_status);
        m_status->SetProtocol(&m_protocol);
    }

    // Half of a 2050-byte file sent after about one second on a 19200 bit/s line.
    void SetFigures() {
        TProtocolData& data = m_protocol.ProtocolData();
        data.FileName = "/opt/nvx/R7_47_firmware_image.dwl";
        data.FileLength = 2050;
        data.BlockLength = 1024;
        data.BytesTransferred = 1024;
        data.BlockCheckMethod = bcmCrc16;
        data.ElapsedTicks = 18;
        data.ActualCPS = 1920;
        data.ProtocolStatus = psOK;
    }

    QMainWindow m_main;
    ManualClock m_clock; // the port's, so the window's too
    TScComPort m_port{m_clock};
    TScProtocol m_protocol;
    TScProtocolStatus* m_status = nullptr; // owned by m_main
};

TEST(StandardDisplay, ShowsPlaceholdersUntilTheFirstRefresh) {
    TScProtocolStatus status(nullptr, MakeStandardDisplay);
    TStandardDisplay* form = StandardDisplayOf(status);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Protocol Status");
    EXPECT_EQ(status.Caption(), "Protocol Status");
    EXPECT_FALSE(status.Visible());
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::Tool));
    EXPECT_FALSE(form->isModal());

    const std::vector<std::pair<const char*, const char*>> placeholders = {
        {"ProtocolLab", "NoProtocol"},
        {"BlockCheckLab", "NoBlockCheck"},
        {"FileNameLab", "NoName"},
        {"FileSizeLab", "999,999,999,999"},
        {"BlockSizeLab", "1024"},
        {"TotalBlocksLab", "999,999,999,999"},
        {"BytesTransferredLab", "999,999,999,999"},
        {"BytesRemainingLab", "999,999,999,999"},
        {"BlocksTransferredLab", "999,999,999,999"},
        {"BlocksRemainingLab", "999,999,999,999"},
        {"BlockErrorsLab", "999,999"},
        {"TotalErrorsLab", "999,999"},
        {"EstimatedTimeLab", "9999:99"},
        {"ElapsedTimeLab", "9999:99"},
        {"RemainingTimeLab", "9999:99"},
        {"ThroughputLab", "99999 CPS"},
        {"EfficiencyLab", "100 %"},
        {"KermitWindowsLab", "99/99"},
        {"StatusLab", "OK"},
    };
    for (const auto& [name, text] : placeholders)
        EXPECT_EQ(LabelText(status, name), text) << name;

    // Each caption sits in the window once.
    QStringList captions;
    for (QLabel* label : form->findChildren<QLabel*>())
        if (label->objectName().isEmpty())
            captions << label->text();
    const QStringList expectedCaptions = {
        "Protocol:",
        "Block check:",
        "File name:",
        "File size:",
        "Block size:",
        "Total Blocks:",
        "Bytes transferred:",
        "Bytes remaining:",
        "Blocks transferred:",
        "Blocks remaining:",
        "Block errors:",
        "Total errors:",
        "Estimated time:",
        "Elapsed time:",
        "Remaining time:",
        "Throughput:",
        "Efficiency:",
        "Kermit windows:",
        "Status:",
        "Progress:",
    };
    for (const QString& caption : expectedCaptions)
        EXPECT_EQ(captions.count(caption), 1) << caption.toStdString();

    EXPECT_EQ(form->CancelBtn()->text(), "Cancel");
    EXPECT_EQ(form->ProgressBar()->minimum(), 0);
    EXPECT_EQ(form->ProgressBar()->maximum(), 100);
    EXPECT_EQ(form->ProgressBar()->value(), 0);
    EXPECT_EQ(form->ProgressBar()->orientation(), Qt::Horizontal);
}

TEST_F(ProtocolStatusTest, SessionSettingsReachTheForm) {
    EXPECT_EQ(StandardDisplayOf(*m_status)->windowTitle(), "Transfer progress");
    EXPECT_FALSE(StandardDisplayOf(*m_status)->isVisible());
    EXPECT_EQ(m_protocol.StatusDisplay(), m_status);
    EXPECT_EQ(m_status->Protocol(), &m_protocol);
}

TEST_F(ProtocolStatusTest, FirstReportShowsTheRefreshedFormCentredOnTheMainWindow) {
    SetFigures();
    m_status->UpdateDisplay(true, false);
    TStandardDisplay* form = StandardDisplayOf(*m_status);
    ASSERT_TRUE(form->isVisible());
    EXPECT_EQ(form->Protocol(), &m_protocol);
    EXPECT_EQ(form->windowTitle(), "Transfer progress");
    const QPoint offset = form->frameGeometry().center() - m_main.frameGeometry().center();
    // The frame of a window is known only once it is shown, hence a few pixels of slack.
    EXPECT_LE(offset.manhattanLength(), 8) << offset.x() << "," << offset.y();

    const std::vector<std::pair<const char*, const char*>> values = {
        {"ProtocolLab", "Xmodem1K"},
        {"BlockCheckLab", "Crc16"},
        {"FileNameLab", "R7_47_firmware_image.dwl"}, // the room it has: whole
        {"FileSizeLab", "2050"},
        {"BlockSizeLab", "1024"},
        {"TotalBlocksLab", "2"},
        {"BytesTransferredLab", "1024"},
        {"BytesRemainingLab", "1026"},
        {"BlocksTransferredLab", "1"},
        {"BlocksRemainingLab", "2"},
        {"BlockErrorsLab", "0"},
        {"TotalErrorsLab", "0"},
        {"ElapsedTimeLab", "  0:01"},
        {"ThroughputLab", " 1035 CPS"},
        {"EfficiencyLab", " 54%"},
        {"KermitWindowsLab", "0"},
        {"StatusLab", "OK"},
    };
    for (const auto& [name, text] : values)
        EXPECT_EQ(LabelText(*m_status, name), text) << name;
    EXPECT_EQ(form->ProgressBar()->value(), 50);
    // No rate has been measured yet.
    EXPECT_EQ(LabelText(*m_status, "EstimatedTimeLab"), "  -:--");
    EXPECT_EQ(LabelText(*m_status, "RemainingTimeLab"), "  -:--");
}

TEST_F(ProtocolStatusTest, TimesComeFromTheRateMeasuredOverTheLastSeconds) {
    SetFigures();
    TProtocolData& data = m_protocol.ProtocolData();
    data.FileLength = 20480;
    data.BytesTransferred = 0; // the first report comes before the first block
    m_status->UpdateDisplay(true, false);
    struct Step {
        std::chrono::milliseconds after;
        std::int32_t bytes;
        const char* estimated;
        const char* remaining;
    };
    // 2048 bytes a second: the file takes 10 s, the 17408 bytes left 8.5 s, and the time
    // goes on running between two steps of the count.
    for (const Step& step : {Step{std::chrono::milliseconds(300), 1024, "  -:--", "  -:--"},
                             Step{std::chrono::milliseconds(1000), 3072, "  0:10", "  0:09"},
                             Step{std::chrono::milliseconds(500), 3072, "  0:10", "  0:08"},
                             Step{std::chrono::milliseconds(500), 5120, "  0:10", "  0:08"}}) {
        m_clock.advance(step.after);
        data.BytesTransferred = step.bytes;
        m_status->UpdateDisplay(false, false);
        SCOPED_TRACE(step.bytes);
        EXPECT_EQ(LabelText(*m_status, "EstimatedTimeLab"), step.estimated);
        EXPECT_EQ(LabelText(*m_status, "RemainingTimeLab"), step.remaining);
    }
    // The next transfer starts from nothing.
    data.BytesTransferred = 0;
    m_status->UpdateDisplay(true, false);
    EXPECT_EQ(LabelText(*m_status, "RemainingTimeLab"), "  -:--");
}

// A file name gets the room its label has: whole when it fits (every firmware file's name
// does), its middle elided when it does not, the whole name in the tool tip; the window
// keeps its size either way.
TEST_F(ProtocolStatusTest, AFileNameGetsTheRoomItHas) {
    SetFigures();
    TStandardDisplay* form = StandardDisplayOf(*m_status);
    const QSize size = form->size();
    auto* label = form->findChild<QLabel*>(QStringLiteral("FileNameLab"));
    ASSERT_TRUE(label);
    for (const char* name : {"dwl.dwl", "R7.47.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"}) {
        m_protocol.ProtocolData().FileName = std::string("/srv/firmware/") + name;
        m_status->UpdateDisplay(true, false);
        EXPECT_EQ(label->text(), name);
        EXPECT_EQ(label->toolTip(), name);
    }
    const std::string longName =
        "R7.47.0_Q2687RD_a_name_far_longer_than_any_label_has_room_for_at_all.dwl";
    m_protocol.ProtocolData().FileName = "/srv/firmware/" + longName;
    m_status->UpdateDisplay(false, false);
    const QString shown = label->text();
    EXPECT_TRUE(shown.startsWith("R7.47.0_Q")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(".dwl")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width());
    EXPECT_EQ(label->toolTip().toStdString(), longName);
    EXPECT_EQ(form->size(), size);
}

// The session tells where the upgrade stands; the window shows it as it is told.
TEST(StandardDisplay, UpgradeLineTellsTheFileAndTheWholeUpgradesTimeLeft) {
    using std::chrono::milliseconds;
    const struct {
        int file;
        bool sending;
        std::optional<milliseconds> left;
        const char* text;
    } cases[] = {
        {1, true, std::nullopt, "file 1 of 3"},
        {2, true, milliseconds(95'000), "file 2 of 3, 1:35 left"},
        {2, false, milliseconds(80'000), "file 2 of 3 sent, 1:20 left"},
        {3, false, milliseconds(0), "file 3 of 3 sent, 0:00 left"},
        {3, true, milliseconds(3'723'000), "file 3 of 3, 1:02:03 left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpgradeProgressText(c.file, 3, c.sending, c.left), c.text);

    TScProtocolStatus status(nullptr, MakeStandardDisplay);
    TStandardDisplay* form = StandardDisplayOf(status);
    EXPECT_EQ(form->UpgradeText(), "");
    form->ShowUpgrade("file 2 of 3, 1:35 left");
    EXPECT_EQ(LabelText(status, "UpgradeLab"), "file 2 of 3, 1:35 left");
}

TEST_F(ProtocolStatusTest, OtherReportsRefreshAndRepaintAtOnce) {
    SetFigures();
    m_status->UpdateDisplay(true, false);
    // A window paints once the system has exposed it; on the screen that happens while the
    // transfer's first steps run.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(StandardDisplayOf(*m_status), 30000));
    PaintCounter painted;
    StandardDisplayOf(*m_status)->installEventFilter(&painted);

    // Only labels change (a moving progress bar repaints itself at once anyway).
    m_protocol.ProtocolData().TotalErrors = 2;
    m_protocol.ProtocolData().ProtocolStatus = psTimeout;
    m_status->UpdateDisplay(false, false);
    // Painted before UpdateDisplay returned, without the event loop running.
    EXPECT_GE(painted.Count, 1);
    EXPECT_EQ(LabelText(*m_status, "TotalErrorsLab"), "2");
    EXPECT_EQ(LabelText(*m_status, "StatusLab").toStdString(),
              TScCustomProtocol::StatusMsg(psTimeout));
    EXPECT_TRUE(StandardDisplayOf(*m_status)->isVisible());

    m_protocol.ProtocolData().BytesTransferred = 2048;
    m_status->UpdateDisplay(false, false);
    EXPECT_EQ(LabelText(*m_status, "BytesTransferredLab"), "2048");
    EXPECT_EQ(LabelText(*m_status, "BytesRemainingLab"), "2");
    EXPECT_EQ(StandardDisplayOf(*m_status)->ProgressBar()->value(), 100);
}

TEST_F(ProtocolStatusTest, LastReportHidesWithoutRefreshing) {
    SetFigures();
    m_status->UpdateDisplay(true, false);
    m_protocol.ProtocolData().BytesTransferred = 2050;
    m_protocol.ProtocolData().ProtocolStatus = psEndFile;

    m_status->UpdateDisplay(false, true);
    EXPECT_FALSE(StandardDisplayOf(*m_status)->isVisible());
    EXPECT_FALSE(m_status->Visible());
    EXPECT_EQ(LabelText(*m_status, "BytesTransferredLab"), "1024");
    EXPECT_EQ(LabelText(*m_status, "StatusLab"), "OK");
    EXPECT_EQ(StandardDisplayOf(*m_status)->ProgressBar()->value(), 50);

    // The next transfer shows it again.
    m_status->UpdateDisplay(true, false);
    EXPECT_TRUE(StandardDisplayOf(*m_status)->isVisible());
    EXPECT_EQ(LabelText(*m_status, "BytesTransferredLab"), "2050");
}

TEST_F(ProtocolStatusTest, LastReportBeforeAnyOtherLeavesThePlaceholders) {
    SetFigures();
    m_status->UpdateDisplay(false, true);
    EXPECT_FALSE(StandardDisplayOf(*m_status)->isVisible());
    EXPECT_EQ(LabelText(*m_status, "ProtocolLab"), "NoProtocol");
    // A report that is both first and last (a transfer that ends at once) ends hidden.
    m_status->UpdateDisplay(true, true);
    EXPECT_FALSE(StandardDisplayOf(*m_status)->isVisible());
    EXPECT_EQ(LabelText(*m_status, "ProtocolLab"), "NoProtocol");
}

TEST_F(ProtocolStatusTest, CancelWithoutATransferDoesNothing) {
    int finished = 0;
    m_protocol.OnProtocolFinish = [&](TScCustomProtocol&, int) { ++finished; };
    SetFigures();
    m_status->UpdateDisplay(true, false);
    QTest::mouseClick(StandardDisplayOf(*m_status)->CancelBtn(), Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(m_protocol.InProgress());
    EXPECT_TRUE(StandardDisplayOf(*m_status)->isVisible());
}

TEST(StandardDisplay, CancelWithoutAComponentDoesNothing) {
    TScProtocolStatus status(nullptr, MakeStandardDisplay);
    StandardDisplayOf(status)->CancelBtn()->click();
    status.UpdateDisplay(true, false);
    EXPECT_TRUE(StandardDisplayOf(status)->isVisible());
    EXPECT_EQ(StandardDisplayOf(status)->findChild<QLabel*>("ProtocolLab")->text(), "NoProtocol");
    StandardDisplayOf(status)->CancelBtn()->click();
    status.UpdateDisplay(false, true);
    EXPECT_FALSE(StandardDisplayOf(status)->isVisible());
}

TEST(StandardDisplay, OutlivesNeitherItsComponentNorItsWindow) {
    {
        // The component goes first: the display forgets it.
        auto protocol = std::make_unique<TScProtocol>();
        TScProtocolStatus status(nullptr, MakeStandardDisplay);
        protocol->SetStatusDisplay(&status);
        status.UpdateDisplay(true, false);
        EXPECT_EQ(StandardDisplayOf(status)->Protocol(), protocol.get());
        protocol.reset();
        EXPECT_EQ(status.Protocol(), nullptr);
        EXPECT_EQ(StandardDisplayOf(status)->Protocol(), nullptr);
        status.UpdateDisplay(false, false);
        StandardDisplayOf(status)->CancelBtn()->click();
    }
    {
        // The form goes first (its window took it along): the display copes without it.
        QWidget main;
        TScProtocolStatus status(&main, MakeStandardDisplay);
        delete StandardDisplayOf(status);
        EXPECT_EQ(StandardDisplayOf(status), nullptr);
        status.UpdateDisplay(true, false);
        status.SetCaption(QStringLiteral("Transfer progress"));
        status.UpdateDisplay(false, true);
    }
    {
        // The window the display belongs to goes, taking display and form with it.
        auto main = std::make_unique<QWidget>();
        auto* status = new TScProtocolStatus(main.get(), MakeStandardDisplay);
        QPointer<TStandardDisplay> form = StandardDisplayOf(*status);
        QPointer<TScProtocolStatus> display = status;
        main.reset();
        EXPECT_TRUE(form.isNull());
        EXPECT_TRUE(display.isNull());
    }
    {
        // The display goes first: its form goes with it.
        QWidget main;
        auto* status = new TScProtocolStatus(&main, MakeStandardDisplay);
        QPointer<TStandardDisplay> form = StandardDisplayOf(*status);
        delete status;
        EXPECT_TRUE(form.isNull());
    }
}

} // namespace
