// The bench view: its rows, their updates, the summary, clearing, the CSV and the
// double-click.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "app/benchview.h"
#include "support/pty.h"

namespace {

using namespace std::chrono_literals;

// Builds a running session whose text fields are all derived from the port, so each row's cells
// can be told apart; for "COM7" the adapter serial is "ACOM7" and the device path ends in the port
// name.
SessionSnapshot Session(const std::string& port) {
    SessionSnapshot s;
    s.port = port;
    s.devicePath = "/dev/serial/by-id/usb-FTDI_" + port;
    s.adapterSerial = "A" + port;
    s.deviceType = "NVX-310 III";
    s.release = "R7.47.0";
    s.stateText = "Quering modem version, please wait...";
    return s;
}

// Takes the snapshot by value and returns an ended copy, so one running snapshot can serve as the
// base of several outcomes; the error defaults to empty.
SessionSnapshot Ended(SessionSnapshot s, const std::string& outcome,
                      const std::string& error = "") {
    s.ended = true;
    s.outcome = outcome;
    s.error = error;
    return s;
}

// Dereferences the item without a check, so every cell of a row the view holds must have an item,
// even those whose text is empty.
QString Cell(const BenchView& view, int row, int column) {
    return view.table()->item(row, column)->text();
}

TEST(BenchView, IsADockNamedBench) {
    BenchView view;
    EXPECT_EQ(view.objectName(), "BenchView");
    EXPECT_EQ(view.windowTitle(), "Bench");
    EXPECT_EQ(view.table()->columnCount(), BenchView::ColumnCount);
    // A fresh view has no sessions, so its summary is empty rather than "0 running".
    EXPECT_EQ(view.SummaryText(), "");
    // The view's columns are the column table's view entries, in the order the view's
    // column names give them.
    QStringList headers;
    for (int column = 0; column < view.table()->columnCount(); ++column)
        headers << view.table()->horizontalHeaderItem(column)->text();
    EXPECT_EQ(headers,
              (QStringList{"Slot", "State", "Progress", "Error", "Modem serial", "Version before",
                           "Port", "Device", "Adapter serial", "Device type", "Outcome"}));
}

// A modem's serial number is copied off the screen digit by digit: the view shows a whole
// IMEI at its first size, and again when its font grows.
TEST(BenchView, ShowsAWholeModemSerialAtItsFirstSize) {
    BenchView view;
    SessionSnapshot imei = Session("COM7");
    imei.modemSerial = "356938035643809";
    SessionSnapshot imeisv = Session("COM8");
    imeisv.modemSerial = "3569380356438091";
    view.AddSession(7, imei);
    view.AddSession(8, imeisv);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QTableWidget* table = view.table();
    // What the cells need to show their text unclipped, margins included.
    const auto needed = [table] {
        // The cast reaches QAbstractItemView's public sizeHintForColumn, which QTableView
        // redeclares as protected; the call still dispatches virtually to the table's own
        // implementation.
        return static_cast<QAbstractItemView*>(table)->sizeHintForColumn(BenchView::ColModemSerial);
    };
    EXPECT_EQ(Cell(view, 0, BenchView::ColModemSerial), "356938035643809");
    // Guards that the serial takes a sizeable share of a default section at this font, so the
    // width checks below are not met by a trivially narrow text.
    EXPECT_GT(needed(), table->horizontalHeader()->defaultSectionSize() / 2);
    EXPECT_GE(table->columnWidth(BenchView::ColModemSerial), needed());
    QFont bigger = table->font();
    bigger.setPointSizeF(bigger.pointSizeF() * 2);
    // Doubling the font must widen the column again; the check after it fails if the width is only
    // set when rows are added.
    table->setFont(bigger);
    EXPECT_GE(table->columnWidth(BenchView::ColModemSerial), needed());
}

TEST(BenchView, OneRowPerSessionInStartOrderKeptUpToDate) {
    BenchView view;
    // Keys 7 then 3 are added without a sort key, so rows keep the order of adding, not key order.
    view.AddSession(7, Session("COM7"));
    view.AddSession(3, Session("COM3"));
    ASSERT_EQ(view.table()->rowCount(), 2);
    EXPECT_EQ(Cell(view, 0, BenchView::ColPort), "COM7");
    EXPECT_EQ(Cell(view, 1, BenchView::ColPort), "COM3");
    // The link's name; its full path in the tool tip.
    EXPECT_EQ(Cell(view, 0, BenchView::ColDevice), "usb-FTDI_COM7");
    EXPECT_EQ(view.table()->item(0, BenchView::ColDevice)->toolTip(),
              "/dev/serial/by-id/usb-FTDI_COM7");
    EXPECT_EQ(Cell(view, 0, BenchView::ColAdapterSerial), "ACOM7");
    EXPECT_EQ(Cell(view, 0, BenchView::ColDeviceType), "NVX-310 III");
    // Before any file is being sent the progress cell is empty, not "0 %".
    EXPECT_EQ(Cell(view, 0, BenchView::ColProgress), "");
    EXPECT_EQ(view.SummaryText(), "2 running");

    SessionSnapshot sending = Session("COM3");
    sending.versionBefore = "R7.46.0";
    sending.stateText = "Updating firmware, Please wait...";
    sending.file = "R7.47.0_Q2687RD.dwl";
    sending.fileBytes = 29696;
    sending.fileTotal = 65536;
    sending.bytesPerSecond = 1902.4;
    sending.fileTimeLeft = 30200ms;
    sending.upgradeTimeLeft = 95s;
    // Worked: 29 696 of 65 536 bytes is 45.3 %, shown as 45 %; 1902.4 B/s rounds to 1 902 with a
    // space grouping thousands; 30.2 s left shows as 0:31, so part seconds round up; the whole
    // upgrade's 95 s becomes 1:35 and is appended to the state text.
    view.UpdateSession(3, sending);
    EXPECT_EQ(view.table()->rowCount(), 2);
    EXPECT_EQ(Cell(view, 1, BenchView::ColVersionBefore), "R7.46.0");
    EXPECT_EQ(Cell(view, 1, BenchView::ColState),
              "Updating firmware, Please wait... (upgrade 1:35 left)");
    EXPECT_EQ(Cell(view, 1, BenchView::ColProgress), "45 % 1 902 B/s 0:31 left");
    EXPECT_EQ(view.table()->item(1, BenchView::ColProgress)->toolTip(),
              "R7.47.0_Q2687RD.dwl: 29 696 of 65 536 bytes\nWhole upgrade: 1:35 left");

    // Ending a session clears its progress cell, fills outcome and error, and paints the error
    // dark red.
    view.UpdateSession(3, Ended(sending, "failed", "Device removed"));
    EXPECT_EQ(Cell(view, 1, BenchView::ColProgress), "");
    EXPECT_EQ(Cell(view, 1, BenchView::ColOutcome), "failed");
    EXPECT_EQ(Cell(view, 1, BenchView::ColError), "Device removed");
    EXPECT_EQ(view.table()->item(1, BenchView::ColError)->foreground().color(),
              QColor(Qt::darkRed));
    // An ended row's state is its outcome, not the last step it was in.
    EXPECT_EQ(Cell(view, 1, BenchView::ColState), "failed");
    EXPECT_EQ(view.SummaryText(), "1 failed, 1 running");

    // A session the view has not seen yet gets its row from its first update.
    view.UpdateSession(9, Session("COM9"));
    EXPECT_EQ(view.Keys(), (std::vector<BenchKey>{7, 3, 9}));
}

// Bench mode keys a row by its slot: rows stand in the slots' order whenever they came, a
// new device in a slot takes the slot's row, and the row's colour says how it stands.
TEST(BenchView, RowsInSlotOrderColouredByTheirState) {
    BenchView view;
    const auto inSlot = [](const char* port, const char* slot) {
        SessionSnapshot s = Session(port);
        s.slot = slot;
        return s;
    };
    // Sort keys "0a", "1a", "1b", "1c" place the rows Bay 1, 1.2, 1.3, 1.4 whatever order they
    // came in; the slot text is not what orders them, since by text "Bay 1" would come after
    // "1.2".
    view.AddSession(1, inSlot("COM1", "1.3"), "1b");
    view.AddSession(2, inSlot("COM2", "Bay 1"), "0a");
    view.AddSession(3, inSlot("COM3", "1.4"), "1c");
    view.AddSession(4, Session("COM4")); // no order: at the bottom
    view.AddSession(5, inSlot("COM5", "1.2"), "1a");
    EXPECT_EQ(view.Keys(), (std::vector<BenchKey>{2, 5, 1, 3, 4}));
    EXPECT_EQ(Cell(view, 0, BenchView::ColSlot), "Bay 1");

    view.UpdateSession(1, Ended(inSlot("COM1", "1.3"), "failed", "Device removed"));
    // Key 1 already holds an ended row; adding it again replaces that row in place, so the count
    // stays 5 and the old outcome is cleared.
    view.AddSession(1, inSlot("COM6", "1.3"), "1b"); // plugged into the same slot
    ASSERT_EQ(view.table()->rowCount(), 5);
    EXPECT_EQ(Cell(view, 2, BenchView::ColPort), "COM6");
    EXPECT_EQ(Cell(view, 2, BenchView::ColOutcome), "");

    // Only differences between colours are checked, never particular colours, so any palette
    // giving three distinct states passes.
    const auto colour = [&](int row) {
        return view.table()->item(row, BenchView::ColState)->background().color();
    };
    view.UpdateSession(2, Ended(inSlot("COM2", "Bay 1"), "upgraded"));
    view.UpdateSession(5, Ended(inSlot("COM5", "1.2"), "failed", "x"));
    EXPECT_NE(colour(0), colour(1)); // upgraded, failed
    EXPECT_NE(colour(0), colour(2)); // upgraded, running
    EXPECT_NE(colour(1), colour(2)); // failed, running
    EXPECT_EQ(colour(2), colour(3)); // both running
}

TEST(BenchView, ProgressTextGrowsAsTheFiguresBecomeKnown) {
    struct Case {
        std::int64_t bytes, total;
        double rate;
        std::optional<std::chrono::milliseconds> left;
        const char* text;
    };
    // Worked: 1024 of 65536 is 1.56 %, shown truncated as 1 %, while 1877.6 B/s rounds to 1 878; a
    // zero rate and an unknown time left are left out; a zero total gives 0 % instead of a
    // division by zero; 3700 s shows with hours as 1:01:40.
    for (const Case& c : {Case{0, 65536, 0, std::nullopt, "0 %"},
                          Case{1024, 65536, 1877.6, std::nullopt, "1 % 1 878 B/s"},
                          Case{65536, 65536, 12000, 0ms, "100 % 12 000 B/s 0:00 left"},
                          Case{10, 0, 0, std::nullopt, "0 %"},
                          Case{600000, 2000000, 1900, 3700s, "30 % 1 900 B/s 1:01:40 left"}}) {
        SessionSnapshot s = Session("COM1");
        s.file = "dwl.dwl";
        s.fileBytes = c.bytes;
        s.fileTotal = c.total;
        s.bytesPerSecond = c.rate;
        s.fileTimeLeft = c.left;
        EXPECT_EQ(BenchProgressText(s), c.text);
    }
}

TEST(BenchView, SummaryCountsEachKindOnce) {
    BenchView view;
    view.AddSession(1, Ended(Session("COM1"), "upgraded"));
    view.AddSession(2, Ended(Session("COM2"), "failed", "Cancel requested"));
    view.AddSession(3, Ended(Session("COM3"), "upgraded"));
    view.AddSession(4, Ended(Session("COM4"), "failed", "Device removed"));
    // Kinds appear in a fixed order, upgraded, up to date, failed, other, running, each only when
    // its count is not zero; declined and aborted both fall under other.
    EXPECT_EQ(view.SummaryText(), "2 upgraded, 2 failed");
    view.AddSession(5, Ended(Session("COM5"), "up to date"));
    view.AddSession(6, Ended(Session("COM6"), "declined"));
    view.AddSession(7, Ended(Session("COM7"), "aborted"));
    view.AddSession(8, Session("COM8"));
    EXPECT_EQ(view.SummaryText(), "2 upgraded, 1 up to date, 2 failed, 2 other, 1 running");
}

TEST(BenchView, ClearFinishedKeepsTheRunningRows) {
    BenchView view;
    view.AddSession(1, Ended(Session("COM1"), "upgraded"));
    view.AddSession(2, Session("COM2"));
    view.AddSession(3, Ended(Session("COM3"), "failed", "x"));
    view.AddSession(4, Session("COM4"));
    // Ended rows go whatever their outcome; the running rows keep their relative order.
    view.clearFinishedButton()->click();
    EXPECT_EQ(view.Keys(), (std::vector<BenchKey>{2, 4}));
    ASSERT_EQ(view.table()->rowCount(), 2);
    EXPECT_EQ(Cell(view, 1, BenchView::ColPort), "COM4");
    EXPECT_EQ(view.SummaryText(), "2 running");
    // Rows and keys stay paired: an update after the clearing reaches the right row.
    view.UpdateSession(4, Ended(Session("COM4"), "upgraded"));
    EXPECT_EQ(Cell(view, 1, BenchView::ColOutcome), "upgraded");
    EXPECT_EQ(Cell(view, 0, BenchView::ColOutcome), "");
}

TEST(BenchView, ExportsTheRowsAsCsvWithHostileCellsDisarmed) {
    BenchView view;
    SessionSnapshot hostile = Ended(Session("COM1"), "failed", "=HYPERLINK(\"http://x\",\"y\")");
    hostile.versionBefore = "-1+2";
    hostile.adapterSerial = "A,1";
    view.AddSession(1, hostile);
    SessionSnapshot sending = Session("COM2");
    sending.file = "dwl.dwl";
    sending.fileBytes = 1024;
    sending.fileTotal = 2048;
    sending.bytesPerSecond = 1900.2;
    sending.fileTimeLeft = 600ms;
    view.AddSession(2, sending);

    TempDir dir;
    std::string error;
    // The CSV has its own columns: no Progress, but version after, release wanted, file, byte
    // counts, rate and time left as separate fields. Cells starting with = or - get a leading
    // apostrophe, cells holding a comma or quote are quoted with inner quotes doubled, lines end
    // in CR LF, the rate is rounded without grouping (1900.2 as 1900) and 600 ms left is written
    // 0:01.
    ASSERT_TRUE(view.ExportCsv(dir.File("bench.csv"), &error)) << error;
    EXPECT_EQ(dir.ReadFile("bench.csv"),
              "Slot,State,Error,Modem serial,Version before,Version after,Port,Device,"
              "Adapter serial,Device type,Release wanted,File,Bytes,Total,Bytes per second,"
              "Time left,Outcome\r\n"
              ",\"Quering modem version, please wait...\","
              "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",,'-1+2,,COM1,"
              "/dev/serial/by-id/usb-FTDI_COM1,\"A,1\",NVX-310 III,R7.47.0,,,,,,failed\r\n"
              ",\"Quering modem version, please wait...\",,,,,COM2,"
              "/dev/serial/by-id/usb-FTDI_COM2,ACOM2,NVX-310 III,R7.47.0,dwl.dwl,1024,2048,1900,"
              "0:01,\r\n");

    // A folder that does not exist makes the export fail, and the error text names the path it
    // tried.
    EXPECT_FALSE(view.ExportCsv(dir.File("missing/bench.csv"), &error));
    EXPECT_NE(error.find("missing/bench.csv"), std::string::npos);
}

TEST(BenchView, DoubleClickAsksToRaiseThatRowsSession) {
    BenchView view;
    view.AddSession(0x1234, Session("COM1"));
    view.AddSession(0x5678, Session("COM2"));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QSignalSpy spy(&view, &BenchView::raiseSessionRequested);
    QTableWidget* table = view.table();
    const QRect cell = table->visualItemRect(table->item(1, BenchView::ColState));
    // As a real double-click arrives: a press and release, then the double-click.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(spy.count(), 1);
    // The signal carries the row's key, not its row index: row 1 gives 0x5678.
    EXPECT_EQ(spy.at(0).at(0).value<BenchKey>(), BenchKey{0x5678});
}

} // namespace
