#include "app/historywindow.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenuBar>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "app/historyprint.h"
#include "app/mainfrm.h"
#include "support/boxanswerer.h"
#include "support/pty.h"
#include "urlcatcher.h"

namespace {

UpgradeRecord Record(const std::string& ended, const std::string& port, const std::string& outcome,
                     std::optional<std::string> error = std::nullopt) {
    UpgradeRecord r;
    r.started = ended;
    r.ended = ended;
    r.port = port;
    r.device_type = "NVX-310 III";
    r.version_before = "R7.46.0.201108091301.Q2687RD 2131816 080911 17:01";
    r.version_after = outcome == "upgraded"
                          ? std::optional<std::string>("R7.47.0.201108091301.Q2687RD 2131816")
                          : std::nullopt;
    if (outcome == "upgraded")
        r.adapter_serial = "FT123456";
    r.release_wanted = "R7.47.0";
    r.outcome = outcome;
    r.error = std::move(error);
    return r;
}

// What a signed release's record holds: its image's SHA-256 and the fingerprint of the key
// that signed its SHA256SUMS.
const std::string kImageSha256 =
    "5b0c3f1a9e27d4c68b1f03e5a7d29c4e6f8a0b1c2d3e4f5a6b7c8d9e0f1a2b3c";
const std::string kSigner = "9D3F0A41C7B2E8D516AF2D7C58E7A4B12C6D90F3";

// Written out of time order, with a damaged line among them.
void WriteHistory(const std::string& path) {
    for (const UpgradeRecord& r :
         {Record("2024-05-02T08:00:00.000Z", "COM2", "upgraded"),
          Record("2024-05-01T08:00:00.000Z", "COM1", "failed", "ERROR: Flash not cleared!"),
          Record("2024-05-03T08:00:00.000Z", "COM3", "failed", "a \"quoted\", text\nwith a line"),
          Record("2024-05-02T09:00:00.000Z", "COM4", "declined")}) {
        std::string error;
        ASSERT_TRUE(AppendHistoryRecord(path, r, &error)) << error;
    }
}

QStringList Column(const QTableWidget& table, int column) {
    QStringList cells;
    for (int row = 0; row < table.rowCount(); ++row)
        cells << table.item(row, column)->text();
    return cells;
}

// "Which firmware did this modem get, and when": its records only, whatever port it was on.
TEST(HistoryWindow, FiltersByTheModemsSerialNumber) {
    TempDir dir;
    const auto onModem = [](UpgradeRecord r, const char* serial) {
        r.modem_serial = serial;
        return r;
    };
    for (const UpgradeRecord& r :
         {onModem(Record("2024-05-01T08:00:00.000Z", "COM1", "failed"), "354270090000001"),
          onModem(Record("2024-05-02T08:00:00.000Z", "COM2", "upgraded"), "354270090000002"),
          onModem(Record("2024-05-03T08:00:00.000Z", "COM3", "upgraded"), "354270090000001"),
          Record("2024-05-04T08:00:00.000Z", "COM4", "upgraded")}) {
        std::string error;
        ASSERT_TRUE(AppendHistoryRecord(dir.File("h.jsonl"), r, &error)) << error;
    }
    HistoryWindow window(dir.File("h.jsonl"));
    EXPECT_EQ(window.ShownRecords().size(), 4u);
    window.modemFilter()->setText("0000001");
    ASSERT_EQ(window.ShownRecords().size(), 2u);
    EXPECT_EQ(window.ShownRecords()[0].port, "COM3");
    EXPECT_EQ(window.ShownRecords()[1].port, "COM1");
    window.outcomeFilter()->setCurrentText("upgraded");
    ASSERT_EQ(window.ShownRecords().size(), 1u);
    window.modemFilter()->clear();
    window.outcomeFilter()->setCurrentIndex(0);
    EXPECT_EQ(window.ShownRecords().size(), 4u);
}

TEST(HistoryWindow, ListsNewestFirstFiltersAndExportsWhatItShows) {
    TempDir dir;
    WriteHistory(dir.File("h.jsonl"));
    HistoryWindow window(dir.File("h.jsonl"));
    const QTableWidget& table = *window.table();

    EXPECT_EQ(Column(table, 1), (QStringList{"COM3", "COM4", "COM2", "COM1"}));
    EXPECT_EQ(table.item(0, 0)->text().toStdString(), LocalTimeText("2024-05-03T08:00:00.000Z"));
    EXPECT_EQ(table.item(2, 2)->text(), "FT123456");
    EXPECT_EQ(table.item(2, 4)->text(), QString::fromUtf8("R7.46.0 \u2192 R7.47.0"));
    EXPECT_NE(table.item(2, 4)->toolTip().indexOf("R7.46.0.201108091301.Q2687RD 2131816"), -1);
    EXPECT_EQ(table.item(2, 5)->text(), "R7.47.0");
    EXPECT_EQ(table.item(2, 6)->text(), "upgraded");
    EXPECT_EQ(table.item(3, 7)->text(), "ERROR: Flash not cleared!");

    // At the window's own size, Outcome and Error are in view without scrolling.
    window.show();
    const int outcome = table.horizontalHeader()->logicalIndex(6);
    EXPECT_LE(table.columnViewportPosition(outcome) + table.columnWidth(outcome),
              table.viewport()->width());
    EXPECT_LT(table.columnViewportPosition(7) + 40, table.viewport()->width());

    window.outcomeFilter()->setCurrentText("failed");
    EXPECT_EQ(Column(table, 1), (QStringList{"COM3", "COM1"}));
    ASSERT_EQ(window.ShownRecords().size(), 2u);

    std::string error;
    ASSERT_TRUE(window.ExportCsv(dir.File("out.csv"), &error)) << error;
    const std::string csv = dir.ReadFile("out.csv");
    EXPECT_EQ(csv, HistoryCsv(window.ShownRecords()));
    const std::string header = "Time,Port,Device type,Version before,Version after,Outcome,Error,";
    EXPECT_EQ(csv.substr(0, header.size()), header);
    EXPECT_NE(csv.find("\r\n2024-05-03T08:00:00.000Z,COM3,NVX-310 III,"
                       "R7.46.0.201108091301.Q2687RD 2131816 080911 17:01,,failed,"
                       "\"a \"\"quoted\"\", text\nwith a line\",R7.47.0,"),
              std::string::npos);
    EXPECT_LT(csv.find("COM3"), csv.find("COM1"));
    EXPECT_EQ(csv.find("COM2"), std::string::npos);

    // Records written after the window opened come with Refresh; the filter stays.
    AppendHistoryRecord(dir.File("h.jsonl"), Record("2024-05-04T08:00:00.000Z", "COM5", "failed"),
                        &error);
    window.Refresh();
    EXPECT_EQ(Column(table, 1), (QStringList{"COM5", "COM3", "COM1"}));
    window.outcomeFilter()->setCurrentText("All");
    EXPECT_EQ(table.rowCount(), 5);

    EXPECT_FALSE(window.ExportCsv(dir.File("no/such/dir/out.csv"), &error));

    // The export tells where the file went, or why it did not.
    BoxAnswerer boxes;
    window.ExportAndTell(QString::fromStdString(dir.File("report.csv")));
    window.ExportAndTell(QString::fromStdString(dir.File("no/such/dir/out.csv")));
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[0], "5 records exported to " + dir.File("report.csv"));
    EXPECT_EQ(dir.ReadFile("report.csv"), HistoryCsv(window.ShownRecords()));
    EXPECT_NE(boxes.texts[1].find("cannot be written"), std::string::npos) << boxes.texts[1];
}

TEST(HistoryWindow, TimesAndReleasesForPeople) {
    EXPECT_EQ(LocalTimeText("not a time"), "not a time");
    // Local time to the minute, whatever the zone.
    const std::string local = LocalTimeText("2026-12-16T21:28:03.123Z");
    ASSERT_EQ(local.size(), 16u) << local;
    EXPECT_EQ(local.substr(13), ":28");
    EXPECT_EQ(ShortVersion("R7.47.0.201108091301.Q2687RD 2131816 080911 17:01"), "R7.47.0");
    EXPECT_EQ(ShortVersion(" R7.46 x"), "R7.46");
    EXPECT_EQ(ShortVersion("Beta-build 7"), "Beta-build");
    EXPECT_EQ(ShortVersion(std::nullopt), "\u2013");
    // A folder the user can write, for the report.
    EXPECT_EQ(::access(ExportFolder().c_str(), W_OK), 0) << ExportFolder();
}

// What was flashed, at a glance: the image's hash by its first 12 digits and the signing key
// by its long key ID (a fingerprint's last 16 digits), the whole values in the tool tips; a
// release checked without keys is "unsigned", a session that ended before its files were
// checked shows neither.
TEST(HistoryWindow, ShowsTheImagesHashAndItsSignerShortWithTheWholeInTheTip) {
    struct Case {
        const char* name;
        std::optional<std::string> image, signer;
        QString imageCell, signerCell, imageTip, signerTip;
    };
    const QString image = QString::fromStdString(kImageSha256);
    const QString signer = QString::fromStdString(kSigner);
    const std::vector<Case> cases = {
        {"signed", kImageSha256, kSigner, "5b0c3f1a9e27", "58E7A4B12C6D90F3", image, signer},
        {"unsigned", kImageSha256, "", "5b0c3f1a9e27", "unsigned", image,
         "Not signed: no trusted keys were set"},
        {"not checked", std::nullopt, std::nullopt, "", "", "", ""},
        {"short values", "5b0c", "C6D90F3", "5b0c", "C6D90F3", "5b0c", "C6D90F3"},
    };
    TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each a day older than the one before, so the window lists them in this order.
        UpgradeRecord r = Record("2024-05-" + std::to_string(20 - i) + "T08:00:00.000Z",
                                 "COM" + std::to_string(i + 1), "upgraded");
        r.image_sha256 = cases[i].image;
        r.signer = cases[i].signer;
        std::string error;
        ASSERT_TRUE(AppendHistoryRecord(dir.File("h.jsonl"), r, &error)) << error;
    }
    HistoryWindow window(dir.File("h.jsonl"));
    const QTableWidget& table = *window.table();
    ASSERT_EQ(table.columnCount(), 11);
    EXPECT_EQ(table.horizontalHeaderItem(9)->text(), "Image SHA-256");
    EXPECT_EQ(table.horizontalHeaderItem(10)->text(), "Signed by");
    ASSERT_EQ(table.rowCount(), static_cast<int>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int row = static_cast<int>(i);
        EXPECT_EQ(table.item(row, 9)->text(), c.imageCell) << c.name;
        EXPECT_EQ(table.item(row, 10)->text(), c.signerCell) << c.name;
        EXPECT_EQ(table.item(row, 9)->toolTip(), c.imageTip) << c.name;
        EXPECT_EQ(table.item(row, 10)->toolTip(), c.signerTip) << c.name;
    }
    // The CSV keeps the whole values.
    const std::string csv = HistoryCsv(window.ShownRecords());
    EXPECT_NE(csv.find(kImageSha256 + "," + kSigner), std::string::npos) << csv;
}

TEST(HistoryWindow, OpensFromTheMainMenuOnTheProgramsHistory) {
    TempDir dir;
    WriteHistory(dir.File("nvx310-upgrader-history.jsonl"));
    TMainFrm frame;
    frame.StartTimer()->stop();
    frame.SetSettingsFile(dir.File("nvx310-upgrader.ini"));
    frame.SetHistoryFile(dir.File("nvx310-upgrader-history.jsonl"));
    QMenu* menu = frame.menuBar()->actions().last()->menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "&History");
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0], frame.mnuHistory());

    frame.mnuHistory()->trigger();
    HistoryWindow* window = frame.historyWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->HistoryFile(), dir.File("nvx310-upgrader-history.jsonl"));
    EXPECT_EQ(window->table()->rowCount(), 4);
    frame.mnuHistory()->trigger();
    EXPECT_EQ(frame.historyWindow(), window); // one window, brought forward
}

// A record's trace is a path anyone who may append to the history wrote: only a plain file
// right inside the history's own traces folder opens, whatever the path says on its way.
TEST(HistoryWindow, OpensOnlyATraceOfItsOwnTracesFolder) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string history = dir.File("h.jsonl");
    fs::create_directories(dir.File("traces/sub"));
    fs::create_directories(dir.File("other/traces"));
    dir.WriteFile("traces/20240501-080000-000-COM1.txt", "0 session on COM1\n");
    dir.WriteFile("traces/sub/20240501-080000-000-COM2.txt", "deeper\n");
    dir.WriteFile("other/traces/20240501-080000-000-COM3.txt", "another history's\n");
    dir.WriteFile("secret.txt", "not a trace\n");
    fs::create_symlink(dir.File("secret.txt"), dir.File("traces/20240501-090000-000-COM4.txt"));
    fs::create_symlink(dir.File("traces/20240501-080000-000-COM1.txt"),
                       dir.File("traces/20240501-100000-000-COM5.txt"));
    fs::create_symlink(dir.File("traces"), dir.File("linked"));
    fs::create_directory(dir.File("traces/20240501-110000-000-COM6.txt"));
    ASSERT_EQ(::mkfifo(dir.File("traces/20240501-120000-000-COM7.txt").c_str(), 0600), 0);
    dir.WriteFile("traces/notes.txt", "the technician's\n");
    dir.WriteFile("traces/20240501-080000-000-COM1.log", "not a trace's name\n");
    fs::create_symlink(dir.File("traces/notes.txt"),
                       dir.File("traces/20240501-140000-000-COM8.txt"));

    const std::string own = fs::canonical(dir.File("traces/20240501-080000-000-COM1.txt"));
    struct Case {
        std::string trace;
        std::string opened; // "" for refused
    };
    const Case cases[] = {
        {dir.File("traces/20240501-080000-000-COM1.txt"), own},
        {dir.File("traces/../traces/20240501-080000-000-COM1.txt"), own},
        {dir.File("linked/20240501-080000-000-COM1.txt"), own},
        {dir.File("traces/20240501-100000-000-COM5.txt"), own}, // a link that stays inside
        {dir.File("traces/20240501-090000-000-COM4.txt"), ""},  // a link out of the folder
        {dir.File("traces/../secret.txt"), ""},
        {dir.File("secret.txt"), ""},
        {dir.File("traces/sub/20240501-080000-000-COM2.txt"), ""},
        {dir.File("other/traces/20240501-080000-000-COM3.txt"), ""},
        {dir.File("traces/20240501-110000-000-COM6.txt"), ""}, // a folder
        {dir.File("traces/20240501-120000-000-COM7.txt"), ""}, // a pipe
        {dir.File("traces/20240501-130000-000-gone.txt"), ""},
        {dir.File("traces/notes.txt"), ""}, // a plain file of the folder, not a trace
        {dir.File("traces/20240501-080000-000-COM1.log"), ""},
        {dir.File("traces/20240501-140000-000-COM8.txt"),
         ""}, // named as one, to a file that is not
        {dir.File("traces"), ""},
        {"/etc/passwd", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string refused;
        EXPECT_EQ(TraceToOpen(history, c.trace, &refused), c.opened) << c.trace;
        EXPECT_EQ(refused.empty(), !c.opened.empty()) << c.trace << ": " << refused;
    }
    // Without a traces folder nothing opens.
    EXPECT_EQ(TraceToOpen(dir.File("other/h.jsonl"), dir.File("secret.txt")), "");

    // The window: its own trace goes to the desktop, another path only to a box saying why.
    const auto withTrace = [](UpgradeRecord r, const std::string& trace) {
        r.trace = trace;
        return r;
    };
    for (const UpgradeRecord& r :
         {withTrace(Record("2024-05-01T08:00:00.000Z", "COM1", "upgraded"),
                    dir.File("traces/20240501-080000-000-COM1.txt")),
          withTrace(Record("2024-05-02T08:00:00.000Z", "COM4", "failed"),
                    dir.File("traces/20240501-090000-000-COM4.txt")),
          Record("2024-05-03T08:00:00.000Z", "COM8", "failed")}) {
        std::string error;
        ASSERT_TRUE(AppendHistoryRecord(history, r, &error)) << error;
    }
    HistoryWindow window(history);
    ASSERT_EQ(Column(*window.table(), 1), (QStringList{"COM8", "COM4", "COM1"}));
    UrlCatcher opened("file");
    BoxAnswerer boxes;
    window.OpenTrace(0); // no trace: nothing happens
    window.OpenTrace(1);
    window.OpenTrace(2);
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(opened.urls[0].toLocalFile().toStdString(), own);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find("20240501-090000-000-COM4.txt"), std::string::npos)
        << boxes.texts[0];
    EXPECT_NE(boxes.texts[0].find("not opened"), std::string::npos) << boxes.texts[0];
}

// What std::FILE `file` holds.
std::string Printed(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

// --history shows the window's columns; a line written before some of the fields existed
// shows with them empty, and --json prints it as it is stored.
TEST(HistoryPrint, TableShowsTheWindowsColumnsAndOlderLines) {
    TempDir dir;
    UpgradeRecord upgraded = Record("2024-05-02T08:00:00.000Z", "COM2", "upgraded");
    upgraded.image_sha256 = kImageSha256;
    upgraded.signer = kSigner;
    QJsonObject object =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(RecordToJsonLine(Record(
                "2024-05-01T08:00:00.000Z", "COM1", "failed", "ERROR: Flash\nnot  cleared!"))))
            .object();
    for (const char* key :
         {"adapter_serial", "hardware", "version_after", "plugin_before", "plugin_after",
          "image_sha256", "signer"})
        object.remove(QLatin1String(key));
    const std::string older = QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
    dir.WriteFile("h.jsonl", older + "\n" + RecordToJsonLine(upgraded) + "\n");

    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    EXPECT_EQ(PrintHistory(dir.File("h.jsonl"), HistoryFormat::Table, out, stderr), 0);
    const std::string spaces(16, ' ');
    EXPECT_EQ(Printed(out),
              "End" + spaces.substr(0, 15) + "Port  Adapter serial  Device type  Release" +
                  spaces.substr(0, 12) + "Wanted   Outcome   Error" + spaces + spaces.substr(0, 6) +
                  "Modem serial  SHA-256       Signed by\n" + LocalTimeText(upgraded.ended) +
                  "  COM2  FT123456" + spaces.substr(0, 8) +
                  "NVX-310 III  R7.46.0 \u2192 R7.47.0  R7.47.0  upgraded  " + spaces + spaces +
                  spaces.substr(0, 9) + "5b0c3f1a9e27  58E7A4B12C6D90F3\n" +
                  LocalTimeText("2024-05-01T08:00:00.000Z") + "  COM1" + spaces +
                  "  NVX-310 III  R7.46.0 \u2192 \u2013" + spaces.substr(0, 8) +
                  "R7.47.0  failed    ERROR: Flash not cleared!\n");
    std::fclose(out);

    out = std::tmpfile();
    ASSERT_TRUE(out);
    EXPECT_EQ(PrintHistory(dir.File("h.jsonl"), HistoryFormat::Json, out, stderr), 0);
    EXPECT_EQ(Printed(out), RecordToJsonLine(upgraded) + "\n" + older + "\n");
    std::fclose(out);
}

// A long error is cut to the terminal's width, and only the error: every other column stays
// whole (the image's hash and its signer at their short lengths), a line that fits stays as
// it is, and --csv and --json keep the whole text.
TEST(HistoryPrint, TableLinesKeepToTheTerminalsWidthByCuttingTheError) {
    const std::string longError =
        "ERROR: Downloader file: R7.48.0_Q2687RD.dwl not found! " + std::string(300, 'x');
    std::vector<UpgradeRecord> records{
        Record("2024-05-02T08:00:00.000Z", "COM2", "upgraded"),
        Record("2024-05-01T08:00:00.000Z", "COM1", "failed", longError)};
    records[1].modem_serial = "354270090123456";
    records[1].image_sha256 = kImageSha256;
    records[1].signer = kSigner;
    const auto characters = [](const std::string& line) {
        std::size_t shown = 0;
        for (unsigned char c : line)
            shown += (c & 0xC0) != 0x80;
        return shown;
    };
    const auto lines = [](const std::string& text) {
        std::vector<std::string> split;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            split.push_back(text.substr(start, end - start));
        return split;
    };
    const std::string whole = HistoryTable(records, std::nullopt);
    std::size_t widest = 0;
    for (const std::string& line : lines(whole))
        widest = std::max(widest, characters(line));
    ASSERT_GT(widest, 300u);

    // The other columns take 140 characters here.
    for (const std::size_t width : {std::size_t{165}, std::size_t{180}, std::size_t{200}}) {
        const std::string table = HistoryTable(records, width);
        const std::vector<std::string> cut = lines(table);
        ASSERT_EQ(cut.size(), 3u);
        for (const std::string& line : cut)
            EXPECT_LE(characters(line), width) << width << ": " << line;
        EXPECT_EQ(characters(cut[2]), width); // the cut line fills the width exactly
        EXPECT_NE(cut[2].find("failed    ERROR: Downloader fil"), std::string::npos) << cut[2];
        EXPECT_NE(cut[2].find("\u2026  354270090123456  5b0c3f1a9e27  58E7A4B12C6D90F3"),
                  std::string::npos)
            << cut[2];
        EXPECT_EQ(cut[0].rfind("End ", 0), 0u) << cut[0];
    }
    // Room enough: whole. Narrower than the other columns: they give up room too, every
    // line within the width whatever it is.
    EXPECT_EQ(HistoryTable(records, widest), whole);
    for (const std::size_t width : {std::size_t{100}, std::size_t{80}, std::size_t{20}}) {
        const std::vector<std::string> narrow = lines(HistoryTable(records, width));
        ASSERT_EQ(narrow.size(), 3u);
        for (const std::string& line : narrow)
            EXPECT_LE(characters(line), width) << width << ": " << line;
    }
    EXPECT_NE(lines(HistoryTable(records, 100))[2].find("ERROR: Down"), std::string::npos);

    // Not a terminal: whole lines, unless COLUMNS says otherwise; CSV and JSON always whole.
    TempDir dir;
    for (const UpgradeRecord& r : records) {
        std::string error;
        ASSERT_TRUE(AppendHistoryRecord(dir.File("h.jsonl"), r, &error)) << error;
    }
    const char* saved = std::getenv("COLUMNS");
    const std::string restore = saved ? saved : "";
    for (const auto& [columns, format, longest] :
         {std::tuple{"", HistoryFormat::Table, widest},
          std::tuple{"150", HistoryFormat::Table, std::size_t{150}},
          std::tuple{"150", HistoryFormat::Csv, std::size_t{0}},
          std::tuple{"150", HistoryFormat::Json, std::size_t{0}}}) {
        if (*columns)
            ::setenv("COLUMNS", columns, 1);
        else
            ::unsetenv("COLUMNS");
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(out);
        EXPECT_EQ(PrintHistory(dir.File("h.jsonl"), format, out, stderr), 0);
        const std::string printed = Printed(out);
        std::fclose(out);
        if (format == HistoryFormat::Table) {
            std::size_t printedWidest = 0;
            for (const std::string& line : lines(printed))
                printedWidest = std::max(printedWidest, characters(line));
            EXPECT_EQ(printedWidest, longest) << "COLUMNS=" << columns;
        } else {
            EXPECT_NE(printed.find(longError), std::string::npos);
        }
    }
    if (saved)
        ::setenv("COLUMNS", restore.c_str(), 1);
    else
        ::unsetenv("COLUMNS");
}

// A terminal's own width counts, whatever COLUMNS says.
TEST(HistoryPrint, ATerminalsWidthComesFromTheTerminal) {
    PtyPair pty;
    const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    winsize size{};
    size.ws_col = 93;
    size.ws_row = 30;
    ASSERT_EQ(::ioctl(fd, TIOCSWINSZ, &size), 0);
    std::FILE* out = ::fdopen(fd, "w");
    ASSERT_TRUE(out);
    EXPECT_EQ(TerminalColumns(out), std::optional<std::size_t>(93));
    size.ws_col = 0; // a terminal that does not know its width
    ASSERT_EQ(::ioctl(fd, TIOCSWINSZ, &size), 0);
    const char* saved = std::getenv("COLUMNS");
    const std::string restore = saved ? saved : "";
    ::unsetenv("COLUMNS");
    EXPECT_EQ(TerminalColumns(out), std::optional<std::size_t>(kDefaultTerminalColumns));
    ::setenv("COLUMNS", "132", 1);
    EXPECT_EQ(TerminalColumns(out), std::optional<std::size_t>(132));
    if (saved)
        ::setenv("COLUMNS", restore.c_str(), 1);
    else
        ::unsetenv("COLUMNS");
    std::fclose(out);
}

} // namespace
