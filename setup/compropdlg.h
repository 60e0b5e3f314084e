#pragma once
// TCOMPropDlg: the small modal dialog in which the technician picks the serial port, the
// device generation, the firmware release and the firmware folder. It edits the caller's
// profile in place: it reads COMPORT, DEVICETYPE, FWV and FIRMWAREDIR when created and
// writes the connection entries when OK is accepted. Invalid input is marked red, never
// reported.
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
    // Why the release was refused, below the field; hidden while there is nothing to say.
    QLabel* FWVReason() const { return m_FWVReason; }
    QPushButton* OKBtn() const { return m_OKBtn; }
    QPushButton* CancelBtn() const { return m_CancelBtn; }

    static bool IsMarkedInvalid(const QWidget* control);

    // The port number of a port text: characters 4 to 7 read as a decimal integer,
    // 1 when they are empty or not a number.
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
    void showReleaseReason(const QString& reason);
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
    QLabel* m_FWVReason = nullptr;
    QPushButton* m_OKBtn = nullptr;
    QPushButton* m_CancelBtn = nullptr;
    std::string m_releaseBytes; // as read from the profile (or the default)
    QString m_releaseShown;     // what the edit showed for them
    bool m_releaseLatin1 = false;
};
