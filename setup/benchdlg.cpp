/*
 * Builds the bench-mode dialog, fills its fields from the settings it is given, and keeps a copy
 * of them that OK overwrites. RefreshPresent refills the list of connected devices from the folder
 * field. It runs when the dialog opens, when editing of the folder field ends, after Browse picks
 * a folder, and once more on OK, so Settings().present holds what the folder held when OK was
 * accepted. OK checks the release first, then the folder, and stops at the first refusal. Refuse
 * shows that refusal by tinting the field red, filling the label under the form and moving focus
 * there. ReleaseRefusal and FolderRefusal keep no state, and here they are always given text
 * already trimmed by Bytes.
 */
#include "setup/benchdlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <sys/stat.h>

#include "bench/devicewatcher.h"
#include "profile/connectionprofile.h"
#include "profile/release.h"
#include "setup/compropdlg.h"

namespace {

// Qt reads the std::string as UTF-8.
QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// Converts to UTF-8, then strips leading and trailing bytes up to space (blanks and control
// characters), so " R7.47.0\n" becomes "R7.47.0". Every value the dialog checks or stores passes
// through here.
std::string Bytes(const QString& text) {
    return TCOMPropDlg::TrimControls(text.toStdString());
}

} // namespace

BenchDlg::BenchDlg(QWidget* owner, const BenchSettings& initial)
    : QDialog(owner), m_settings(initial) {
    setObjectName("BenchDlg");
    setWindowTitle("Bench mode");

    m_devTypeBox = new QComboBox(this);
    m_devTypeBox->setObjectName("devTypeBox");
    m_devTypeBox->addItems(TCOMPropDlg::GenerationNames());
    // A value no generation has selects the default one: the box always has an item selected.
    const DeviceGeneration generation =
        GenerationOfSettingsValue(initial.deviceType).value_or(DefaultGeneration());
    m_devTypeBox->setCurrentIndex(GenerationIndexOf(generation.settingsValue));

    m_FWVEdit = new QLineEdit(Text(initial.release), this);
    m_FWVEdit->setObjectName("FWVEdit");

    m_folderEdit = new QLineEdit(Text(initial.folder), this);
    m_folderEdit->setObjectName("folderEdit");
    m_browseBtn = new QPushButton("Browse...", this);
    m_browseBtn->setObjectName("browseBtn");
    // With auto-default off, a focused Browse never becomes the default button, so Enter keeps
    // pressing OK.
    m_browseBtn->setAutoDefault(false);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(m_folderEdit, 1);
    folderRow->addWidget(m_browseBtn);

    auto* form = new QFormLayout;
    form->addRow("Device Type", m_devTypeBox);
    form->addRow("FW version", m_FWVEdit);
    auto* folderLabel = new QLabel("Watch folder", this);
    folderLabel->setBuddy(m_folderEdit);
    form->addRow(folderLabel, folderRow);
    m_devTypeBox->setAccessibleName("Device Type");
    m_FWVEdit->setAccessibleName("FW version");
    m_folderEdit->setAccessibleName("Watch folder");
    m_folderEdit->setAccessibleDescription(
        "The folder of links to serial devices; every device that appears in it is upgraded");
    m_browseBtn->setAccessibleName("Browse for the watch folder");

    m_presentList = new QListWidget(this);
    m_presentList->setObjectName("presentList");
    // The list only shows what is there; the checkbox, not a selection, decides what is included.
    m_presentList->setSelectionMode(QAbstractItemView::NoSelection);
    m_presentList->setMinimumHeight(80);
    m_presentList->setAccessibleName("Devices already connected");
    m_includePresentBox = new QCheckBox("&Include devices already connected", this);
    m_includePresentBox->setObjectName("includePresentBox");
    // The tick stays even when RefreshPresent disables the box; OK ignores it while no device is
    // present.
    m_includePresentBox->setChecked(initial.includePresent);

    m_refusalLab = new QLabel(this);
    m_refusalLab->setObjectName("refusalLab");
    m_refusalLab->setWordWrap(true);
    m_refusalLab->setStyleSheet("color: red");
    // Hidden until Refuse shows it; OK hides it again before each new check.
    m_refusalLab->hide();

    auto* buttons = new QDialogButtonBox(this);
    m_OKBtn = buttons->addButton(QDialogButtonBox::Ok);
    m_OKBtn->setObjectName("OKBtn");
    m_OKBtn->setDefault(true);
    m_CancelBtn = buttons->addButton(QDialogButtonBox::Cancel);
    m_CancelBtn->setObjectName("CancelBtn");
    // OK checks the values first; the box's own accepted() would close the dialog at once.
    connect(m_OKBtn, &QPushButton::clicked, this, &BenchDlg::OKBtnClick);
    connect(m_CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_browseBtn, &QPushButton::clicked, this, &BenchDlg::BrowseClick);
    // A typed folder is listed again only when editing ends (Enter or focus leaving), not on every
    // key.
    connect(m_folderEdit, &QLineEdit::editingFinished, this, &BenchDlg::RefreshPresent);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    auto* presentLabel = new QLabel("Devices already connected:", this);
    presentLabel->setBuddy(m_presentList);
    layout->addWidget(presentLabel);
    layout->addWidget(m_presentList);
    layout->addWidget(m_includePresentBox);
    layout->addWidget(m_refusalLab);
    layout->addWidget(buttons);
    resize(480, sizeHint().height());

    // Fills the list for the initial folder before the dialog is shown.
    RefreshPresent();
}

// Folder and includePresent keep BenchSettings' defaults. A stored FWV that is empty or refused is
// dropped, and the default release stays.
BenchSettings BenchDlg::DefaultsFrom(const ConnectionProfile& profile) {
    BenchSettings settings;
    settings.deviceType = GenerationOf(profile).settingsValue;
    const std::string release = TCOMPropDlg::TrimControls(profile.ReadText("FWV"));
    if (!release.empty() && ReleaseRefusal(release).empty())
        settings.release = release;
    return settings;
}

// Text shorter than 2 gets the length message without IsValidRelease being asked. Otherwise a
// reason is picked only when IsValidRelease refuses, by what the text holds: a slash or backslash
// first, then "..", else the control-character message.
std::string BenchDlg::ReleaseRefusal(std::string_view release) {
    if (release.size() < 2)
        return "Enter the release to upgrade to, at least 2 characters (for example R7.47.0).";
    if (IsValidRelease(release))
        return {};
    if (release.find_first_of("/\\") != std::string_view::npos)
        return "The release is a name, not a path: it may not contain \"/\" or \"\\\".";
    if (release.find("..") != std::string_view::npos)
        return "The release is a name, not a path: it may not contain \"..\".";
    return "The release may not contain control characters.";
}

// Only an absolute path passes. A path stat cannot reach (one that does not exist yet) passes too;
// only an existing non-directory such as "/dev/null" is refused.
std::string BenchDlg::FolderRefusal(const std::string& folder) {
    if (folder.empty())
        return "Enter the folder to watch for devices.";
    if (folder[0] != '/')
        return "The folder to watch must be an absolute path (starting with \"/\").";
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return "\"" + folder + "\" is not a folder.";
    return {};
}

QString BenchDlg::BenchQuestion(const BenchSettings& settings) {
    return "Upgrade every device plugged in to " + Text(settings.release) + "?";
}

void BenchDlg::RefreshPresent() {
    m_presentList->clear();
    const std::string folder = Bytes(m_folderEdit->text());
    // A refused folder (empty or relative) lists nothing instead of asking the watcher about it.
    m_settings.present = FolderRefusal(folder).empty() ? DeviceWatcher::ListDevices(folder)
                                                       : std::vector<std::string>{};
    for (const std::string& path : m_settings.present)
        m_presentList->addItem(Text(path));
    struct stat st {};
    // stat of "" fails, which is why an empty field is also given "(none)" below.
    const bool exists = ::stat(folder.c_str(), &st) == 0;
    // With nothing to include, the box is greyed out.
    m_includePresentBox->setEnabled(!m_settings.present.empty());
    if (m_settings.present.empty()) {
        // The placeholder goes into the list widget only, never into m_settings.present. Having no
        // flags, it cannot be selected or activated.
        auto* item = new QListWidgetItem(exists || folder.empty()
                                             ? "(none)"
                                             : "(the folder does not exist yet: it is watched for)",
                                         m_presentList);
        item->setFlags(Qt::NoItemFlags);
    }
}

void BenchDlg::BrowseClick() {
    // Opens at the field's text. Cancelling returns an empty string and leaves the field and list
    // untouched.
    const QString chosen = QFileDialog::getExistingDirectory(this, "Folder to watch for devices",
                                                             m_folderEdit->text());
    if (chosen.isEmpty())
        return;
    m_folderEdit->setText(chosen);
    RefreshPresent();
}

void BenchDlg::OKBtnClick() {
    // Clearing both marks and the label first means only the field refused by this press stays
    // red.
    MarkInvalid(m_FWVEdit, false);
    MarkInvalid(m_folderEdit, false);
    m_refusalLab->hide();

    const std::string release = Bytes(m_FWVEdit->text());
    if (const std::string why = ReleaseRefusal(release); !why.empty()) {
        Refuse(m_FWVEdit, why);
        return;
    }
    std::string folder = Bytes(m_folderEdit->text());
    // Trailing slashes are dropped, but a lone "/" is kept: "/dev/serial/by-id//" becomes
    // "/dev/serial/by-id".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (const std::string why = FolderRefusal(folder); !why.empty()) {
        Refuse(m_folderEdit, why);
        return;
    }
    // The field now shows exactly the folder that is stored.
    m_folderEdit->setText(Text(folder));
    RefreshPresent(); // what is there now, not when the dialog opened
    // The box always has an item selected: it starts with one and offers no empty item.
    m_settings.deviceType =
        kDeviceGenerations[static_cast<std::size_t>(m_devTypeBox->currentIndex())].settingsValue;
    m_settings.release = release;
    m_settings.folder = folder;
    // A tick left from the initial settings counts only when the fresh list has devices.
    m_settings.includePresent = m_includePresentBox->isChecked() && !m_settings.present.empty();
    accept();
}

void BenchDlg::Refuse(QWidget* control, const std::string& reason) {
    MarkInvalid(control, true);
    m_refusalLab->setText(Text(reason));
    m_refusalLab->show();
    // Focus moves to the refused field so it can be corrected at once.
    control->setFocus();
}

// Unmarking restores the application's Base colour for this kind of widget rather than a saved
// one. The "markedInvalid" property is the one TCOMPropDlg::IsMarkedInvalid reads.
void BenchDlg::MarkInvalid(QWidget* control, bool invalid) {
    QPalette palette = control->palette();
    palette.setColor(QPalette::Base, invalid
                                         ? QColor(Qt::red)
                                         : QApplication::palette(control).color(QPalette::Base));
    control->setPalette(palette);
    control->setProperty("markedInvalid", invalid);
}
