#pragma once
// TStandardDisplay: the progress window of a transfer, a modeless tool window with the
// figures of the transfer component it shows and a Cancel button.
//
// Made by MakeStandardDisplay for a TScProtocolStatus, owned and driven by it on the
// user-interface thread: it is given the component at the first report of a transfer and
// refreshed from it by UpdateValues().
// Until the first refresh every value shows a wide placeholder, which also sizes the
// window for the largest figures.
//
// The times come from the rate measured over the last seconds (a RateMeter fed with the
// byte count of every report at the time of the port's clock), not from the line speed:
// on a real line the pauses between blocks weigh more than any formula knows.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <optional>
#include <string>

#include "transfer/progresstexts.h"
#include "transfer/ratemeter.h"
#include "transfer/scabstractstatus.h"

class QLabel;
class QProgressBar;
class QPushButton;
class TScCustomProtocol;
class TScProtocolStatus;

class TStandardDisplay : public QWidget, public TStatusForm {
    Q_OBJECT
public:
    // parent: the window the progress window belongs to (it stays above it), or nullptr.
    explicit TStandardDisplay(QWidget* parent = nullptr);

    void SetProtocol(TScCustomProtocol* protocol) override;
    TScCustomProtocol* Protocol() const;

    // A new transfer begins: its rate is measured afresh.
    void StartMeasuring() override;
    // Reads the figures of Protocol() and shows them; without a component nothing changes.
    void UpdateValues();
    void ShowTexts(const TProgressTexts& texts);
    // The file's name, whole when the label has room for it, else with its middle elided;
    // whole in the tool tip.
    void ShowFileName(const std::string& name);
    // Where the upgrade stands (UpgradeProgressText); "" for none.
    void ShowUpgrade(const std::string& text);
    QString UpgradeText() const;

    QPushButton* CancelBtn() const { return m_cancelBtn; }
    QProgressBar* ProgressBar() const { return m_progressBar; }

    // As a display's form.
    QObject* FormObject() override { return this; }
    void Refresh() override;
    QString Caption() const override { return windowTitle(); }
    void SetCaption(const QString& caption) override { setWindowTitle(caption); }
    bool Shown() const override { return isVisible(); }
    void ShowAt(TPosition position) override;
    void HideForm() override { hide(); }

private:
    void CancelBtnClick();

    QPointer<QObject> m_protocol; // a TScCustomProtocol
    RateMeter m_meter;

    QLabel* m_protocolLab = nullptr;
    QLabel* m_blockCheckLab = nullptr;
    QLabel* m_fileNameLab = nullptr;
    QLabel* m_fileSizeLab = nullptr;
    QLabel* m_blockSizeLab = nullptr;
    QLabel* m_totalBlocksLab = nullptr;
    QLabel* m_bytesTransferredLab = nullptr;
    QLabel* m_bytesRemainingLab = nullptr;
    QLabel* m_blocksTransferredLab = nullptr;
    QLabel* m_blocksRemainingLab = nullptr;
    QLabel* m_blockErrorsLab = nullptr;
    QLabel* m_totalErrorsLab = nullptr;
    QLabel* m_estimatedTimeLab = nullptr;
    QLabel* m_elapsedTimeLab = nullptr;
    QLabel* m_remainingTimeLab = nullptr;
    QLabel* m_throughputLab = nullptr;
    QLabel* m_efficiencyLab = nullptr;
    QLabel* m_kermitWindowsLab = nullptr;
    QLabel* m_statusLab = nullptr;
    QLabel* m_upgradeLab = nullptr;
    QPushButton* m_cancelBtn = nullptr;
    QProgressBar* m_progressBar = nullptr;
};

// The maker a TScProtocolStatus is given: a progress window above `owner`'s window.
TStatusForm* MakeStandardDisplay(QObject* owner);
// The progress window of `status` (made by MakeStandardDisplay), or nullptr.
TStandardDisplay* StandardDisplayOf(const TScProtocolStatus& status);

// Where an upgrade stands, for the progress window and the session window's line:
// "file 2 of 3, 1:35 left" while file 2 of 3 is sent, "file 2 of 3 sent" once it is; the
// whole upgrade's time left only while it is known.
std::string UpgradeProgressText(int file, int files, bool sending,
                                std::optional<std::chrono::milliseconds> left);

// The figures the window shows, read from a transfer component, with the times from the
// rate `meter` measured up to `now`.
TProgressFigures ProgressFiguresOf(const TScCustomProtocol& protocol, const RateMeter& meter,
                                   std::chrono::milliseconds now);
