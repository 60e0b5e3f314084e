#pragma once
// BenchView: the dock below the session windows with one row per session of this run, or
// per slot in bench mode (a new device in a slot takes the slot's row), in the order their
// owner gives - slot, the state text (an ended row's outcome), a progress bar for the file
// being sent (with its rate and time left), the error in red, the modem's serial number,
// version before, port, device (the link's name; the full path in the tool tip), adapter
// serial, device type and the outcome in the history's words - and a summary line counting
// them. The state
// also shows in the row's colour: blue while it runs, green upgraded or up to date, red
// failed, yellow any other end. Rows stay after their session ended until "Clear finished";
// "Export CSV..." writes the rows as shown.
//
// Above the summary, in red, a line that the bench's folder is no longer watched, while it
// is so (ShowWatchProblem), and what the line's guard holds (bench/lineguard.h: the line
// stopped, a slot held, the devices waiting) with a "Resume line" button (ShowLineHeld).
//
// It only presents: whoever runs the sessions hands it their snapshots (AddSession, then
// UpdateSession) under a key of its choosing, and is asked to raise a session's window when
// its row is double-clicked. User-interface thread only.

#include <QDockWidget>
#include <optional>
#include <string>
#include <vector>

#include "session/sessionsnapshot.h"

class QLabel;
class QPushButton;
class QTableWidget;

// Whatever identifies a row to its owner: a number of its own, never an address that a
// later object may be given; opaque here.
using BenchKey = quintptr;

class BenchView : public QDockWidget {
    Q_OBJECT
public:
    // The view's columns, in the order of BenchColumns() entries that have a view cell.
    enum Column {
        ColSlot,
        ColState,
        ColProgress,
        ColError,
        ColModemSerial,
        ColVersionBefore,
        ColPort,
        ColDevice,
        ColAdapterSerial,
        ColDeviceType,
        ColOutcome,
        ColumnCount
    };

    explicit BenchView(QWidget* parent = nullptr);

    // A new row, above the first row whose `order` sorts after this one's (a row without one
    // goes to the bottom); a key already shown is updated instead.
    void AddSession(BenchKey key, const SessionSnapshot& snapshot, const std::string& order = {});
    // Updates the key's row; a key not shown gets a new row.
    void UpdateSession(BenchKey key, const SessionSnapshot& snapshot);
    bool HasSession(BenchKey key) const;
    // A key no row of this view had before.
    BenchKey NewRowKey() { return ++m_lastRowKey; }
    // Keys and snapshots of the rows, top to bottom.
    std::vector<BenchKey> Keys() const;
    std::vector<SessionSnapshot> Snapshots() const;
    // The snapshot of the key's row; none when no row has it.
    std::optional<SessionSnapshot> SnapshotOf(BenchKey key) const;

    // Removes the rows of ended sessions.
    void ClearFinished();
    QString SummaryText() const;
    // The line on a folder no longer watched; "" hides it.
    void ShowWatchProblem(const std::string& text);
    QString WatchProblem() const;
    // What the line's guard holds and who waits; "" hides it and its button.
    void ShowLineHeld(const std::string& text);
    QString LineHeld() const;
    // The rows as CSV into `path`; false with the reason in `error`.
    bool ExportCsv(const std::string& path, std::string* error) const;

    QTableWidget* table() const { return m_table; }
    QLabel* summaryLabel() const { return m_summaryLabel; }
    QLabel* watchProblemLabel() const { return m_watchProblemLabel; }
    QPushButton* clearFinishedButton() const { return m_clearButton; }
    QPushButton* exportButton() const { return m_exportButton; }
    QPushButton* resumeLineButton() const { return m_resumeButton; }

signals:
    // The row's session window should come to the front.
    void raiseSessionRequested(BenchKey key);
    // The technician chose "Name slot..." on the row.
    void nameSlotRequested(BenchKey key);
    // The technician resumes the line the guard stopped.
    void resumeLineRequested();

public slots:
    void ExportClick();

protected:
    // Enter on a row of the table brings its session window up, as a double-click does.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        BenchKey key;
        SessionSnapshot snapshot;
        std::string order;
    };
    // The modem serial column as wide as this many digits of the table's font.
    static constexpr int kSerialDigitsShown = 17;
    void FitSerialColumn();
    int RowOf(BenchKey key) const;
    void ShowRow(int row);
    void UpdateSummary();

    std::vector<Row> m_rows;
    BenchKey m_lastRowKey = 0;
    QTableWidget* m_table = nullptr;
    QLabel* m_summaryLabel = nullptr;
    QLabel* m_watchProblemLabel = nullptr;
    QLabel* m_lineLabel = nullptr;
    QPushButton* m_resumeButton = nullptr;
    QPushButton* m_clearButton = nullptr;
    QPushButton* m_exportButton = nullptr;
};

// One column of the bench: its header, its cell in the view (null: not shown there) and in
// the CSV export (null: not exported). The view and the export both read this one table, so
// a column is one entry here (and one in BenchView::Column when the view shows it).
struct BenchColumn {
    const char* header;
    std::string (*view)(const SessionSnapshot&);
    std::string (*csv)(const SessionSnapshot&);
};
const std::vector<BenchColumn>& BenchColumns();

// "2 upgraded, 2 failed": the counts of upgraded, up to date, failed, other ended and
// running sessions, those that are not zero; "" without sessions.
std::string BenchSummary(const std::vector<SessionSnapshot>& sessions);
// The state column: the state text and, while the whole upgrade's time left is known,
// "(upgrade 1:35 left)" - the files still to send at the measured rate plus the sequence's
// fixed pauses.
std::string BenchStateText(const SessionSnapshot& session);
// The progress bar's text for the file being sent: "45 % 1 902 B/s 0:31 left" (rate and
// time left only once measured); "" while no file is sent.
std::string BenchProgressText(const SessionSnapshot& session);
// Percent of the file sent, 0..100, rounded down; -1 while no file is sent.
int BenchProgressPercent(const SessionSnapshot& session);
// 0:31, 12:05, 1:02:03.
std::string BenchDuration(std::chrono::milliseconds duration);
// The rows as CSV (RFC 4180, CR LF), one line of column names first.
std::string BenchCsv(const std::vector<SessionSnapshot>& sessions);
