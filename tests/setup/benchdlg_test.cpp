// The bench mode dialog: what it hands back, and why it refuses a value.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <filesystem>

#include "profile/connectionprofile.h"
#include "setup/benchdlg.h"
#include "support/pty.h"

namespace {

namespace fs = std::filesystem;

// Fills in only the folder, so the other fields keep their defaults; with these, the first test
// expects the dialog to show "NVX-310 III" and "R7.47.0".
BenchSettings In(const std::string& folder) {
    BenchSettings settings;
    settings.folder = folder;
    return settings;
}

TEST(BenchDialog, HandsBackTheChoicesAndTheDevicesPresent) {
    TempDir dir;
    // A link to /dev/null stands for a plugged-in device; the dialog is expected to list it by its
    // full path inside the watched folder.
    fs::create_symlink("/dev/null", dir.File("usb-FTDI_1"));
    BenchDlg dialog(nullptr, In(dir.Path()));
    EXPECT_EQ(dialog.windowTitle(), "Bench mode");
    EXPECT_EQ(dialog.devTypeBox()->currentText(), "NVX-310 III");
    EXPECT_EQ(dialog.FWVEdit()->text(), "R7.47.0");
    ASSERT_EQ(dialog.presentList()->count(), 1);
    EXPECT_EQ(dialog.presentList()->item(0)->text().toStdString(), dir.File("usb-FTDI_1"));
    EXPECT_FALSE(dialog.includePresentBox()->isChecked());

    // A device plugged in while the dialog is open counts too.
    fs::create_symlink("/dev/null", dir.File("usb-FTDI_2"));
    // Each edit is checked after OK: the release's surrounding spaces are expected trimmed to
    // "R7.48.1", and the folder's trailing "/" dropped so that it equals dir.Path().
    dialog.devTypeBox()->setCurrentIndex(0);
    dialog.FWVEdit()->setText("  R7.48.1 ");
    dialog.folderEdit()->setText(QString::fromStdString(dir.Path() + "/"));
    dialog.includePresentBox()->setChecked(true);
    // The expected present list holds both links, so the one made after the dialog opened must be
    // found by the time OK is clicked.
    dialog.OKBtnClick();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    const BenchSettings& s = dialog.Settings();
    EXPECT_EQ(s.deviceType, 0);
    EXPECT_EQ(s.release, "R7.48.1");
    EXPECT_EQ(s.folder, dir.Path());
    EXPECT_TRUE(s.includePresent);
    EXPECT_EQ(s.present,
              (std::vector<std::string>{dir.File("usb-FTDI_1"), dir.File("usb-FTDI_2")}));
    // The question is built from the settings' release, here the trimmed "R7.48.1".
    EXPECT_EQ(BenchDlg::BenchQuestion(s), "Upgrade every device plugged in to R7.48.1?");
}

TEST(BenchDialog, AFolderNotThereYetIsAcceptedAndWaitedFor) {
    TempDir dir;
    // With a missing folder the box for present devices is disabled and the list holds one
    // explanatory item, yet OK still accepts with no devices and includePresent false.
    BenchDlg dialog(nullptr, In(dir.File("serial/by-id")));
    EXPECT_FALSE(dialog.includePresentBox()->isEnabled());
    ASSERT_EQ(dialog.presentList()->count(), 1);
    EXPECT_EQ(dialog.presentList()->item(0)->text(),
              "(the folder does not exist yet: it is watched for)");
    dialog.OKBtnClick();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.Settings().present.empty());
    EXPECT_FALSE(dialog.Settings().includePresent);
}

TEST(BenchDialog, StartsFromTheConnectionSettings) {
    ConnectionProfile profile;
    // Keys come as KEY=VALUE lines ended by CRLF; DEVICETYPE and FWV are carried over, and the
    // folder, absent from the profile, defaults to /dev/serial/by-path.
    profile.SetText("DEVICETYPE=0\r\nFWV=R7.46.2\r\n");
    BenchSettings s = BenchDlg::DefaultsFrom(profile);
    EXPECT_EQ(s.deviceType, 0);
    EXPECT_EQ(s.release, "R7.46.2");
    EXPECT_EQ(s.folder, "/dev/serial/by-path");
    // A FWV that would be refused as a release ("../x") gives way to the default "R7.47.0".
    profile.SetText("FWV=../x\r\n");
    EXPECT_EQ(BenchDlg::DefaultsFrom(profile).release, "R7.47.0");
}

// `text` with "TMP" standing for the temporary folder.
std::string WithFolder(std::string text, const std::string& folder) {
    // Only the first "TMP" is replaced; each expected string holds at most one.
    if (const auto at = text.find("TMP"); at != std::string::npos)
        text.replace(at, 3, folder);
    return text;
}

// One dialog input and the refusal text expected for it.
struct Refusal {
    const char* release;
    const char* folder; // "" for the temporary folder
    const char* reason; // "" when accepted
};

class BenchDialogRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(BenchDialogRefusal, SaysWhy) {
    TempDir dir;
    dir.WriteFile("plain-file", "x");
    const Refusal& c = GetParam();
    BenchDlg dialog(nullptr, In(dir.Path()));
    dialog.FWVEdit()->setText(QString::fromUtf8(c.release));
    // An empty folder leaves the dialog's own, the existing temporary folder, so only the release
    // decides the outcome.
    if (*c.folder)
        dialog.folderEdit()->setText(QString::fromStdString(WithFolder(c.folder, dir.Path())));
    dialog.OKBtnClick();
    const std::string reason = c.reason;
    const std::string expected = WithFolder(reason, dir.Path());
    EXPECT_EQ(dialog.refusalLab()->text().toStdString(), expected);
    EXPECT_EQ(dialog.refusalLab()->isVisibleTo(&dialog), !reason.empty());
    EXPECT_EQ(dialog.result(), reason.empty() ? QDialog::Accepted : QDialog::Rejected);
    // The invalid mark is expected on the release edit when the reason mentions "release", and on
    // the folder edit for any other refusal, e.g. "Enter the folder to watch for devices.".
    const bool releaseRefused = reason.find("release") != std::string::npos;
    EXPECT_EQ(dialog.FWVEdit()->property("markedInvalid").toBool(), releaseRefused);
    EXPECT_EQ(dialog.folderEdit()->property("markedInvalid").toBool(),
              !reason.empty() && !releaseRefused);
}

// "   " is refused like "R", so the release is trimmed before its length is checked; DEL (0x7F)
// counts as a control character.
INSTANTIATE_TEST_SUITE_P(
    Bench, BenchDialogRefusal,
    ::testing::Values(
        Refusal{"R7.47.0", "", ""},
        Refusal{"R", "",
                "Enter the release to upgrade to, at least 2 characters (for example R7.47.0)."},
        Refusal{"   ", "",
                "Enter the release to upgrade to, at least 2 characters (for example R7.47.0)."},
        Refusal{"../R7", "",
                "The release is a name, not a path: it may not contain \"/\" or \"\\\"."},
        Refusal{"R7..1", "", "The release is a name, not a path: it may not contain \"..\"."},
        Refusal{"R7\\1", "",
                "The release is a name, not a path: it may not contain \"/\" or \"\\\"."},
        Refusal{"R7\x7f"
                "1",
                "", "The release may not contain control characters."},
        Refusal{"R7.47.0", "serial/by-id",
                "The folder to watch must be an absolute path (starting with \"/\")."},
        Refusal{"R7.47.0", " ", "Enter the folder to watch for devices."},
        Refusal{"R7.47.0", "TMP/plain-file", "\"TMP/plain-file\" is not a folder."}));

} // namespace
