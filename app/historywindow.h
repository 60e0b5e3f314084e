#pragma once
// The upgrade history window: the records of one history file, newest first, narrowed to
// one outcome on request, and exported as CSV for a service report exactly as shown. Times
// are local, releases short ("R7.46.0 → R7.47.0", the whole version text in the tool tip).
// A plain top-level window on the user-interface thread; it reads the file when opened and
// on Refresh, and never writes it. A record's trace opens only from the history's own traces
// folder.

#include <QWidget>
#include <string>
#include <vector>

#include "history/upgradehistory.h"

class QComboBox;
class QLineEdit;
class QLabel;
class QPushButton;
class QTableWidget;

// Newest first (by the time the attempt ended; equal times latest in the file first), then
// only the records of `outcome` unless it is empty.
std::vector<UpgradeRecord> HistoryRowsShown(std::vector<UpgradeRecord> records,
                                            const std::string& outcome);

// The folder Export CSV starts in: the user's documents folder, else the home folder,
// whichever the user can write.
std::string ExportFolder();

// The trace a record names, as the window opens it: the path of a regular file right inside
// the traces folder beside `historyFile`, links resolved (a link out of the folder leads out
// and is refused). Empty, with the reason in `refused`, for anything else.
std::string TraceToOpen(const std::string& historyFile, const std::string& trace,
                        std::string* refused = nullptr);

// Writes `text` to `path`, replacing the file. False with a reason in `error` on failure.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error);

class HistoryWindow : public QWidget {
    Q_OBJECT
public:
    explicit HistoryWindow(std::string historyFile, QWidget* parent = nullptr);

    const std::string& HistoryFile() const { return m_historyFile; }
    QTableWidget* table() const { return m_table; }
    QComboBox* outcomeFilter() const { return m_outcomeFilter; }
    // Keeps the records of the modems whose serial number holds its text.
    QLineEdit* modemFilter() const { return m_modemFilter; }
    QPushButton* refreshButton() const { return m_refreshButton; }
    QPushButton* exportButton() const { return m_exportButton; }
    // The records in the table, top to bottom.
    const std::vector<UpgradeRecord>& ShownRecords() const { return m_shown; }

    // The shown records as CSV into `path`.
    bool ExportCsv(const std::string& path, std::string* error) const;
    // Opens the trace of the record in `row` with the desktop's viewer (a double click on
    // the row); a trace TraceToOpen refuses gets a box saying why instead.
    void OpenTrace(int row);
    // ExportCsv, then a box naming the file written (or saying why it was not).
    void ExportAndTell(const QString& path);

public slots:
    void Refresh();
    void ExportClick();

private:
    void showRecords();

    std::string m_historyFile;
    std::vector<UpgradeRecord> m_records; // file order
    std::vector<UpgradeRecord> m_shown;
    QTableWidget* m_table = nullptr;
    QComboBox* m_outcomeFilter = nullptr;
    QLineEdit* m_modemFilter = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_exportButton = nullptr;
    QLabel* m_countLabel = nullptr;
};
