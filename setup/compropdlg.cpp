#include "setup/compropdlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <algorithm>

#include "profile/comportmap.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "profile/release.h"
#include "serial/comnames.h"
#include "serial/remotedevice.h"

namespace {

const char* const DefaultRelease = "R7.47.0";

// The COM number a port named by its device (a path under /dev, or the URL of a port served
// over the network) is stored under: the number a settings line already gives that device,
// else the fixed rule's number when no line takes that number over, else the lowest number
// that neither a line nor the fixed rule uses, for which `newLine` is set (the caller adds
// COMn=DEVICE). 0 when every number is taken.
int ComNumberForDevice(const ConnectionProfile& profile, const std::string& device, bool& newLine) {
    newLine = false;
    const ComPortMap map(profile);
    for (const ComNameMapping& m : map.Mappings())
        if (m.Device == device)
            return m.Number;
    const int fixed = DefaultComNumber(device);
    if (fixed != 0 && map.DeviceOf(fixed).empty())
        return fixed;
    for (int number = MinComNumber; number <= MaxComNumber; ++number) {
        if (!map.DeviceOf(number).empty() || !DefaultComDevice(number).empty())
            continue;
        newLine = true;
        return number;
    }
    return 0;
}

// A device's name as typed without its folder ("ttyUSB0", "ttyAMA0", "rfcomm0"): the
// families of serial devices under /dev, never any other file there (a "null" is no port).
bool IsSerialDeviceName(std::string_view name) {
    std::string_view rest;
    for (std::string_view prefix : {"tty", "rfcomm"})
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
            rest = name.substr(prefix.size());
    if (rest.empty())
        return false;
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '_' || c == '-' || c == '.';
    });
}

// The device a port text names: an absolute path as typed, a serial device's name under
// /dev; "" for anything else. A control character would split the settings line the path
// is kept in.
std::string TypedDevice(const std::string& typed) {
    if (std::any_of(typed.begin(), typed.end(),
                    [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7F; }))
        return {};
    if (!typed.empty() && typed.front() == '/')
        return typed;
    if (IsSerialDeviceName(typed))
        return "/dev/" + typed;
    return {};
}

const char* const PortFieldTakes =
    "The port is a COM name (COM3), a device (/dev/ttyUSB0, ttyUSB0, "
    "/dev/serial/by-id/...) or a network port (rfc2217://HOST:PORT).";

// Why a release value is refused, in the technician's words.
QString ReleaseRefusal(qsizetype shownLength, const std::string& release) {
    if (shownLength < 2)
        return "The firmware version needs at least two characters, such as R7.47.0.";
    if (release.find('/') != std::string::npos || release.find('\\') != std::string::npos)
        return "The firmware version names a file beside the program: no '/' or '\\' in it.";
    if (release.find("..") != std::string::npos)
        return "The firmware version names a file beside the program: no '..' in it.";
    return "The firmware version may not hold control characters (tab, line end, ...).";
}

} // namespace

TCOMPropDlg::TCOMPropDlg(QWidget* owner, ConnectionProfile& profile)
    : TCOMPropDlg(owner, profile, [] {
          std::vector<PortListEntry> ports;
          ListSerialPorts(ports);
          return ports;
      }()) {}

TCOMPropDlg::TCOMPropDlg(QWidget* owner, ConnectionProfile& profile,
                         const std::vector<PortListEntry>& ports)
    : QDialog(owner), m_profile(profile) {
    buildForm();
    FormCreate(ports);
}

void TCOMPropDlg::buildForm() {
    setObjectName("COMPropDlg");
    setWindowTitle("Select COM-Port & Device Type");
    QFont font("Arial");
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(319, 148);

    m_label15 = new QLabel("COM-Port", this);
    m_label15->move(8, 16);
    m_label1 = new QLabel("Device Type", this);
    m_label1->move(8, 48);
    m_label2 = new QLabel("FW version", this);
    m_label2->move(8, 84);

    m_deviceComboBox = new QComboBox(this);
    m_deviceComboBox->setObjectName("deviceComboBox");
    m_deviceComboBox->setEditable(true);
    m_deviceComboBox->setInsertPolicy(QComboBox::NoInsert);
    m_deviceComboBox->setGeometry(88, 12, 121, 22);
    // An editable combo box swallows Enter and Escape; the dialog's keys must still work.
    m_deviceComboBox->installEventFilter(this);
    m_deviceComboBox->lineEdit()->installEventFilter(this);

    m_devTypeBox = new QComboBox(this);
    m_devTypeBox->setObjectName("devTypeBox");
    m_devTypeBox->addItems(GenerationNames());
    m_devTypeBox->setGeometry(88, 44, 121, 22);

    m_FWVBox = new QComboBox(this);
    m_FWVBox->setObjectName("FWVBox");
    m_FWVBox->setEditable(true);
    m_FWVBox->setInsertPolicy(QComboBox::NoInsert);
    m_FWVBox->setGeometry(88, 80, 121, 22);
    m_FWVEdit = m_FWVBox->lineEdit();
    m_FWVEdit->setObjectName("FWVEdit");
    m_FWVBox->installEventFilter(this);
    m_FWVEdit->installEventFilter(this);

    m_firmwareLabel = new QLabel("Firmware folder", this);
    m_firmwareLabel->move(8, 116);
    m_firmwareDirEdit = new QLineEdit(this);
    m_firmwareDirEdit->setObjectName("firmwareDirEdit");
    m_firmwareDirEdit->setGeometry(88, 112, 133, 22);
    m_firmwareLabel->setBuddy(m_firmwareDirEdit);
    m_firmwareDirEdit->setAccessibleName("Firmware folder");
    connect(m_firmwareDirEdit, &QLineEdit::editingFinished, this, &TCOMPropDlg::ListReleases);
    m_browseBtn = new QPushButton("Browse...", this);
    m_browseBtn->setObjectName("browseBtn");
    m_browseBtn->setGeometry(228, 111, 81, 25);
    m_browseBtn->setAutoDefault(false);
    connect(m_browseBtn, &QPushButton::clicked, this, &TCOMPropDlg::BrowseBtnClick);

    m_reason = new QLabel(this);
    m_reason->setObjectName("reason");
    m_reason->setGeometry(8, 140, 303, 30);
    m_reason->setWordWrap(true);
    QPalette reasonColours = m_reason->palette();
    reasonColours.setColor(QPalette::WindowText, QColor(0xA0, 0x00, 0x00)); // dark red on the window
    m_reason->setPalette(reasonColours);
    m_reason->hide();

    m_OKBtn = new QPushButton("OK", this);
    m_OKBtn->setObjectName("OKBtn");
    m_OKBtn->setGeometry(228, 12, 81, 25);
    m_OKBtn->setDefault(true);
    m_OKBtn->setAutoDefault(true);
    connect(m_OKBtn, &QPushButton::clicked, this, &TCOMPropDlg::OKBtnClick);

    m_CancelBtn = new QPushButton("Cancel", this);
    m_CancelBtn->setObjectName("CancelBtn");
    m_CancelBtn->setGeometry(228, 43, 81, 25);
    m_CancelBtn->setAutoDefault(false);
    connect(m_CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    // Each field is told by its label (a screen reader says "COM-Port, combo box, COM7", not
    // only the value). Qt on Linux gives a combo box's label through this relation.
    m_label15->setBuddy(m_deviceComboBox);
    m_label1->setBuddy(m_devTypeBox);
    m_label2->setBuddy(m_FWVBox);
    m_deviceComboBox->setAccessibleName("COM-Port");
    m_deviceComboBox->setAccessibleDescription("The serial port the device is connected to");
    m_devTypeBox->setAccessibleName("Device Type");
    m_FWVBox->setAccessibleName("FW version");
    m_FWVBox->setAccessibleDescription("The firmware release to bring the modem to");
    // A screen reader walks into an editable box's text field as a child of its own; a label's
    // buddy is the box, so the field is named here or not at all.
    m_deviceComboBox->lineEdit()->setAccessibleName(m_deviceComboBox->accessibleName());
    m_deviceComboBox->lineEdit()->setAccessibleDescription(
        m_deviceComboBox->accessibleDescription());
    m_FWVEdit->setAccessibleName(m_FWVBox->accessibleName());
    m_FWVEdit->setAccessibleDescription(m_FWVBox->accessibleDescription());
    m_reason->setAccessibleName("Why the input is refused");

    setTabOrder(m_OKBtn, m_CancelBtn);
    setTabOrder(m_CancelBtn, m_deviceComboBox);
    setTabOrder(m_deviceComboBox, m_devTypeBox);
    setTabOrder(m_devTypeBox, m_FWVBox);
    setTabOrder(m_FWVBox, m_firmwareDirEdit);
    setTabOrder(m_firmwareDirEdit, m_browseBtn);

    // Focus starts where the tab order starts, so Tab Tab leads to the port box; Enter
    // still accepts and Escape still cancels from there.
    m_OKBtn->setFocus();
}

void TCOMPropDlg::FormCreate(const std::vector<PortListEntry>& ports) {
    // Sorted as text without regard to case, so COM10 comes before COM2.
    // Advice lines go last, after every port.
    std::vector<PortListEntry> sorted = ports;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.Advice != b.Advice)
            return b.Advice;
        return QString::fromStdString(a.Name).compare(QString::fromStdString(b.Name),
                                                      Qt::CaseInsensitive) < 0;
    });
    m_deviceComboBox->clear();
    for (const auto& port : sorted) {
        m_deviceComboBox->addItem(QString::fromStdString(port.Name));
        if (!port.Details.empty())
            m_deviceComboBox->setItemData(
                m_deviceComboBox->count() - 1,
                QString::fromStdString(port.Details).toHtmlEscaped().replace("\n", "<br>"),
                Qt::ToolTipRole);
        if (port.Advice)
            disableAdviceItem(m_deviceComboBox->count() - 1);
    }

    QString comPort = QString::fromStdString(m_profile.ReadText("COMPORT"));
    if (!comPort.isEmpty()) {
        int index = m_deviceComboBox->findText("COM" + comPort, Qt::MatchFixedString);
        m_deviceComboBox->setCurrentIndex(index);
        if (index < 0)
            m_deviceComboBox->setEditText(QString());
    } else {
        m_deviceComboBox->setCurrentIndex(firstPortIndex());
    }
    if (m_deviceComboBox->currentIndex() < 0 || isAdvice(m_deviceComboBox->currentText()))
        m_deviceComboBox->setEditText(QString());

    // A number no generation has selects nothing: the technician has to pick one.
    m_devTypeBox->setCurrentIndex(
        GenerationIndexOf(m_profile.ReadInt("DEVICETYPE", DefaultGeneration().settingsValue)));

    m_firmwareDirBytes = m_profile.ReadText("FIRMWAREDIR");
    m_firmwareDirEdit->setText(QFile::decodeName(QByteArray::fromStdString(m_firmwareDirBytes)));
    m_firmwareDirShown = m_firmwareDirEdit->text();
    SetDefaultFirmwareFolder(ProgramFileLocations().firmwareDir,
                             ProgramFileLocations().settingsFile);

    const std::string release = m_profile.ReadText("FWV");
    showRelease(release.empty() ? std::string(DefaultRelease) : release);
}

void TCOMPropDlg::SetDefaultFirmwareFolder(const std::string& folder,
                                           const std::string& settingsFile) {
    m_defaultFirmwareFolder = folder;
    m_settingsFile = settingsFile;
    m_firmwareDirEdit->setPlaceholderText(QFile::decodeName(QByteArray::fromStdString(folder)));
    m_firmwareDirEdit->setToolTip("Where the firmware files and SHA256SUMS are looked up; empty: " +
                                  m_firmwareDirEdit->placeholderText());
    ListReleases();
}

std::string TCOMPropDlg::FirmwareFolder() const {
    ConnectionProfile chosen;
    chosen.WriteText("FIRMWAREDIR", TrimControls(firmwareDirBytes()));
    return FirmwareDirOf(chosen, m_settingsFile, m_defaultFirmwareFolder);
}

std::string TCOMPropDlg::firmwareDirBytes() const {
    if (m_firmwareDirEdit->text() == m_firmwareDirShown)
        return m_firmwareDirBytes;
    return QFile::encodeName(m_firmwareDirEdit->text()).toStdString();
}

void TCOMPropDlg::ListReleases() {
    // The typed text stays what it is; the list below it follows the folder.
    const QString typed = m_FWVEdit->text();
    m_FWVBox->clear();
    for (const std::string& release : ReleasesInFolder(FirmwareFolder()))
        m_FWVBox->addItem(QString::fromStdString(release));
    m_FWVBox->setCurrentIndex(-1);
    m_FWVEdit->setText(typed);
}

void TCOMPropDlg::BrowseBtnClick() {
    const QString folder = QFileDialog::getExistingDirectory(
        this, "Firmware folder", QFile::decodeName(QByteArray::fromStdString(FirmwareFolder())));
    if (folder.isEmpty())
        return;
    m_firmwareDirEdit->setText(folder);
    ListReleases();
}

void TCOMPropDlg::showRelease(const std::string& bytes) {
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QString text = QString::fromUtf8(raw);
    // Decoding replaced something: show the bytes one by one instead, so none is lost.
    m_releaseLatin1 = text.toUtf8() != raw;
    if (m_releaseLatin1)
        text = QString::fromLatin1(raw);
    m_releaseBytes = bytes;
    m_FWVEdit->setText(text);
    // As the edit shows it (it may drop a line break): an unchanged edit means these bytes.
    m_releaseShown = m_FWVEdit->text();
}

std::string TCOMPropDlg::releaseBytes() const {
    const QString text = m_FWVEdit->text();
    if (text == m_releaseShown)
        return m_releaseBytes;
    const bool latin1 = m_releaseLatin1 && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() <= 0xFF;
    });
    const QByteArray raw = latin1 ? text.toLatin1() : text.toUtf8();
    return std::string(raw.constData(), static_cast<std::size_t>(raw.size()));
}

bool TCOMPropDlg::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == m_deviceComboBox || watched == m_deviceComboBox->lineEdit() ||
         watched == m_FWVBox || watched == m_FWVEdit) &&
        event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_OKBtn->click();
            return true;
        case Qt::Key_Escape:
            m_CancelBtn->click();
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

TCOMPropDlg::PortChoice TCOMPropDlg::choosePort(const QString& portText) const {
    const QString text = portText.trimmed();
    if (text.length() < 2 || isAdvice(text))
        return {0, {}, PortFieldTakes};
    const std::string typed = TrimControls(QFile::encodeName(text).toStdString());
    std::string device;
    if (IsRemotePortName(typed)) {
        // A port served over the network (a scheme of profile/remoteschemes.h).
        if (!ParseRemotePort(typed))
            return {0, {}, "A network port is named rfc2217://HOST:PORT or socket://HOST:PORT."};
        device = typed;
    } else if (text.startsWith("COM", Qt::CaseInsensitive)) {
        // A number outside the program's range would be stored cut or refused at open.
        const int number = PortNumberOf(text);
        int any = 0;
        if (number < MinComNumber || number > MaxComNumber)
            return {0,
                    {},
                    ParseDecimalInt(text.mid(3, 4).toStdString(), any)
                        ? "A COM name is COM1 to COM999."
                        : PortFieldTakes};
        return {number, {}, {}};
    } else {
        device = TypedDevice(typed);
        if (device.empty())
            return {0, {}, PortFieldTakes};
    }
    bool newLine = false;
    const int number = ComNumberForDevice(m_profile, device, newLine);
    if (number == 0)
        return {0, {}, "Every number from COM1 to COM999 is taken by a line of the settings file."};
    return {number, newLine ? device : std::string(), {}};
}

void TCOMPropDlg::OKBtnClick() {
    markInvalid(m_deviceComboBox, false);
    markInvalid(m_FWVEdit, false);
    markInvalid(m_firmwareDirEdit, false);

    // Whatever the port text is, it names one port or none: no text stands for COM1.
    const PortChoice port = choosePort(m_deviceComboBox->currentText());
    if (port.number == 0) {
        markInvalid(m_deviceComboBox, true);
        showReason(port.refusal);
        return;
    }
    const std::string release = TrimControls(releaseBytes());
    if (m_FWVEdit->text().length() < 2 || !IsValidRelease(release)) {
        markInvalid(m_FWVEdit, true);
        showReason(ReleaseRefusal(m_FWVEdit->text().length(), release));
        return;
    }
    // A folder typed by hand must be a whole path: a relative one would depend on where
    // the program happens to be started.
    const std::string firmwareDir = TrimControls(firmwareDirBytes());
    if (!firmwareDir.empty() && firmwareDir.front() != '/' &&
        m_firmwareDirEdit->text() != m_firmwareDirShown) {
        markInvalid(m_firmwareDirEdit, true);
        showReason("The firmware folder must be a whole path, starting with '/'.");
        return;
    }
    showReason({});

    if (!port.newLine.empty())
        m_profile.WriteText("COM" + std::to_string(port.number), port.newLine);
    m_profile.WriteText("TYPE", "COM");
    m_profile.WriteText("COMPORT", std::to_string(port.number));
    m_profile.WriteText("FWV", release);
    WriteModemLine(m_profile);
    const int type = m_devTypeBox->currentIndex();
    m_profile.WriteText(
        "DEVICETYPE",
        std::to_string(
            type < 0 ? -1 : kDeviceGenerations[static_cast<std::size_t>(type)].settingsValue));
    m_profile.WriteText("FIRMWAREDIR", firmwareDir);
    accept();
}

void TCOMPropDlg::disableAdviceItem(int index) {
    auto* model = qobject_cast<QStandardItemModel*>(m_deviceComboBox->model());
    if (QStandardItem* item = model ? model->item(index) : nullptr)
        item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    m_deviceComboBox->setItemData(index, true, AdviceRole);
    // The advice is longer than a port name; let the open list show all of it.
    m_deviceComboBox->view()->setMinimumWidth(m_deviceComboBox->view()->sizeHintForColumn(0) + 8);
}

int TCOMPropDlg::firstPortIndex() const {
    for (int i = 0; i < m_deviceComboBox->count(); ++i)
        if (!m_deviceComboBox->itemData(i, AdviceRole).toBool())
            return i;
    return -1;
}

bool TCOMPropDlg::isAdvice(const QString& text) const {
    const int index = m_deviceComboBox->findText(text.trimmed(), Qt::MatchFixedString);
    return index >= 0 && m_deviceComboBox->itemData(index, AdviceRole).toBool();
}

int TCOMPropDlg::PortNumberOf(const QString& portText) {
    int number = 0;
    return ParseDecimalInt(portText.mid(3, 4).toStdString(), number) ? number : 0;
}

std::string TCOMPropDlg::TrimControls(std::string_view bytes) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!bytes.empty() && blank(bytes.front()))
        bytes.remove_prefix(1);
    while (!bytes.empty() && blank(bytes.back()))
        bytes.remove_suffix(1);
    return std::string(bytes);
}

QStringList TCOMPropDlg::GenerationNames() {
    QStringList names;
    for (const DeviceGeneration& generation : kDeviceGenerations)
        names << QString::fromUtf8(generation.name.data(),
                                   static_cast<qsizetype>(generation.name.size()));
    return names;
}

void TCOMPropDlg::showReason(const QString& reason) {
    m_reason->setText(reason);
    m_reason->setVisible(!reason.isEmpty());
    setFixedSize(319, reason.isEmpty() ? 148 : 178);
}

void TCOMPropDlg::markInvalid(QWidget* control, bool invalid) {
    QPalette palette = control->palette();
    const QPalette normal = QApplication::palette(control);
    // White on red reads; the usual dark text on red does not.
    palette.setColor(QPalette::Base, invalid ? QColor(Qt::red) : normal.color(QPalette::Base));
    palette.setColor(QPalette::Text, invalid ? QColor(Qt::white) : normal.color(QPalette::Text));
    control->setPalette(palette);
    control->setProperty("markedInvalid", invalid);
}

bool TCOMPropDlg::IsMarkedInvalid(const QWidget* control) {
    return control->property("markedInvalid").toBool();
}
