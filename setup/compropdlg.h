#pragma once
// TCOMPropDlg: the small modal dialog in which the technician picks the serial port, the
// device generation, the firmware release and the firmware folder. It edits the caller's
// profile in place: it reads COMPORT, DEVICETYPE, FWV and FIRMWAREDIR when created and
// writes the connection entries when OK is accepted. Invalid input is marked red, with a
// line below the fields that says what the field takes; nothing is written then.
//
// The port field takes a COM name (COM3), a device as typed (/dev/ttyUSB0, a by-id link,
// ttyUSB0 for /dev/ttyUSB0) or a network port's URL. A device or URL is stored under the
// COM number a settings line gives it, else the fixed rule's number, else a new COMn= line
// for the lowest number the fixed rule leaves free; the session then opens exactly that
// device. Any other text is refused: no text stands for COM1.
//
// The release box lists the releases whose image lies in the firmware folder (the one
// typed or browsed to, else the program's), newest first, and takes any typed release.
//
// The release keeps its bytes: the profile's bytes are shown as UTF-8 when they are valid
// UTF-8 and byte for byte (Latin-1) otherwise, and OK stores the very bytes read when the
// text was not changed, or the edited text in the same encoding it was shown in.

#include <QDialog>
#include <QStringList>
#include <string>
#include <string_view>

#include "discovery/portdiscovery.h"

class ConnectionProfile;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TCOMPropDlg : public QDialog {
    Q_OBJECT
public:
    // Fills the port list from ListSerialPorts.
    TCOMPropDlg(QWidget* owner, ConnectionProfile& profile);
    // Fills the port list from `ports` instead (tests).
    TCOMPropDlg(QWidget* owner, ConnectionProfile& profile,
                const std::vector<PortListEntry>& ports);

    QComboBox* deviceComboBox() const { return m_deviceComboBox; }
    QComboBox* devTypeBox() const { return m_devTypeBox; }
    QLineEdit* FWVEdit() const { return m_FWVEdit; }
    QComboBox* FWVBox() const { return m_FWVBox; }
    QLineEdit* firmwareDirEdit() const { return m_firmwareDirEdit; }
    QPushButton* browseBtn() const { return m_browseBtn; }

    // The firmware folder used when the field is empty, and the settings file a relative
    // folder counts from; lists that folder's releases.
    void SetDefaultFirmwareFolder(const std::string& folder, const std::string& settingsFile);
    // The folder whose releases the box lists.
    std::string FirmwareFolder() const;
    // Why the port, the release or the folder was refused, below the fields; hidden while
    // there is nothing to say.
    QLabel* Reason() const { return m_reason; }
    QPushButton* OKBtn() const { return m_OKBtn; }
    QPushButton* CancelBtn() const { return m_CancelBtn; }

    static bool IsMarkedInvalid(const QWidget* control);

    // The port number of a COM name: characters 4 to 7 read as a decimal integer, 0 when
    // they are empty or not a number (never a number that would open another port).
    static int PortNumberOf(const QString& portText);
    // The text without leading and trailing blanks and control characters, on bytes (a
    // byte up to 0x20 is never part of a UTF-8 sequence, so no character is cut).
    static std::string TrimControls(std::string_view bytes);
    // The device generations' names in the order of profile/generations.h: the items of the
    // device-type box here and in the bench dialog, so an item's index is a row there.
    static QStringList GenerationNames();

public slots:
    void OKBtnClick();
    void BrowseBtnClick();
    void ListReleases();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildForm();
    void FormCreate(const std::vector<PortListEntry>& ports);
    static void markInvalid(QWidget* control, bool invalid);
    void showReason(const QString& reason);
    // What OK stores for a port text: COMPORT's number, and the device a new COMn= line
    // maps to it ("" when none is needed); number 0 and why when the text names no port.
    struct PortChoice {
        int number = 0;
        std::string newLine;
        QString refusal;
    };
    PortChoice choosePort(const QString& portText) const;
    void showRelease(const std::string& bytes);
    std::string releaseBytes() const;
    std::string firmwareDirBytes() const;
    // Advice entries of the port list (PortListEntry::Advice) are shown but never chosen.
    static constexpr int AdviceRole = Qt::UserRole + 1;
    void disableAdviceItem(int index);
    int firstPortIndex() const;
    bool isAdvice(const QString& text) const;

    ConnectionProfile& m_profile;
    QLabel* m_label15 = nullptr;
    QLabel* m_label1 = nullptr;
    QLabel* m_label2 = nullptr;
    QComboBox* m_deviceComboBox = nullptr;
    QComboBox* m_devTypeBox = nullptr;
    QComboBox* m_FWVBox = nullptr;
    QLineEdit* m_FWVEdit = nullptr; // the box's edit
    QLabel* m_firmwareLabel = nullptr;
    QLineEdit* m_firmwareDirEdit = nullptr;
    QPushButton* m_browseBtn = nullptr;
    std::string m_defaultFirmwareFolder;
    std::string m_settingsFile;
    std::string m_firmwareDirBytes; // FIRMWAREDIR as read
    QString m_firmwareDirShown;
    QLabel* m_reason = nullptr;
    QPushButton* m_OKBtn = nullptr;
    QPushButton* m_CancelBtn = nullptr;
    std::string m_releaseBytes; // as read from the profile (or the default)
    QString m_releaseShown;     // what the edit showed for them
    bool m_releaseLatin1 = false;
};
