#include "app/benchview.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/historywindow.h"
#include "history/upgradehistory.h"

namespace {

constexpr int kPercentRole = Qt::UserRole + 1; // -1: no bar

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// A progress bar in the cell, with the cell's text on it; an empty cell while no file is sent.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QVariant percent = index.data(kPercentRole);
        if (!percent.isValid() || percent.toInt() < 0) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionProgressBar bar;
        bar.initFrom(option.widget);
        bar.rect = option.rect.adjusted(1, 1, -1, -1);
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = percent.toInt();
        bar.text = index.data(Qt::DisplayRole).toString();
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        bar.state |= QStyle::State_Horizontal;
        const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    }
};

// Thousands apart by a space, as "1 902".
std::string Grouped(std::int64_t value) {
    const std::string digits = std::to_string(value < 0 ? -value : value);
    std::string text = value < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ' ';
        text += digits[i];
    }
    return text;
}

// Two digits, with a leading zero.
std::string TwoDigits(std::int64_t n) {
    std::string text = n < 10 ? "0" : "";
    text += std::to_string(n);
    return text;
}

std::string Optional(const std::optional<std::chrono::milliseconds>& duration) {
    return duration ? BenchDuration(*duration) : std::string();
}

} // namespace

BenchView::BenchView(QWidget* parent) : QDockWidget("Bench", parent) {
    setObjectName("BenchView");
    setAllowedAreas(Qt::BottomDockWidgetArea | Qt::TopDockWidgetArea);

    auto* body = new QWidget(this);
    m_table = new QTableWidget(0, ColumnCount, body);
    m_table->setObjectName("benchTable");
    QStringList headers;
    for (const BenchColumn& column : BenchColumns())
        if (column.view)
            headers << column.header;
    m_table->setHorizontalHeaderLabels(headers);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setColumnWidth(ColSlot, 70);
    m_table->setColumnWidth(ColState, 200);
    m_table->setColumnWidth(ColProgress, 200);
    m_table->setColumnWidth(ColError, 240);
    FitSerialColumn();
    // Tab leaves the table for the buttons below it; the arrows move between rows.
    m_table->setTabKeyNavigation(false);
    m_table->setAccessibleName("Bench sessions");
    m_table->setAccessibleDescription(
        "One row per device; Enter or a double-click brings its session window up");
    m_table->installEventFilter(this);
    m_table->setItemDelegateForColumn(ColProgress, new ProgressDelegate(m_table));
    // A row's own menu: the slot's name (bench mode's rows have a slot).
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const int row = m_table->rowAt(at.y());
        if (row < 0 || row >= static_cast<int>(m_rows.size()))
            return;
        const Row& chosen = m_rows[static_cast<std::size_t>(row)];
        QMenu menu(m_table);
        QAction* name = menu.addAction("&Name slot...");
        name->setEnabled(!chosen.snapshot.slot.empty());
        QAction* trace = menu.addAction("Open &trace");
        trace->setEnabled(!chosen.snapshot.trace.empty());
        const BenchKey key = chosen.key;
        const QString tracePath = Text(chosen.snapshot.trace);
        QAction* chosenAction = menu.exec(m_table->viewport()->mapToGlobal(at));
        if (chosenAction == name)
            emit nameSlotRequested(key);
        else if (chosenAction == trace)
            QDesktopServices::openUrl(QUrl::fromLocalFile(tracePath));
    });
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        if (row >= 0 && row < static_cast<int>(m_rows.size()))
            emit raiseSessionRequested(m_rows[static_cast<std::size_t>(row)].key);
    });

    m_watchProblemLabel = new QLabel(body);
    m_watchProblemLabel->setObjectName("benchWatchProblem");
    m_watchProblemLabel->setStyleSheet("color: red");
    m_watchProblemLabel->setWordWrap(true);
    m_watchProblemLabel->hide();
    m_lineLabel = new QLabel(body);
    m_lineLabel->setObjectName("benchLineHeld");
    m_lineLabel->setStyleSheet("color: red");
    m_lineLabel->setWordWrap(true);
    m_lineLabel->hide();
    m_resumeButton = new QPushButton("&Resume line", body);
    m_resumeButton->setObjectName("resumeLineButton");
    m_resumeButton->hide();
    connect(m_resumeButton, &QPushButton::clicked, this, &BenchView::resumeLineRequested);
    m_summaryLabel = new QLabel(body);
    m_summaryLabel->setObjectName("benchSummary");
    m_summaryLabel->setAccessibleName("Bench summary");
    m_clearButton = new QPushButton("C&lear finished", body);
    m_clearButton->setObjectName("clearFinishedButton");
    connect(m_clearButton, &QPushButton::clicked, this, &BenchView::ClearFinished);
    m_exportButton = new QPushButton("E&xport CSV...", body);
    m_exportButton->setObjectName("exportButton");
    connect(m_exportButton, &QPushButton::clicked, this, &BenchView::ExportClick);

    auto* bar = new QHBoxLayout;
    bar->addWidget(m_summaryLabel, 1);
    bar->addWidget(m_clearButton);
    bar->addWidget(m_exportButton);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_watchProblemLabel);
    auto* line = new QHBoxLayout;
    line->addWidget(m_lineLabel, 1);
    line->addWidget(m_resumeButton);
    layout->addLayout(line);
    layout->addLayout(bar);
    setWidget(body);
    UpdateSummary();
}

void BenchView::FitSerialColumn() {
    // A modem's serial number is read digit by digit off a label: a whole IMEI (15 digits,
    // 16 as IMEISV) with room for the cell's margins, never "3569380356...".
    const int digits = m_table->fontMetrics().horizontalAdvance(QString(kSerialDigitsShown, '0'));
    m_table->setColumnWidth(
        ColModemSerial,
        std::max(digits, m_table->horizontalHeader()->sectionSizeHint(ColModemSerial)));
}

bool BenchView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_table && event->type() == QEvent::FontChange)
        FitSerialColumn();
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        const auto key = static_cast<QKeyEvent*>(event)->key();
        const int row = m_table->currentRow();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && row >= 0 &&
            row < static_cast<int>(m_rows.size())) {
            emit raiseSessionRequested(m_rows[static_cast<std::size_t>(row)].key);
            return true;
        }
    }
    return QDockWidget::eventFilter(watched, event);
}

void BenchView::AddSession(BenchKey key, const SessionSnapshot& snapshot,
                           const std::string& order) {
    if (RowOf(key) >= 0) {
        UpdateSession(key, snapshot);
        return;
    }
    std::size_t at = m_rows.size();
    if (!order.empty())
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].order.empty() || m_rows[i].order > order) {
                at = i;
                break;
            }
    m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(at), {key, snapshot, order});
    const int row = static_cast<int>(at);
    m_table->insertRow(row);
    for (int column = 0; column < ColumnCount; ++column)
        m_table->setItem(row, column, new QTableWidgetItem);
    ShowRow(row);
    UpdateSummary();
}

void BenchView::UpdateSession(BenchKey key, const SessionSnapshot& snapshot) {
    const int row = RowOf(key);
    if (row < 0) {
        AddSession(key, snapshot);
        return;
    }
    const bool wasEnded = m_rows[static_cast<std::size_t>(row)].snapshot.ended;
    const std::string wasOutcome = m_rows[static_cast<std::size_t>(row)].snapshot.outcome;
    m_rows[static_cast<std::size_t>(row)].snapshot = snapshot;
    ShowRow(row);
    if (wasEnded != snapshot.ended || wasOutcome != snapshot.outcome)
        UpdateSummary();
}

bool BenchView::HasSession(BenchKey key) const {
    return RowOf(key) >= 0;
}

std::vector<BenchKey> BenchView::Keys() const {
    std::vector<BenchKey> keys;
    for (const Row& row : m_rows)
        keys.push_back(row.key);
    return keys;
}

std::vector<SessionSnapshot> BenchView::Snapshots() const {
    std::vector<SessionSnapshot> snapshots;
    for (const Row& row : m_rows)
        snapshots.push_back(row.snapshot);
    return snapshots;
}

std::optional<SessionSnapshot> BenchView::SnapshotOf(BenchKey key) const {
    for (const Row& row : m_rows)
        if (row.key == key)
            return row.snapshot;
    return std::nullopt;
}

void BenchView::ClearFinished() {
    for (int row = static_cast<int>(m_rows.size()) - 1; row >= 0; --row) {
        if (m_rows[static_cast<std::size_t>(row)].snapshot.ended) {
            m_rows.erase(m_rows.begin() + row);
            m_table->removeRow(row);
        }
    }
    UpdateSummary();
}

QString BenchView::SummaryText() const {
    return m_summaryLabel->text();
}

void BenchView::ShowWatchProblem(const std::string& text) {
    m_watchProblemLabel->setText(Text(text));
    m_watchProblemLabel->setVisible(!text.empty());
}

QString BenchView::WatchProblem() const {
    return m_watchProblemLabel->text();
}

void BenchView::ShowLineHeld(const std::string& text) {
    m_lineLabel->setText(Text(text));
    m_lineLabel->setVisible(!text.empty());
    m_resumeButton->setVisible(!text.empty());
}

QString BenchView::LineHeld() const {
    return m_lineLabel->text();
}

bool BenchView::ExportCsv(const std::string& path, std::string* error) const {
    return WriteTextFile(path, BenchCsv(Snapshots()), error);
}

void BenchView::ExportClick() {
    const QString path = QFileDialog::getSaveFileName(this, "Export CSV", "nvx310-bench.csv",
                                                      "CSV files (*.csv);;All files (*)");
    if (path.isEmpty())
        return;
    std::string error;
    if (!ExportCsv(path.toStdString(), &error))
        QMessageBox::warning(this, windowTitle(), Text("The CSV file cannot be written: " + error));
}

int BenchView::RowOf(BenchKey key) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].key == key)
            return static_cast<int>(i);
    return -1;
}

void BenchView::ShowRow(int row) {
    const SessionSnapshot& s = m_rows[static_cast<std::size_t>(row)].snapshot;
    int column = 0;
    // Blue while it runs, green when done well, red failed, yellow any other end; the words
    // say the same in the State and Outcome columns.
    const QColor colour = !s.ended ? QColor(0xd6, 0xe8, 0xfa)
                          : s.outcome == "upgraded" || s.outcome == "up to date"
                              ? QColor(0xd4, 0xf0, 0xd4)
                          : s.outcome == "failed" ? QColor(0xf8, 0xd4, 0xd4)
                                                  : QColor(0xf8, 0xf0, 0xc8);
    for (const BenchColumn& entry : BenchColumns()) {
        if (!entry.view)
            continue;
        QTableWidgetItem* item = m_table->item(row, column++);
        const QString text = Text(entry.view(s));
        item->setText(text);
        // The whole value (a device's full path) in the tool tip.
        item->setToolTip(entry.csv ? Text(entry.csv(s)) : text);
        item->setBackground(colour);
        item->setForeground(QBrush(Qt::black));
    }
    m_table->item(row, ColError)->setForeground(QBrush(Qt::darkRed));

    QTableWidgetItem* progress = m_table->item(row, ColProgress);
    progress->setData(kPercentRole, BenchProgressPercent(s));
    std::string tip;
    if (!s.file.empty()) {
        tip += s.file;
        tip += ": ";
        tip += Grouped(s.fileBytes);
        tip += " of ";
        tip += Grouped(s.fileTotal);
        tip += " bytes";
    }
    if (s.upgradeTimeLeft && !s.ended) {
        if (!tip.empty())
            tip += '\n';
        tip += "Whole upgrade: ";
        tip += BenchDuration(*s.upgradeTimeLeft);
        tip += " left";
    }
    progress->setToolTip(Text(tip));
}

void BenchView::UpdateSummary() {
    m_summaryLabel->setText(Text(BenchSummary(Snapshots())));
}

std::string BenchStateText(const SessionSnapshot& session) {
    if (!session.upgradeTimeLeft || session.ended)
        return session.stateText;
    std::string text = session.stateText;
    if (!text.empty())
        text += ' ';
    return text + "(upgrade " + BenchDuration(*session.upgradeTimeLeft) + " left)";
}

std::string BenchSummary(const std::vector<SessionSnapshot>& sessions) {
    int upgraded = 0, upToDate = 0, failed = 0, other = 0, running = 0;
    for (const SessionSnapshot& s : sessions) {
        if (!s.ended)
            ++running;
        else if (s.outcome == "upgraded")
            ++upgraded;
        else if (s.outcome == "up to date")
            ++upToDate;
        else if (s.outcome == "failed")
            ++failed;
        else
            ++other;
    }
    std::string text;
    for (const auto& [count, word] :
         {std::pair{upgraded, "upgraded"}, std::pair{upToDate, "up to date"},
          std::pair{failed, "failed"}, std::pair{other, "other"}, std::pair{running, "running"}}) {
        if (count == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::to_string(count);
        text += ' ';
        text += word;
    }
    return text;
}

int BenchProgressPercent(const SessionSnapshot& s) {
    if (s.ended || s.file.empty())
        return -1;
    if (s.fileTotal <= 0)
        return 0;
    const std::int64_t bytes = std::clamp<std::int64_t>(s.fileBytes, 0, s.fileTotal);
    return static_cast<int>(bytes * 100 / s.fileTotal);
}

std::string BenchProgressText(const SessionSnapshot& s) {
    const int percent = BenchProgressPercent(s);
    if (percent < 0)
        return {};
    std::string text = std::to_string(percent);
    text += " %";
    if (s.bytesPerSecond > 0) {
        text += ' ';
        text += Grouped(std::llround(s.bytesPerSecond));
        text += " B/s";
    }
    if (s.fileTimeLeft) {
        text += ' ';
        text += BenchDuration(*s.fileTimeLeft);
        text += " left";
    }
    return text;
}

std::string BenchDuration(std::chrono::milliseconds duration) {
    // Rounded up: "0:00 left" only when nothing is left.
    const std::int64_t seconds = std::max<std::int64_t>(0, (duration.count() + 999) / 1000);
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds / 60 % 60;
    std::string text = std::to_string(hours > 0 ? hours : minutes);
    if (hours > 0) {
        text += ':';
        text += TwoDigits(minutes);
    }
    text += ':';
    text += TwoDigits(seconds % 60);
    return text;
}

const std::vector<BenchColumn>& BenchColumns() {
    using S = const SessionSnapshot&;
    // A file's figures are exported only while it is being sent.
    static const auto sending = [](S s) { return !s.ended && !s.file.empty(); };
    // What a glance needs comes first (slot, state, progress, error), so that it shows at the
    // main window's first size; the rest follows, all of it in the CSV.
    static const std::vector<BenchColumn> columns = {
        {"Slot", [](S s) { return s.slot; }, [](S s) { return s.slot; }},
        {"State", [](S s) { return s.ended ? s.outcome : BenchStateText(s); },
         [](S s) { return s.stateText; }},
        {"Progress", [](S s) { return BenchProgressText(s); }, nullptr},
        {"Error",
         [](S s) { return s.error.empty() && !s.advice.empty() ? "Note: " + s.advice : s.error; },
         [](S s) { return s.error; }},
        {"Modem serial", [](S s) { return s.modemSerial; }, [](S s) { return s.modemSerial; }},
        {"Version before", [](S s) { return s.versionBefore; },
         [](S s) { return s.versionBefore; }},
        {"Version after", nullptr, [](S s) { return s.versionAfter; }},
        {"Port", [](S s) { return s.port; }, [](S s) { return s.port; }},
        {"Device", [](S s) { return s.devicePath.substr(s.devicePath.find_last_of('/') + 1); },
         [](S s) { return s.devicePath; }},
        {"Adapter serial", [](S s) { return s.adapterSerial; },
         [](S s) { return s.adapterSerial; }},
        {"Device type", [](S s) { return s.deviceType; }, [](S s) { return s.deviceType; }},
        {"Release wanted", nullptr, [](S s) { return s.release; }},
        {"File", nullptr, [](S s) { return sending(s) ? s.file : std::string(); }},
        {"Bytes", nullptr,
         [](S s) { return sending(s) ? std::to_string(s.fileBytes) : std::string(); }},
        {"Total", nullptr,
         [](S s) { return sending(s) ? std::to_string(s.fileTotal) : std::string(); }},
        {"Bytes per second", nullptr,
         [](S s) {
             return sending(s) && s.bytesPerSecond > 0
                        ? std::to_string(std::llround(s.bytesPerSecond))
                        : std::string();
         }},
        {"Time left", nullptr,
         [](S s) { return sending(s) ? Optional(s.fileTimeLeft) : std::string(); }},
        {"Outcome", [](S s) { return s.ended ? s.outcome : std::string(); },
         [](S s) { return s.ended ? s.outcome : std::string(); }},
    };
    return columns;
}

std::string BenchCsv(const std::vector<SessionSnapshot>& sessions) {
    std::vector<std::string> headers;
    for (const BenchColumn& column : BenchColumns())
        if (column.csv)
            headers.emplace_back(column.header);
    std::string out = CsvRow(headers);
    for (const SessionSnapshot& s : sessions) {
        std::vector<std::string> cells;
        for (const BenchColumn& column : BenchColumns())
            if (column.csv)
                cells.push_back(column.csv(s));
        out += CsvRow(cells);
    }
    return out;
}
