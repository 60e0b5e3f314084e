#include "app/historywindow.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

const char* const kAll = "All";

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

QString Version(const std::optional<std::string>& version) {
    return version ? Text(*version).simplified() : QString::fromUtf8("\u2013");
}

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
    resize(900, 400);

    m_outcomeFilter = new QComboBox(this);
    m_outcomeFilter->addItem(kAll);
    for (const std::string& outcome : HistoryOutcomes())
        m_outcomeFilter->addItem(Text(outcome));
    m_refreshButton = new QPushButton("&Refresh", this);
    m_exportButton = new QPushButton("&Export CSV...", this);
    m_countLabel = new QLabel(this);

    auto* filterLabel = new QLabel("&Outcome:", this);
    filterLabel->setBuddy(m_outcomeFilter);
    auto* bar = new QHBoxLayout;
    bar->addWidget(filterLabel);
    bar->addWidget(m_outcomeFilter);
    bar->addWidget(m_countLabel, 1);
    bar->addWidget(m_refreshButton);
    bar->addWidget(m_exportButton);

    m_table = new QTableWidget(0, 6, this);
    m_table->setHorizontalHeaderLabels({"Time", "Port", "Device type",
                                        QString::fromUtf8("Version before \u2192 after"), "Outcome",
                                        "Error"});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_table);

    connect(m_outcomeFilter, &QComboBox::currentIndexChanged, this, &HistoryWindow::showRecords);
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

    m_table->setRowCount(static_cast<int>(m_shown.size()));
    for (int row = 0; row < static_cast<int>(m_shown.size()); ++row) {
        const UpgradeRecord& r = m_shown[static_cast<std::size_t>(row)];
        const QString cells[] = {Text(r.ended),
                                 Text(r.port),
                                 Text(r.device_type),
                                 Version(r.version_before) + QString::fromUtf8(" \u2192 ") +
                                     Version(r.version_after),
                                 Text(r.outcome),
                                 Text(r.error.value_or("")).simplified()};
        for (int column = 0; column < 6; ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            item->setToolTip(cells[column]);
            m_table->setItem(row, column, item);
        }
    }
    m_table->resizeColumnsToContents();
    m_countLabel->setText(QString("%1 of %2 records").arg(m_shown.size()).arg(m_records.size()));
}

bool HistoryWindow::ExportCsv(const std::string& path, std::string* error) const {
    return WriteTextFile(path, HistoryCsv(m_shown), error);
}

void HistoryWindow::ExportClick() {
    const QString start =
        Text((std::filesystem::path(m_historyFile).parent_path() / "nvx310-upgrade-history.csv")
                 .string());
    const QString path =
        QFileDialog::getSaveFileName(this, "Export CSV", start, "CSV files (*.csv);;All files (*)");
    if (path.isEmpty())
        return;
    std::string error;
    if (!ExportCsv(path.toStdString(), &error))
        QMessageBox::warning(this, windowTitle(), Text("The CSV file cannot be written: " + error));
}
