#pragma once
// BenchDlg: the dialog that sets bench mode up - the device generation and release every
// device on the bench is brought to, the folder of device links to watch, and whether the
// devices already plugged in are upgraded too (they are listed here). It only collects the
// choices; the caller asks the bench's one confirmation (BenchQuestion) and runs the bench.
// A value that cannot be used is marked red and the reason shown under the fields.
// User-interface thread only.

#include <QDialog>
#include <string>
#include <string_view>
#include <vector>

#include "bench/devicewatcher.h"
#include "profile/generations.h"

class ConnectionProfile;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

struct BenchSettings {
    // The profile's DEVICETYPE: a generation's settings value (profile/generations.h).
    int deviceType = DefaultGeneration().settingsValue;
    std::string release = "R7.47.0";
    std::string folder = DeviceWatcher::kDefaultFolder;
    bool includePresent = false;
    // The devices in the folder when OK was pressed (paths), sorted.
    std::vector<std::string> present;
};

class BenchDlg : public QDialog {
    Q_OBJECT
public:
    BenchDlg(QWidget* owner, const BenchSettings& initial);

    // Device type and release as the connection dialog last stored them.
    static BenchSettings DefaultsFrom(const ConnectionProfile& profile);
    // Why `release` cannot be used, or "" when it can.
    static std::string ReleaseRefusal(std::string_view release);
    // Why `folder` cannot be watched, or "" when it can (a folder that does not exist yet
    // can: it is waited for).
    static std::string FolderRefusal(const std::string& folder);
    // The bench's one confirmation, asked after OK.
    static QString BenchQuestion(const BenchSettings& settings);

    // The choices; meaningful once the dialog was accepted.
    const BenchSettings& Settings() const { return m_settings; }

    QComboBox* devTypeBox() const { return m_devTypeBox; }
    QLineEdit* FWVEdit() const { return m_FWVEdit; }
    QLineEdit* folderEdit() const { return m_folderEdit; }
    QPushButton* browseBtn() const { return m_browseBtn; }
    QListWidget* presentList() const { return m_presentList; }
    QCheckBox* includePresentBox() const { return m_includePresentBox; }
    QLabel* refusalLab() const { return m_refusalLab; }
    QPushButton* OKBtn() const { return m_OKBtn; }
    QPushButton* CancelBtn() const { return m_CancelBtn; }

public slots:
    void OKBtnClick();
    // Lists the devices in the folder the field names.
    void RefreshPresent();

private:
    void BrowseClick();
    void Refuse(QWidget* control, const std::string& reason);
    static void MarkInvalid(QWidget* control, bool invalid);

    BenchSettings m_settings;
    QComboBox* m_devTypeBox = nullptr;
    QLineEdit* m_FWVEdit = nullptr;
    QLineEdit* m_folderEdit = nullptr;
    QPushButton* m_browseBtn = nullptr;
    QListWidget* m_presentList = nullptr;
    QCheckBox* m_includePresentBox = nullptr;
    QLabel* m_refusalLab = nullptr;
    QPushButton* m_OKBtn = nullptr;
    QPushButton* m_CancelBtn = nullptr;
};
