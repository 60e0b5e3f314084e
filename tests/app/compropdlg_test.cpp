/*
 * Drives the connection dialog TCOMPropDlg against a ConnectionProfile and a list of ports,
 * checking what it preselects, what it refuses and what its OK writes back. Each test fills the
 * profile before building the dialog, since the dialog shows the profile's values once built, then
 * edits the controls and calls OKBtnClick. That call either marks one control invalid, shows a
 * reason and leaves the profile as it was, or accepts and writes the entries. The later tests
 * follow a typed port through to the device a session would open, resolving the stored COM number
 * with ComPortMap and TScComPort.
 */
#include "setup/compropdlg.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <filesystem>
#include <QLabel>
#include <gtest/gtest.h>

#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "serial/comport.h"
#include "session/sessionsetup.h"
#include "support/pty.h"

namespace {

// Gives each name the device path "/dev/" plus the name, which the dialog shows as that item's
// tool tip.
std::vector<PortListEntry> ports(std::initializer_list<const char*> names) {
    std::vector<PortListEntry> list;
    for (const char* name : names)
        list.push_back({name, std::string("/dev/") + name});
    return list;
}

// Collects the item texts in display order, so tests compare whole lists, order included.
QStringList items(const QComboBox* box) {
    QStringList result;
    for (int i = 0; i < box->count(); ++i)
        result << box->itemText(i);
    return result;
}

TEST(ConnectionDialog, ShowsDefaultsOnAnEmptyProfile) {
    ConnectionProfile profile;
    // Given COM2, COM10 and com1, the box lists com1, COM10, COM2: sorted by text regardless of
    // case, not by number, with the first item chosen when the profile names no port.
    TCOMPropDlg dialog(nullptr, profile, ports({"COM2", "COM10", "com1"}));
    EXPECT_EQ(dialog.windowTitle(), "Select COM-Port & Device Type");
    EXPECT_EQ(items(dialog.deviceComboBox()), (QStringList{"com1", "COM10", "COM2"}));
    EXPECT_EQ(dialog.deviceComboBox()->currentText(), "com1");
    EXPECT_EQ(dialog.deviceComboBox()->itemData(0, Qt::ToolTipRole).toString(), "/dev/com1");
    EXPECT_TRUE(dialog.deviceComboBox()->isEditable());
    // Every generation of the table, in its order; the default one chosen.
    QStringList generations;
    for (const DeviceGeneration& generation : kDeviceGenerations)
        generations << QString::fromUtf8(generation.name.data(),
                                         static_cast<qsizetype>(generation.name.size()));
    EXPECT_EQ(items(dialog.devTypeBox()), generations);
    // Compared through GenerationIndexOf, so the test follows whichever generation the table marks
    // as default.
    EXPECT_EQ(dialog.devTypeBox()->currentIndex(),
              GenerationIndexOf(DefaultGeneration().settingsValue));
    EXPECT_EQ(dialog.FWVEdit()->text(), "R7.47.0");
    EXPECT_TRUE(dialog.OKBtn()->isDefault());
}

TEST(ConnectionDialog, PresetsFromTheProfile) {
    struct Case {
        const char* profile;
        const char* portText;
        int deviceType;
        const char* release;
    };
    // Worked: keys are read regardless of case ("comport=2" gives COM2); COMPORT=5 names no listed
    // port and leaves the field empty; DEVICETYPE=7 is past the table and selects nothing (index
    // -1); DEVICETYPE=x is no number and falls back to index 1; without COMPORT the first sorted
    // port, COM10, is chosen.
    for (Case c : {Case{"COMPORT=10\nDEVICETYPE=0\nFWV=R7.46.0", "COM10", 0, "R7.46.0"},
                   Case{"comport=2", "COM2", 1, "R7.47.0"}, Case{"COMPORT=5", "", 1, "R7.47.0"},
                   Case{"DEVICETYPE=7", "COM10", -1, "R7.47.0"},
                   Case{"DEVICETYPE=x", "COM10", 1, "R7.47.0"}}) {
        ConnectionProfile profile;
        profile.SetText(c.profile);
        TCOMPropDlg dialog(nullptr, profile, ports({"COM2", "COM10"}));
        EXPECT_EQ(dialog.deviceComboBox()->currentText(), c.portText) << c.profile;
        EXPECT_EQ(dialog.devTypeBox()->currentIndex(), c.deviceType) << c.profile;
        EXPECT_EQ(dialog.FWVEdit()->text(), c.release) << c.profile;
    }
}

TEST(ConnectionDialog, OkWritesTheNineEntriesInOrder) {
    ConnectionProfile profile;
    // With no ports listed, the edit text is the only source of the port; an empty profile then
    // gets all nine entries in this order, COMPORT holding only the number, with the default
    // release, serial settings and device type.
    TCOMPropDlg dialog(nullptr, profile, ports({}));
    dialog.deviceComboBox()->setEditText("COM3");
    dialog.OKBtnClick();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(profile.Entries(),
              (std::vector<std::string>{"TYPE=COM", "COMPORT=3", "FWV=R7.47.0", "BAUDRATE=19200",
                                        "DATABITS=8", "STOPBITS=1", "PARITY=0", "FLOWCONTROL=2",
                                        "DEVICETYPE=1"}));
}

TEST(ConnectionDialog, PortNumberComesFromCharactersFourToSevenOrIsZero) {
    struct Case {
        const char* text;
        int number;
    };
    // A piece that is no number gives 0, which no port has: never a port nobody named.
    for (Case c : {Case{"COM12", 12}, Case{"COM3", 3}, Case{"12", 0}, Case{"COM3 x", 0},
                   Case{"XYZ7", 7}, Case{"COM12345", 1234}, Case{"COM0", 0}, Case{"COM", 0}})
        EXPECT_EQ(TCOMPropDlg::PortNumberOf(c.text), c.number) << c.text;
}

TEST(ConnectionDialog, APortOutsideCom1ToCom999IsMarkedRed) {
    struct Case {
        const char* Text;
        bool Accepted;
    };
    // COM12345 would be stored as 1234 and open another device.
    for (Case c : {Case{"COM12345", false}, Case{"COM1234", false}, Case{"COM1000", false},
                   Case{"COM0", false}, Case{"COM-1", false}, Case{"COM999", true}, Case{"COM1", true}}) {
        ConnectionProfile profile;
        TCOMPropDlg dialog(nullptr, profile, ports({}));
        dialog.deviceComboBox()->setEditText(c.Text);
        dialog.FWVEdit()->setText("../x"); // the port is checked first
        dialog.OKBtnClick();
        EXPECT_EQ(TCOMPropDlg::IsMarkedInvalid(dialog.deviceComboBox()), !c.Accepted) << c.Text;
        EXPECT_EQ(TCOMPropDlg::IsMarkedInvalid(dialog.FWVEdit()), c.Accepted) << c.Text;
        EXPECT_NE(dialog.result(), QDialog::Accepted) << c.Text;
        EXPECT_TRUE(profile.Entries().empty()) << c.Text;
    }
}

TEST(ConnectionDialog, AReleaseThatIsNoNameIsMarkedRed) {
    // Each text holds a path separator, a double dot, or a control character (DEL or tab).
    for (const char* release : {"../x", "a/b", "a\\b", "R7..0", "R7\x7F", "R\t7"}) {
        ConnectionProfile profile;
        TCOMPropDlg dialog(nullptr, profile, ports({"COM1"}));
        dialog.FWVEdit()->setText(release);
        dialog.OKBtnClick();
        EXPECT_TRUE(TCOMPropDlg::IsMarkedInvalid(dialog.FWVEdit())) << release;
        // Said in words below the field, and the field's own text stays readable.
        EXPECT_TRUE(dialog.Reason()->isVisibleTo(&dialog)) << release;
        EXPECT_TRUE(dialog.Reason()->text().startsWith("The firmware version")) << release;
        // The invalid mark leaves the field's text white, pinned here so the typed text stays
        // readable.
        EXPECT_EQ(dialog.FWVEdit()->palette().color(QPalette::Text), QColor(Qt::white));
        EXPECT_FALSE(TCOMPropDlg::IsMarkedInvalid(dialog.deviceComboBox())) << release;
        EXPECT_NE(dialog.result(), QDialog::Accepted) << release;
        EXPECT_TRUE(profile.Entries().empty()) << release;
    }
    // A stored one is refused the same way: the dialog never hands it on.
    ConnectionProfile stored;
    // A release preset from the profile, not typed, meets the same check when OK is pressed
    // without any edit.
    stored.SetText("FWV=../x");
    TCOMPropDlg dialog(nullptr, stored, ports({"COM1"}));
    dialog.OKBtnClick();
    EXPECT_TRUE(TCOMPropDlg::IsMarkedInvalid(dialog.FWVEdit()));
    EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST(ConnectionDialog, TheReleaseKeepsItsBytes) {
    struct Case {
        const char* Name;
        std::string Stored;
        QString Typed; // empty: left as shown
        std::string Saved;
    };
    const Case cases[] = {
        {"NotUtf8Untouched", "R\xE9", {}, "R\xE9"},
        {"Utf8Untouched", "R\xC3\xA9", {}, "R\xC3\xA9"},
        {"NotUtf8ShownByteForByte", "R\xE9", QString::fromLatin1("R\xE9" "2"), "R\xE9" "2"},
        {"Utf8Edited", "R\xC3\xA9", QString::fromUtf8("R\xC3\xA9" "2"), "R\xC3\xA9" "2"},
        {"NoReleaseStoredTypedUtf8", "", QString::fromUtf8("R\xC3\xA9"), "R\xC3\xA9"},
    };
    for (const Case& c : cases) {
        ConnectionProfile profile;
        // An empty Stored leaves the profile with no FWV line at all, so the typed release is the
        // only one.
        if (!c.Stored.empty())
            profile.SetText("FWV=" + c.Stored + "\r\n");
        TCOMPropDlg dialog(nullptr, profile, ports({"COM1"}));
        if (!c.Typed.isEmpty())
            dialog.FWVEdit()->setText(c.Typed);
        dialog.OKBtnClick();
        ASSERT_EQ(dialog.result(), QDialog::Accepted) << c.Name;
        EXPECT_EQ(profile.ReadText("FWV"), c.Saved) << c.Name;
    }
}

TEST(ConnectionDialog, KeepsOtherLinesAndReplacesInPlace) {
    ConnectionProfile profile;
    // Only the first COMPORT line, matched regardless of case, is rewritten in place with its key
    // upper-cased; the line without "=" and the second COMPORT stay as they were, and the entries
    // the profile lacks are appended after them, TYPE=COM first.
    profile.SetText("KEEP=1\r\ncomport=5\r\nnoequals\r\nCOMPORT=9\r\n");
    TCOMPropDlg dialog(nullptr, profile, ports({"COM5"}));
    dialog.OKBtnClick();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    const auto& e = profile.Entries();
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(e[0], "KEEP=1");
    EXPECT_EQ(e[1], "COMPORT=5");
    EXPECT_EQ(e[2], "noequals");
    EXPECT_EQ(e[3], "COMPORT=9");
    EXPECT_EQ(e[4], "TYPE=COM");
}

TEST(ConnectionDialog, ReleaseIsTrimmedAndAllBlanksRemoveTheEntry) {
    ConnectionProfile profile;
    profile.SetText("FWV=R1");
    TCOMPropDlg dialog(nullptr, profile, ports({"COM1"}));
    // Leading and trailing blanks, tabs included, are cut before saving.
    dialog.FWVEdit()->setText(" \tR7.48.1  ");
    dialog.OKBtnClick();
    EXPECT_EQ(profile.ReadText("FWV"), "R7.48.1");

    ConnectionProfile blanks;
    blanks.SetText("FWV=R1");
    TCOMPropDlg second(nullptr, blanks, ports({"COM1"}));
    second.FWVEdit()->setText("   ");
    second.OKBtnClick();
    EXPECT_EQ(second.result(), QDialog::Accepted);
    // rfind from position 0 tests for a prefix, so no entry may start with FWV, not even an empty
    // "FWV=".
    for (const auto& entry : blanks.Entries())
        EXPECT_NE(entry.rfind("FWV", 0), 0u) << entry;
}

TEST(ConnectionDialog, InvalidInputIsMarkedRedOneControlAtATime) {
    ConnectionProfile profile;
    TCOMPropDlg dialog(nullptr, profile, ports({}));
    // "C" is a bad port and "R" a bad release; the first OK marks only the port, the second, once
    // the port is valid, marks the release, and the profile is written only when both pass, "R7"
    // being accepted.
    dialog.deviceComboBox()->setEditText("C");
    dialog.FWVEdit()->setText("R");
    dialog.OKBtnClick();
    EXPECT_TRUE(TCOMPropDlg::IsMarkedInvalid(dialog.deviceComboBox()));
    EXPECT_FALSE(TCOMPropDlg::IsMarkedInvalid(dialog.FWVEdit()));
    EXPECT_NE(dialog.result(), QDialog::Accepted);

    dialog.deviceComboBox()->setEditText("COM4");
    dialog.OKBtnClick();
    EXPECT_FALSE(TCOMPropDlg::IsMarkedInvalid(dialog.deviceComboBox()));
    EXPECT_TRUE(TCOMPropDlg::IsMarkedInvalid(dialog.FWVEdit()));
    EXPECT_TRUE(profile.Entries().empty());

    dialog.FWVEdit()->setText("R7");
    dialog.OKBtnClick();
    EXPECT_FALSE(TCOMPropDlg::IsMarkedInvalid(dialog.FWVEdit()));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(profile.ReadText("COMPORT"), "4");
}

// Discovery's advice line (brltty took the adapter) is shown, disabled, after the ports, and
// can be neither preselected nor accepted as a port, however it got into the edit field.
TEST(ConnectionDialog, AnAdviceEntryIsShownButNeverTakenForAPort) {
    // The third member flags the entry as advice; the dialog disables it and uses the second
    // member as its tool tip.
    const PortListEntry advice{"USB adapter taken by brltty: remove brltty", "why and how", true};
    for (const char* preset : {"", "COMPORT=1"}) {
        ConnectionProfile profile;
        profile.SetText(preset);
        TCOMPropDlg dialog(nullptr, profile, {advice});
        QComboBox* box = dialog.deviceComboBox();
        ASSERT_EQ(items(box), QStringList{QString::fromStdString(advice.Name)});
        const auto* model = qobject_cast<const QStandardItemModel*>(box->model());
        ASSERT_NE(model, nullptr);
        EXPECT_FALSE(model->item(0)->isEnabled());
        EXPECT_EQ(box->itemData(0, Qt::ToolTipRole).toString(), "why and how");
        // Even when the profile names COM1 and the advice is the only item, nothing is
        // preselected, so the field starts empty.
        EXPECT_EQ(box->currentText(), "") << preset;

        box->setCurrentIndex(0);
        dialog.OKBtnClick();
        EXPECT_TRUE(TCOMPropDlg::IsMarkedInvalid(box));
        // Typed text that matches the advice apart from case is refused too.
        box->setEditText(QString::fromStdString(advice.Name).toUpper());
        dialog.OKBtnClick();
        EXPECT_TRUE(TCOMPropDlg::IsMarkedInvalid(box));
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        // On refusal the stored COMPORT stays as it was: "1" when preset, absent otherwise.
        EXPECT_EQ(profile.ReadText("COMPORT"), preset[0] ? "1" : "");
    }

    ConnectionProfile profile;
    std::vector<PortListEntry> list = ports({"COM7", "COM3"});
    // The advice is given first, yet the dialog sorts the real ports and puts the advice after
    // them, choosing COM3.
    list.insert(list.begin(), advice);
    TCOMPropDlg dialog(nullptr, profile, list);
    EXPECT_EQ(items(dialog.deviceComboBox()),
              (QStringList{"COM3", "COM7", QString::fromStdString(advice.Name)}));
    EXPECT_EQ(dialog.deviceComboBox()->currentText(), "COM3");
}

TEST(ConnectionDialog, EnterAcceptsAndEscapeCancels) {
    ConnectionProfile profile;
    TCOMPropDlg accepting(nullptr, profile, ports({"COM1"}));
    accepting.show();
    QTest::keyClick(accepting.deviceComboBox()->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(accepting.result(), QDialog::Accepted);

    ConnectionProfile untouched;
    TCOMPropDlg cancelling(nullptr, untouched, ports({"COM1"}));
    cancelling.show();
    // A new dialog's result already equals Rejected (0), so it is set to -1 first; only the Escape
    // key can then make it Rejected.
    cancelling.setResult(-1);
    QTest::keyClick(cancelling.deviceComboBox()->lineEdit(), Qt::Key_Escape);
    EXPECT_EQ(cancelling.result(), QDialog::Rejected);
    EXPECT_TRUE(untouched.Entries().empty());
}

TEST(ConnectionDialog, FocusStartsOnOkAndTabTabLeadsToThePort) {
    ConnectionProfile profile;
    TCOMPropDlg dialog(nullptr, profile, ports({"COM1", "COM3"}));
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    EXPECT_EQ(QApplication::focusWidget(), dialog.OKBtn());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Two Tabs lead from OK through Cancel to the port field; Ctrl+A selects the shown "COM1" so
    // the typed text replaces it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "COM3");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(profile.ReadText("COMPORT"), "3");
    // The release left untouched is saved as the default one.
    EXPECT_EQ(profile.ReadText("FWV"), "R7.47.0");
}

TEST(ConnectionDialog, EnterAndEscapeWorkFromTheInitialFocus) {
    ConnectionProfile profile;
    TCOMPropDlg accepting(nullptr, profile, ports({"COM1"}));
    accepting.show();
    QApplication::setActiveWindow(&accepting);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&accepting));
    // Return on the initially focused OK accepts with the preselected COM1.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(accepting.result(), QDialog::Accepted);
    EXPECT_EQ(profile.ReadText("COMPORT"), "1");

    ConnectionProfile untouched;
    TCOMPropDlg cancelling(nullptr, untouched, ports({"COM1"}));
    cancelling.show();
    QApplication::setActiveWindow(&cancelling);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&cancelling));
    cancelling.setResult(-1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(cancelling.result(), QDialog::Rejected);
    EXPECT_TRUE(untouched.Entries().empty());
}

TEST(ConnectionDialog, TabOrderStartsAtOk) {
    ConnectionProfile profile;
    TCOMPropDlg dialog(nullptr, profile, ports({}));
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    dialog.OKBtn()->setFocus();
    QWidget* expected[] = {dialog.CancelBtn(), dialog.deviceComboBox(),  dialog.devTypeBox(),
                           dialog.FWVBox(),    dialog.firmwareDirEdit(), dialog.browseBtn(),
                           dialog.OKBtn()};
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        // Focus may land on a child of the expected control, such as an editable combo box's line
        // edit, so its parent is accepted too.
        EXPECT_TRUE(focus == next || focus->parentWidget() == next)
            << next->objectName().toStdString();
    }
}

// The release box offers the releases whose image lies in the firmware folder, newest
// first, and still takes any release typed; the folder itself is kept as FIRMWAREDIR.
TEST(ConnectionDialog, ReleasePickerFollowsTheFirmwareFolder) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("default"));
    std::filesystem::create_directory(dir.File("other"));
    // Only files whose name starts with a release are listed, so "dwl.dwl" adds nothing; the
    // default folder's R7.46.0 and R7.47.0 are listed newest first.
    for (const char* name : {"default/R7.46.0_Q2687RD.dwl", "default/R7.47.0_Q2687RD.dwl",
                             "default/dwl.dwl", "other/R8.1.0_Q2687RD.dwl"})
        dir.WriteFile(name, "image");
    ConnectionProfile profile;
    profile.SetText("FWV=R7.46.0");
    TCOMPropDlg dialog(nullptr, profile, ports({"COM3"}));
    // The default folder appears only as the placeholder; the folder field itself stays empty
    // until a folder is typed.
    dialog.SetDefaultFirmwareFolder(dir.File("default"), dir.File("settings.ini"));
    EXPECT_EQ(items(dialog.FWVBox()), (QStringList{"R7.47.0", "R7.46.0"}));
    EXPECT_EQ(dialog.FWVEdit()->text(), "R7.46.0"); // the stored release stays chosen
    EXPECT_TRUE(dialog.FWVBox()->isEditable());
    EXPECT_EQ(dialog.firmwareDirEdit()->text(), "");
    EXPECT_EQ(dialog.firmwareDirEdit()->placeholderText().toStdString(), dir.File("default"));

    dialog.firmwareDirEdit()->setText(QString::fromStdString(dir.File("other")));
    // ListReleases rescans the folder now typed and replaces the whole list with that folder's
    // releases.
    dialog.ListReleases();
    EXPECT_EQ(items(dialog.FWVBox()), QStringList{"R8.1.0"});
    dialog.FWVBox()->setCurrentIndex(0);
    dialog.OKBtnClick();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(profile.ReadText("FWV"), "R8.1.0");
    EXPECT_EQ(profile.ReadText("FIRMWAREDIR"), dir.File("other"));

    // Read back, the folder is shown and lists its releases; a typed release not in the
    // list is taken as it is, and an emptied folder field removes the entry.
    TCOMPropDlg again(nullptr, profile, ports({"COM3"}));
    again.SetDefaultFirmwareFolder(dir.File("default"), dir.File("settings.ini"));
    EXPECT_EQ(again.firmwareDirEdit()->text().toStdString(), dir.File("other"));
    EXPECT_EQ(items(again.FWVBox()), QStringList{"R8.1.0"});
    again.FWVEdit()->setText("R9.0.0");
    again.firmwareDirEdit()->clear();
    again.OKBtnClick();
    ASSERT_EQ(again.result(), QDialog::Accepted);
    EXPECT_EQ(profile.ReadText("FWV"), "R9.0.0");
    EXPECT_EQ(profile.ReadText("FIRMWAREDIR"), "");
}

TEST(ConnectionDialog, ATypedRelativeFirmwareFolderIsMarkedRed) {
    ConnectionProfile profile;
    TCOMPropDlg dialog(nullptr, profile, ports({"COM3"}));
    // "firmware" has no leading slash, so it is relative and refused, and nothing is stored.
    dialog.firmwareDirEdit()->setText("firmware");
    dialog.OKBtnClick();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(TCOMPropDlg::IsMarkedInvalid(dialog.firmwareDirEdit()));
    EXPECT_EQ(profile.ReadText("FIRMWAREDIR"), "");
}

} // namespace

namespace {

// A remote port's URL typed into the port field is stored as a COM number that a settings
// line maps to it: the line that already names it, else a new one for the lowest free
// number outside the fixed rule.
TEST(ConnectionDialog, ARemotePortUrlIsStoredUnderAMappedNumber) {
    struct Case {
        const char* Settings;
        const char* Typed;
        bool Accepted;
        const char* ComPort;
        const char* Line; // the settings line that maps it, "" for none
    };
    // Worked: with no settings the URL gets COM97, the lowest number the fixed rule leaves free;
    // with COM97 taken by another device it gets COM98; a line already naming the URL is reused,
    // here COM20, after the typed text is trimmed; a URL without a port is refused and writes no
    // COMPORT.
    for (Case c : {Case{"", "rfc2217://bench3:7001", true, "97", "COM97=rfc2217://bench3:7001"},
                   Case{"COM97=/dev/ttyS4\nCOM20=socket://[::1]:4001", " socket://[::1]:4001 ",
                        true, "20", "COM20=socket://[::1]:4001"},
                   Case{"COM97=/dev/ttyS4", "rfc2217://bench3:7001", true, "98",
                        "COM98=rfc2217://bench3:7001"},
                   Case{"", "rfc2217://bench3", false, "", ""}}) {
        ConnectionProfile profile;
        profile.SetText(c.Settings);
        TCOMPropDlg dialog(nullptr, profile, ports({}));
        dialog.deviceComboBox()->setEditText(c.Typed);
        dialog.OKBtnClick();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.Accepted) << c.Typed;
        EXPECT_EQ(profile.ReadText("COMPORT"), c.ComPort) << c.Typed;
        // An empty Line means no mapping line is checked.
        if (*c.Line) {
            const std::string line = c.Line;
            const auto eq = line.find('=');
            EXPECT_EQ(profile.ReadText(line.substr(0, eq)), line.substr(eq + 1)) << c.Typed;
        }
    }
}

// The device a session on this profile opens: the settings lines first, then the fixed rule,
// as the session's port resolves it. Nothing is opened here.
std::string DeviceOpenedFor(const ConnectionProfile& profile) {
    TScComPort port;
    ConfigureSessionPort(port, profile);
    // The resolver owns a ComPortMap built from the profile, captured by value, and DevicePath
    // reports the path for the stored COM number through it.
    port.SetDeviceResolver([map = ComPortMap(profile)](int n) { return map.DeviceOf(n); });
    return port.DevicePath();
}

// Whatever is typed into the port field names one port, the one typed, or none: a device
// path or name is stored under a COM number that leads to exactly that device, and any
// other text is refused with a line saying what the field takes. No text falls back to COM1.
TEST(ConnectionDialog, ATypedPortOpensWhatWasTypedOrNothing) {
    struct Case {
        const char* Settings;
        const char* Typed;
        const char* ComPort; // "" when refused
        const char* Line;    // the settings line that maps it, "" when none is needed
        const char* Opened;  // the device the session opens
    };
    const char* const byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0";
    const std::string byIdLine = std::string("COM97=") + byId;
    const std::string byIdNextLine = std::string("COM98=") + byId;
    // Worked from the cases: COM12 opens /dev/ttyS11 and /dev/ttyS0 is COM1 by the fixed rule;
    // /dev/ttyUSB0 is COM33 and ttyACM2 is COM67. A path takes the line that already names it
    // (COM40), else the rule's number if no line remaps it; with COM33 mapped to /dev/pts/7 that
    // number would open another device, so a line COM97 is added. Devices the rule does not give,
    // like /dev/pts/7, ttyAMA0 and rfcomm0, get a line.
    for (Case c : {
             // COM names by the usual rule.
             Case{"", "COM12", "12", "", "/dev/ttyS11"},
             Case{"", "com3", "3", "", "/dev/ttyS2"},
             Case{"COM5=/dev/ttyAMA0", " COM5 ", "5", "", "/dev/ttyAMA0"},
             // A device path: its line, else the fixed rule's number, else a new line.
             Case{"COM1=/dev/pts/7", "/dev/ttyUSB0", "33", "", "/dev/ttyUSB0"},
             Case{"COM40=/dev/ttyUSB0", "/dev/ttyUSB0", "40", "", "/dev/ttyUSB0"},
             Case{"COM33=/dev/pts/7", "/dev/ttyUSB0", "97", "COM97=/dev/ttyUSB0", "/dev/ttyUSB0"},
             Case{"", "/dev/ttyS0", "1", "", "/dev/ttyS0"},
             Case{"", "/dev/pts/7", "97", "COM97=/dev/pts/7", "/dev/pts/7"},
             // A by-id link stays the link, so it follows its adapter.
             Case{"COM1=/dev/pts/7", byId, "97", byIdLine.c_str(), byId},
             Case{"COM97=rfc2217://bench3:7001", byId, "98", byIdNextLine.c_str(), byId},
             // A device's name under /dev.
             Case{"COM1=/dev/pts/7", "ttyUSB0", "33", "", "/dev/ttyUSB0"},
             Case{"", "ttyACM2", "67", "", "/dev/ttyACM2"},
             Case{"", "ttyAMA0", "97", "COM97=/dev/ttyAMA0", "/dev/ttyAMA0"},
             Case{"", "rfcomm0", "97", "COM97=/dev/rfcomm0", "/dev/rfcomm0"},
             // A network port.
             Case{"", "rfc2217://bench3:7001", "97", "COM97=rfc2217://bench3:7001",
                  "rfc2217://bench3:7001"},
             // Neither a COM name, a device nor a URL.
             Case{"COM1=/dev/pts/7", "USB0", "", "", ""},
             Case{"COM1=/dev/pts/7", "COM3 x", "", "", ""},
             Case{"COM1=/dev/pts/7", "12", "", "", ""},
             Case{"COM1=/dev/pts/7", "XYZ7", "", "", ""},
             Case{"COM1=/dev/pts/7", "COM", "", "", ""},
             Case{"COM1=/dev/pts/7", "null", "", "", ""},
             Case{"COM1=/dev/pts/7", "tty", "", "", ""},
             Case{"COM1=/dev/pts/7", "dev/ttyUSB0", "", "", ""},
             Case{"COM1=/dev/pts/7", "ttyUSB0/x", "", "", ""},
             Case{"COM1=/dev/pts/7", "rfc2217://bench3", "", "", ""},
         }) {
        ConnectionProfile profile;
        profile.SetText(c.Settings);
        const std::vector<std::string> before = profile.Entries();
        TCOMPropDlg dialog(nullptr, profile, ports({"COM1", "COM2"}));
        dialog.deviceComboBox()->setEditText(QString::fromUtf8(c.Typed));
        dialog.OKBtnClick();
        // A case counts as refused exactly when it expects no COM number.
        const bool accepted = *c.ComPort != '\0';
        EXPECT_EQ(dialog.result() == QDialog::Accepted, accepted) << c.Typed;
        EXPECT_EQ(TCOMPropDlg::IsMarkedInvalid(dialog.deviceComboBox()), !accepted) << c.Typed;
        if (!accepted) {
            // Nothing written, so nothing is opened; the line below says what the field takes.
            EXPECT_EQ(profile.Entries(), before) << c.Typed;
            EXPECT_TRUE(dialog.Reason()->isVisibleTo(&dialog)) << c.Typed;
            EXPECT_TRUE(dialog.Reason()->text().contains("rfc2217://HOST:PORT")) << c.Typed;
            continue;
        }
        EXPECT_FALSE(dialog.Reason()->isVisibleTo(&dialog)) << c.Typed;
        EXPECT_EQ(profile.ReadText("COMPORT"), c.ComPort) << c.Typed;
        // Exactly one line more when a line is needed, none otherwise; the old lines stay.
        const std::size_t added = profile.Entries().size() - before.size();
        if (*c.Line) {
            const std::string line = c.Line;
            const auto eq = line.find('=');
            EXPECT_EQ(profile.ReadText(line.substr(0, eq)), line.substr(eq + 1)) << c.Typed;
            EXPECT_EQ(added, 10u) << c.Typed;
        } else {
            EXPECT_EQ(added, 9u) << c.Typed;
        }
        // The check ends at the device opened, so a line written under one number but resolved
        // under another fails here.
        EXPECT_EQ(DeviceOpenedFor(profile), c.Opened) << c.Typed;
    }
}

// Why a port is refused is told in words, one reason per kind of text.
TEST(ConnectionDialog, ARefusedPortSaysWhy) {
    struct Case {
        const char* Typed;
        const char* Says;
    };
    // Each kind of bad text gets its own sentence: free text lists the forms the field takes, an
    // out-of-range COM number states the range, and a URL without a port shows the URL form.
    for (Case c :
         {Case{"USB0", "The port is a COM name (COM3), a device (/dev/ttyUSB0"},
          Case{"COM1000", "COM1 to COM999"}, Case{"socket://bench3", "socket://HOST:PORT"}}) {
        ConnectionProfile profile;
        TCOMPropDlg dialog(nullptr, profile, ports({}));
        dialog.deviceComboBox()->setEditText(c.Typed);
        dialog.OKBtnClick();
        EXPECT_TRUE(dialog.Reason()->text().contains(c.Says)) << c.Typed;
        // A port that then passes hides the reason again.
        dialog.deviceComboBox()->setEditText("COM3");
        dialog.OKBtnClick();
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.Typed;
        EXPECT_FALSE(dialog.Reason()->isVisibleTo(&dialog)) << c.Typed;
    }
}

} // namespace
