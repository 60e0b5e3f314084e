#include "app/standarddisplay.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/benchview.h"
#include "transfer/scprotocol.h"
#include "transfer/scprotocolstatus.h"

namespace {

QFrame* NewPanel(QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Sunken);
    auto* grid = new QGridLayout(panel);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(2);
    return panel;
}

// Adds a caption and its value label as the next row of the panel.
QLabel* AddValue(QFrame* panel, const char* caption, const char* placeholder,
                 const char* objectName) {
    auto* grid = static_cast<QGridLayout*>(panel->layout());
    const int row = grid->count() / 2; // two widgets a row
    grid->addWidget(new QLabel(QString::fromLatin1(caption), panel), row, 0);
    auto* value = new QLabel(QString::fromLatin1(placeholder), panel);
    value->setObjectName(QString::fromLatin1(objectName));
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The placeholders are the widest figures: keep their room so that the window does not
    // change its size (and leave its place) as the figures change.
    value->setMinimumWidth(value->sizeHint().width());
    grid->addWidget(value, row, 1);
    return value;
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

int WidestStatusText(const QFontMetrics& metrics) {
    int widest = 0;
    for (int status = psOK; status <= psAbort; ++status)
        widest =
            std::max(widest, metrics.horizontalAdvance(Text(TScCustomProtocol::StatusMsg(status))));
    return widest;
}

} // namespace

TStandardDisplay::TStandardDisplay(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Protocol Status"));

    QFrame* fileGroup = NewPanel(this);
    m_protocolLab = AddValue(fileGroup, "Protocol:", "NoProtocol", "ProtocolLab");
    m_blockCheckLab = AddValue(fileGroup, "Block check:", "NoBlockCheck", "BlockCheckLab");
    m_fileNameLab = AddValue(fileGroup, "File name:", "NoName", "FileNameLab");
    // Room for 18 wide characters and "...": the firmware names fit whole. The name gets the
    // width the column has, whatever its length, so the window keeps its size; a longer one
    // loses its middle (ShowFileName), never the hardware code at its end.
    m_fileNameLab->setMinimumWidth(
        m_fileNameLab->fontMetrics().horizontalAdvance(QString(18, QLatin1Char('m')) + "..."));
    m_fileNameLab->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_fileSizeLab = AddValue(fileGroup, "File size:", "999,999,999,999", "FileSizeLab");
    m_blockSizeLab = AddValue(fileGroup, "Block size:", "1024", "BlockSizeLab");
    m_totalBlocksLab = AddValue(fileGroup, "Total Blocks:", "999,999,999,999", "TotalBlocksLab");

    QFrame* countGroup = NewPanel(this);
    m_bytesTransferredLab =
        AddValue(countGroup, "Bytes transferred:", "999,999,999,999", "BytesTransferredLab");
    m_bytesRemainingLab =
        AddValue(countGroup, "Bytes remaining:", "999,999,999,999", "BytesRemainingLab");
    m_blocksTransferredLab =
        AddValue(countGroup, "Blocks transferred:", "999,999,999,999", "BlocksTransferredLab");
    m_blocksRemainingLab =
        AddValue(countGroup, "Blocks remaining:", "999,999,999,999", "BlocksRemainingLab");
    m_blockErrorsLab = AddValue(countGroup, "Block errors:", "999,999", "BlockErrorsLab");
    m_totalErrorsLab = AddValue(countGroup, "Total errors:", "999,999", "TotalErrorsLab");

    QFrame* timeGroup = NewPanel(this);
    m_estimatedTimeLab = AddValue(timeGroup, "Estimated time:", "9999:99", "EstimatedTimeLab");
    m_elapsedTimeLab = AddValue(timeGroup, "Elapsed time:", "9999:99", "ElapsedTimeLab");
    m_remainingTimeLab = AddValue(timeGroup, "Remaining time:", "9999:99", "RemainingTimeLab");

    QFrame* rateGroup = NewPanel(this);
    m_throughputLab = AddValue(rateGroup, "Throughput:", "99999 CPS", "ThroughputLab");
    m_efficiencyLab = AddValue(rateGroup, "Efficiency:", "100 %", "EfficiencyLab");
    m_kermitWindowsLab = AddValue(rateGroup, "Kermit windows:", "99/99", "KermitWindowsLab");

    QFrame* statusGroup = NewPanel(this);
    m_statusLab = AddValue(statusGroup, "Status:", "OK", "StatusLab");
    m_statusLab->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_statusLab->setMinimumWidth(WidestStatusText(m_statusLab->fontMetrics()));
    // Which of the upgrade's files this is and the whole upgrade's time left, told by the
    // session (ShowUpgrade); empty for a transfer of its own.
    m_upgradeLab = AddValue(statusGroup, "Upgrade:", "", "UpgradeLab");
    m_upgradeLab->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_upgradeLab->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    static_cast<QGridLayout*>(statusGroup->layout())->setColumnStretch(1, 1);

    m_cancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    m_cancelBtn->setAccessibleDescription(QStringLiteral("Cancels the file transfer"));
    connect(m_cancelBtn, &QPushButton::clicked, this, &TStandardDisplay::CancelBtnClick);

    auto* progressGroup = new QFrame(this);
    progressGroup->setFrameShape(QFrame::StyledPanel);
    progressGroup->setFrameShadow(QFrame::Sunken);
    auto* progressRow = new QHBoxLayout(progressGroup);
    auto* progressLabel = new QLabel(QStringLiteral("Progress:"), progressGroup);
    progressRow->addWidget(progressLabel);
    m_progressBar = new QProgressBar(progressGroup);
    progressLabel->setBuddy(m_progressBar);
    m_progressBar->setAccessibleName(QStringLiteral("Progress"));
    m_progressBar->setObjectName(QStringLiteral("ProgressBar"));
    m_progressBar->setOrientation(Qt::Horizontal);
    m_progressBar->setRange(0, 100);
    m_progressBar->setValue(0);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedSize(377, 20);
    progressRow->addWidget(m_progressBar, 1);

    auto* grid = new QGridLayout;
    grid->addWidget(fileGroup, 0, 0);
    grid->addWidget(countGroup, 0, 1);
    grid->addWidget(timeGroup, 1, 0);
    grid->addWidget(rateGroup, 1, 1);
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(statusGroup, 1);
    statusRow->addWidget(m_cancelBtn);

    auto* outer = new QVBoxLayout(this);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->addLayout(grid);
    outer->addLayout(statusRow);
    outer->addWidget(progressGroup);
    // Take the final size now: the window is placed before it is first shown.
    adjustSize();
}

void TStandardDisplay::SetProtocol(TScCustomProtocol* protocol) {
    m_protocol = protocol;
}

TScCustomProtocol* TStandardDisplay::Protocol() const {
    return static_cast<TScCustomProtocol*>(m_protocol.data());
}

void TStandardDisplay::StartMeasuring() {
    m_meter.Reset();
}

void TStandardDisplay::UpdateValues() {
    TScCustomProtocol* protocol = Protocol();
    if (!protocol)
        return;
    const Clock& clock = protocol->ComPort() ? protocol->ComPort()->clock() : systemClock();
    const auto now = clock.now();
    m_meter.Add(now, protocol->BytesTransferred());
    ShowTexts(ProgressTexts(ProgressFiguresOf(*protocol, m_meter, now)));
    const std::string& path = protocol->FileName();
    const auto slash = path.rfind('/');
    ShowFileName(slash == std::string::npos ? path : path.substr(slash + 1));
}

void TStandardDisplay::ShowFileName(const std::string& name) {
    const QString whole = Text(name);
    const int room = std::max(m_fileNameLab->contentsRect().width(), m_fileNameLab->minimumWidth());
    m_fileNameLab->setText(m_fileNameLab->fontMetrics().elidedText(whole, Qt::ElideMiddle, room));
    m_fileNameLab->setToolTip(whole);
    m_fileNameLab->setAccessibleDescription(whole);
}

void TStandardDisplay::ShowUpgrade(const std::string& text) {
    m_upgradeLab->setText(Text(text));
}

QString TStandardDisplay::UpgradeText() const {
    return m_upgradeLab->text();
}

void TStandardDisplay::Refresh() {
    UpdateValues();
    repaint();
}

void TStandardDisplay::ShowAt(TPosition position) {
    QRect area;
    switch (position) {
    case TPosition::poDesigned:
    case TPosition::poDefault:
    case TPosition::poDefaultPosOnly:
    case TPosition::poDefaultSizeOnly:
        break;
    case TPosition::poScreenCenter:
    case TPosition::poDesktopCenter:
        if (QScreen* place = screen())
            area = place->availableGeometry();
        break;
    case TPosition::poMainFormCenter:
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMainWindow*>(top) && top->isVisible()) {
                area = top->frameGeometry();
                break;
            }
        }
        break;
    case TPosition::poOwnerFormCenter:
        if (QWidget* owner = parentWidget())
            area = owner->window()->frameGeometry();
        break;
    }
    if (!area.isNull()) {
        QRect frame = frameGeometry();
        frame.moveCenter(area.center());
        move(frame.topLeft());
    }
    show();
}

TStatusForm* MakeStandardDisplay(QObject* owner) {
    return new TStandardDisplay(qobject_cast<QWidget*>(owner));
}

TStandardDisplay* StandardDisplayOf(const TScProtocolStatus& status) {
    return dynamic_cast<TStandardDisplay*>(status.Form());
}

void TStandardDisplay::ShowTexts(const TProgressTexts& t) {
    m_protocolLab->setText(Text(t.Protocol));
    m_blockCheckLab->setText(Text(t.BlockCheck));
    m_fileNameLab->setText(Text(t.FileName));
    m_fileSizeLab->setText(Text(t.FileSize));
    m_blockSizeLab->setText(Text(t.BlockSize));
    m_totalBlocksLab->setText(Text(t.TotalBlocks));
    m_bytesTransferredLab->setText(Text(t.BytesTransferred));
    m_bytesRemainingLab->setText(Text(t.BytesRemaining));
    m_blocksTransferredLab->setText(Text(t.BlocksTransferred));
    m_blocksRemainingLab->setText(Text(t.BlocksRemaining));
    m_blockErrorsLab->setText(Text(t.BlockErrors));
    m_totalErrorsLab->setText(Text(t.TotalErrors));
    m_estimatedTimeLab->setText(Text(t.EstimatedTime));
    m_elapsedTimeLab->setText(Text(t.ElapsedTime));
    m_remainingTimeLab->setText(Text(t.RemainingTime));
    m_throughputLab->setText(Text(t.Throughput));
    m_efficiencyLab->setText(Text(t.Efficiency));
    m_kermitWindowsLab->setText(Text(t.KermitWindows));
    m_statusLab->setText(Text(t.Status));
    m_progressBar->setValue(t.Progress);
}

void TStandardDisplay::CancelBtnClick() {
    // The component ignores a cancel while no transfer runs.
    if (TScCustomProtocol* protocol = Protocol())
        protocol->CancelProtocol();
}

TProgressFigures ProgressFiguresOf(const TScCustomProtocol& protocol, const RateMeter& meter,
                                   std::chrono::milliseconds now) {
    TProgressFigures f;
    f.ProtocolType = protocol.ProtocolType();
    f.BlockCheckMethod = protocol.BlockCheckMethod();
    f.FileName = protocol.FileName();
    f.FileLength = protocol.FileLength();
    f.BlockLength = protocol.BlockLength();
    f.BytesTransferred = protocol.BytesTransferred();
    f.BytesRemaining = protocol.BytesRemaining();
    f.BlockErrors = protocol.BlockErrors();
    f.TotalErrors = protocol.TotalErrors();
    f.ElapsedTicks = protocol.ElapsedTicks();
    f.InitialPosition = protocol.InitialPosition();
    f.ActualBPS = protocol.ActualBPS();
    if (const auto left = meter.TimeLeft(now, f.FileLength)) {
        f.RemainingSecs = (left->count() + 500) / 1000;
        f.EstimatedSecs = std::llround(f.FileLength / meter.BytesPerSecond());
    }
    f.KermitWindows = 0; // no Kermit protocol in this engine
    f.StatusText = protocol.StatusMsg(protocol.ProtocolStatus());
    return f;
}

std::string UpgradeProgressText(int file, int files, bool sending,
                                std::optional<std::chrono::milliseconds> left) {
    std::string text = "file " + std::to_string(file) + " of " + std::to_string(files);
    if (!sending)
        text += " sent";
    if (left)
        text += ", " + BenchDuration(*left) + " left";
    return text;
}
