#include "app/historywindow.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/historyprint.h"
#include "session/sessiontrace.h"

namespace {

const char* const kAll = "All";

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// No column but the last (the error) takes more than this at first, so Outcome and Error stay
// in view at the window's size; the full text is in each cell's tool tip.
constexpr int kMaxColumnWidth = 170;

} // namespace

std::vector<UpgradeRecord> HistoryRowsShown(std::vector<UpgradeRecord> records,
                                            const std::string& outcome) {
    std::reverse(records.begin(), records.end());
    std::stable_sort(
        records.begin(), records.end(),
        [](const UpgradeRecord& a, const UpgradeRecord& b) { return a.ended > b.ended; });
    if (!outcome.empty())
        std::erase_if(records, [&outcome](const UpgradeRecord& r) { return r.outcome != outcome; });
    return records;
}

std::string TraceToOpen(const std::string& historyFile, const std::string& trace,
                        std::string* refused) {
    namespace fs = std::filesystem;
    const auto refuse = [refused](const std::string& why) {
        if (refused)
            *refused = why;
        return std::string();
    };
    // A record is a line anyone who may append to the history wrote: its path is opened by the
    // desktop's handler only when it is one of this history's own traces.
    std::error_code ec;
    const fs::path folder = fs::canonical(SessionTrace::FolderFor(historyFile), ec);
    if (ec)
        return refuse(SessionTrace::FolderFor(historyFile) + ": " + ec.message());
    const fs::path file = fs::canonical(trace, ec);
    if (ec)
        return refuse(trace + ": " + ec.message());
    if (file.parent_path() != folder)
        return refuse(trace + " is not in the history's traces folder " + folder.string());
    // Only what the program wrote as a trace (named as pruning knows them): the folder may
    // hold the technician's notes, and a record is no reason to hand one to a viewer.
    if (!SessionTrace::IsTraceName(file.filename().string()))
        return refuse(trace + " is not named as a trace is");
    if (!fs::is_regular_file(fs::status(file, ec)))
        return refuse(trace + " is not a plain file");
    return file.string();
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out)
        out.close();
    if (!out) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

HistoryWindow::HistoryWindow(std::string historyFile, QWidget* parent)
    : QWidget(parent, Qt::Window), m_historyFile(std::move(historyFile)) {
    setWindowTitle("Upgrade history");
    resize(1000, 420);

    m_outcomeFilter = new QComboBox(this);
    m_outcomeFilter->setAccessibleName("Outcome");
    m_outcomeFilter->addItem(kAll);
    for (const std::string& outcome : HistoryOutcomes())
        m_outcomeFilter->addItem(Text(outcome));
    m_modemFilter = new QLineEdit(this);
    m_modemFilter->setPlaceholderText("serial number");
    m_modemFilter->setAccessibleDescription(
        "Only the records of the modem whose serial number holds this text");
    m_modemFilter->setClearButtonEnabled(true);
    m_refreshButton = new QPushButton("&Refresh", this);
    m_exportButton = new QPushButton("&Export CSV...", this);
    m_countLabel = new QLabel(this);

    auto* filterLabel = new QLabel("&Outcome:", this);
    filterLabel->setBuddy(m_outcomeFilter);
    auto* modemLabel = new QLabel("&Modem:", this);
    modemLabel->setBuddy(m_modemFilter);
    auto* bar = new QHBoxLayout;
    bar->addWidget(filterLabel);
    bar->addWidget(m_outcomeFilter);
    bar->addWidget(modemLabel);
    bar->addWidget(m_modemFilter);
    bar->addWidget(m_countLabel, 1);
    bar->addWidget(m_refreshButton);
    bar->addWidget(m_exportButton);

    QStringList headers;
    for (const RecordField* field : ShownFields())
        headers << Text(field->shownHeader);
    m_table = new QTableWidget(0, static_cast<int>(headers.size()), this);
    m_table->setHorizontalHeaderLabels(headers);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Tab leaves the table; the arrows move between records.
    m_table->setTabKeyNavigation(false);
    m_table->setAccessibleName("Upgrade records");
    m_countLabel->setAccessibleName("Records shown");

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_table);

    connect(m_outcomeFilter, &QComboBox::currentIndexChanged, this, &HistoryWindow::showRecords);
    connect(m_modemFilter, &QLineEdit::textChanged, this, &HistoryWindow::showRecords);
    // A record's trace opens from its row.
    connect(m_table, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { OpenTrace(row); });
    connect(m_refreshButton, &QPushButton::clicked, this, &HistoryWindow::Refresh);
    connect(m_exportButton, &QPushButton::clicked, this, &HistoryWindow::ExportClick);
    Refresh();
}

void HistoryWindow::Refresh() {
    m_records = ReadHistory(m_historyFile);
    showRecords();
}

void HistoryWindow::showRecords() {
    const std::string outcome =
        m_outcomeFilter->currentIndex() > 0 ? m_outcomeFilter->currentText().toStdString() : "";
    m_shown = HistoryRowsShown(m_records, outcome);
    const std::string modem = m_modemFilter->text().trimmed().toStdString();
    if (!modem.empty())
        std::erase_if(m_shown, [&modem](const UpgradeRecord& r) {
            return r.modem_serial.value_or("").find(modem) == std::string::npos;
        });

    m_table->setRowCount(static_cast<int>(m_shown.size()));
    for (int row = 0; row < static_cast<int>(m_shown.size()); ++row) {
        const UpgradeRecord& r = m_shown[static_cast<std::size_t>(row)];
        int column = 0;
        for (const RecordField* field : ShownFields()) {
            auto* item = new QTableWidgetItem(Text(ShownCell(*field, r)));
            item->setToolTip(Text(ShownTip(*field, r)));
            m_table->setItem(row, column++, item);
        }
    }
    m_table->resizeColumnsToContents();
    for (int column = 0; column + 1 < m_table->columnCount(); ++column)
        m_table->setColumnWidth(column, std::min(m_table->columnWidth(column), kMaxColumnWidth));
    m_countLabel->setText(QString("%1 of %2 records").arg(m_shown.size()).arg(m_records.size()));
}

void HistoryWindow::OpenTrace(int row) {
    if (row < 0 || row >= static_cast<int>(m_shown.size()) ||
        !m_shown[static_cast<std::size_t>(row)].trace)
        return;
    std::string refused;
    const std::string path =
        TraceToOpen(m_historyFile, *m_shown[static_cast<std::size_t>(row)].trace, &refused);
    if (path.empty()) {
        QMessageBox::warning(this, windowTitle(), Text("The trace is not opened: " + refused));
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))));
}

bool HistoryWindow::ExportCsv(const std::string& path, std::string* error) const {
    return WriteTextFile(path, HistoryCsv(m_shown), error);
}

std::string ExportFolder() {
    // The history may lie where only the program's owner writes (an installed program's
    // folder); a report goes to the user's documents, else the home folder.
    for (const QString& folder :
         {QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath()})
        if (!folder.isEmpty() && ::access(QFile::encodeName(folder).constData(), W_OK) == 0)
            return QFile::encodeName(folder).toStdString();
    return QFile::encodeName(QDir::currentPath()).toStdString();
}

void HistoryWindow::ExportClick() {
    const QString start = QFile::decodeName(
        QByteArray::fromStdString(ExportFolder() + "/nvx310-upgrade-history.csv"));
    const QString path =
        QFileDialog::getSaveFileName(this, "Export CSV", start, "CSV files (*.csv);;All files (*)");
    if (!path.isEmpty())
        ExportAndTell(path);
}

void HistoryWindow::ExportAndTell(const QString& path) {
    std::string error;
    if (!ExportCsv(path.toStdString(), &error)) {
        QMessageBox::warning(this, windowTitle(), Text("The CSV file cannot be written: " + error));
        return;
    }
    QMessageBox::information(this, windowTitle(),
                             QString("%1 records exported to %2").arg(m_shown.size()).arg(path));
}
