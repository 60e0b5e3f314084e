#include "history/upgradehistory.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "serial/adapterserial.h"
#include "support/pty.h"

namespace {

UpgradeRecord FullRecord() {
    UpgradeRecord r;
    r.started = "2024-05-01T10:20:00.001Z";
    r.ended = "2024-05-01T10:29:59.999Z";
    r.user = "tech";
    r.port = "COM7";
    r.device = "/dev/ttyUSB0";
    r.adapter_serial = "FT1234";
    r.device_type = "NVX-310 III";
    r.hardware = "2687RD";
    r.version_before = "R7.46.0 \xff\"x\" Q2687RD"; // a byte that is not UTF-8, and quotes
    r.release_wanted = "R7.47.0";
    r.version_after = "R7.47.0 Q2687RD \xc3\xa9"; // valid UTF-8 stays as it is
    r.plugin_before = false;
    r.plugin_after = true;
    r.files = {{"dwl.dwl", 16384, std::string(64, 'a'), "sent", 8.5},
               {"R7.47.0_Q2687RD.dwl", 65536, std::string(64, 'b'), "failed", 30.25},
               {"ads_WIPSoft_256KB.wpb.dwl", 24576, std::string(64, 'c'), "not sent", 0}};
    r.outcome = "failed";
    r.error = "line one\nline two\ttab\x01";
    r.interrupted_session = "traces/20240501-101500-000-COM7.txt";
    r.image_sha256 = std::string(64, 'b');
    r.signer = "0123456789ABCDEF0123456789ABCDEF01234567";
    return r;
}

TEST(UpgradeHistory, JsonLineCarriesEveryKey) {
    const std::string line = RecordToJsonLine(FullRecord());
    EXPECT_EQ(line.find('\n'), std::string::npos);

    QJsonParseError error{};
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_EQ(o.keys(), (QStringList{"adapter_serial", "device", "device_type", "ended", "error",
                                     "files", "hardware", "image_sha256", "interrupted_session",
                                     "modem_serial", "outcome", "plugin_after", "plugin_before",
                                     "port", "release_wanted", "signer", "slot", "started",
                                     "trace", "user", "version_after", "version_before"}));
    EXPECT_EQ(o["started"].toString(), "2024-05-01T10:20:00.001Z");
    EXPECT_EQ(o["ended"].toString(), "2024-05-01T10:29:59.999Z");
    EXPECT_EQ(o["user"].toString(), "tech");
    EXPECT_EQ(o["port"].toString(), "COM7");
    EXPECT_EQ(o["device"].toString(), "/dev/ttyUSB0");
    EXPECT_EQ(o["adapter_serial"].toString(), "FT1234");
    EXPECT_EQ(o["device_type"].toString(), "NVX-310 III");
    EXPECT_EQ(o["hardware"].toString(), "2687RD");
    EXPECT_EQ(o["version_before"].toString(), QString::fromUtf8("R7.46.0 \uFFFD\"x\" Q2687RD"));
    EXPECT_EQ(o["release_wanted"].toString(), "R7.47.0");
    EXPECT_EQ(o["version_after"].toString(), QString::fromUtf8("R7.47.0 Q2687RD \u00e9"));
    EXPECT_EQ(o["plugin_before"], QJsonValue(false));
    EXPECT_EQ(o["plugin_after"], QJsonValue(true));
    EXPECT_EQ(o["outcome"].toString(), "failed");
    EXPECT_EQ(o["error"].toString(), "line one\nline two\ttab\x01");
    const QJsonArray files = o["files"].toArray();
    ASSERT_EQ(files.size(), 3);
    const QJsonObject image = files[1].toObject();
    EXPECT_EQ(image.keys(), (QStringList{"name", "result", "seconds", "sha256", "size"}));
    EXPECT_EQ(image["name"].toString(), "R7.47.0_Q2687RD.dwl");
    EXPECT_EQ(image["size"].toInteger(), 65536);
    EXPECT_EQ(image["sha256"].toString(), QString(64, 'b'));
    EXPECT_EQ(image["result"].toString(), "failed");
    EXPECT_DOUBLE_EQ(image["seconds"].toDouble(), 30.25);

    // Read back: the same record, the stray byte replaced.
    const auto back = RecordFromJsonLine(line);
    ASSERT_TRUE(back);
    UpgradeRecord expected = FullRecord();
    expected.version_before = "R7.46.0 \xef\xbf\xbd\"x\" Q2687RD";
    EXPECT_EQ(RecordToJsonLine(*back), RecordToJsonLine(expected));
}

TEST(UpgradeHistory, AbsentValuesAreNull) {
    UpgradeRecord r;
    r.started = r.ended = "2024-05-01T10:20:00.000Z";
    r.port = "COM99";
    r.outcome = "aborted";
    const std::string line = RecordToJsonLine(r);
    EXPECT_EQ(line,
              R"({"started":"2024-05-01T10:20:00.000Z","ended":"2024-05-01T10:20:00.000Z",)"
              R"("user":"","port":"COM99","device":"","adapter_serial":null,"device_type":"",)"
              R"("hardware":null,"version_before":null,"release_wanted":"",)"
              R"("version_after":null,"plugin_before":null,"plugin_after":null,"files":[],)"
              R"("outcome":"aborted","error":null,"slot":null,"modem_serial":null,"trace":null,)"
              R"("interrupted_session":null,"image_sha256":null,"signer":null})");
    const auto back = RecordFromJsonLine(line);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->adapter_serial || back->hardware || back->version_before ||
                 back->version_after || back->plugin_before || back->plugin_after || back->error);
}

TEST(UpgradeHistory, AppendKeepsEarlierBytesAndStartsANewLineAfterACutOne) {
    TempDir dir;
    const std::string path = dir.File("nvx310-upgrader-history.jsonl");
    std::string error;
    ASSERT_TRUE(AppendHistoryRecord(path, FullRecord(), &error)) << error;
    const std::string first = dir.ReadFile("nvx310-upgrader-history.jsonl");
    EXPECT_EQ(first, RecordToJsonLine(FullRecord()) + "\n");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u & ~mask);

    // What a write cut short by SIGKILL or power loss leaves behind.
    const std::string damaged = first + first.substr(0, 40);
    dir.WriteFile("nvx310-upgrader-history.jsonl", damaged);
    ASSERT_TRUE(AppendHistoryRecord(path, FullRecord(), &error)) << error;
    const std::string after = dir.ReadFile("nvx310-upgrader-history.jsonl");
    EXPECT_EQ(after, damaged + "\n" + first);
    EXPECT_EQ(ReadHistory(path).size(), 2u);

    // A missing folder is made (an installed copy's first record); a file in its way is not.
    EXPECT_TRUE(AppendHistoryRecord(dir.File("new/folder/h.jsonl"), FullRecord(), &error)) << error;
    EXPECT_EQ(ReadHistory(dir.File("new/folder/h.jsonl")).size(), 1u);
    dir.WriteFile("plain", "a file");
    EXPECT_FALSE(AppendHistoryRecord(dir.File("plain/h.jsonl"), FullRecord(), &error));
    EXPECT_EQ(error, dir.File("plain/h.jsonl") + ": cannot open (Not a directory)");
}

// A record of about `size` bytes that names its writer and number.
UpgradeRecord Numbered(int writer, int number, std::size_t size) {
    UpgradeRecord r = FullRecord();
    r.port = "W" + std::to_string(writer);
    r.device = std::to_string(number);
    r.error = std::string(size, static_cast<char>('a' + writer));
    return r;
}

// Two programs appending to one file at once, each with threads of its own: every record
// arrives, whole, on a line of its own.
TEST(UpgradeHistory, ConcurrentWritersLoseAndSplitNothing) {
    TempDir dir;
    const std::string path = dir.File("shared.jsonl");
    constexpr int kWriters = 4; // two processes with two threads each
    constexpr int kRecords = 150;
    const auto write = [&path](int writer) {
        bool ok = true;
        for (int i = 0; i < kRecords; ++i) {
            std::string error;
            // Sizes from a few hundred bytes to beyond a page and a pipe's atomic write.
            ok = AppendHistoryRecord(path, Numbered(writer, i, 100 + (i * 397) % 9000), &error) &&
                 ok;
        }
        return ok;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread other([&] { write(2); });
        const bool ok = write(3);
        other.join();
        ::_exit(ok ? 0 : 1);
    }
    auto other = std::async(std::launch::async, write, 1);
    EXPECT_TRUE(write(0));
    EXPECT_TRUE(other.get());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string text = dir.ReadFile("shared.jsonl");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, std::size_t{kWriters * kRecords}); // no damaged line among them
    std::vector<std::vector<bool>> seen(kWriters, std::vector<bool>(kRecords, false));
    for (const UpgradeRecord& r : ReadHistory(path)) {
        const int writer = r.port[1] - '0';
        const int number = std::stoi(r.device);
        ASSERT_TRUE(writer >= 0 && writer < kWriters && number >= 0 && number < kRecords);
        EXPECT_FALSE(seen[writer][number]) << r.port << " " << number;
        seen[writer][number] = true;
        EXPECT_EQ(*r.error, Numbered(writer, number, 100 + (number * 397) % 9000).error);
    }
    for (int writer = 0; writer < kWriters; ++writer)
        for (int number = 0; number < kRecords; ++number)
            EXPECT_TRUE(seen[writer][number]) << writer << " " << number;
}

// Another program's lock holds a writer off until it goes; one that stays is waited out
// and reported, with the file left as it was.
TEST(UpgradeHistory, AWriterWaitsForAnotherProgramsLock) {
    TempDir dir;
    const std::string path = dir.File("h.jsonl");
    std::string error;
    ASSERT_TRUE(AppendHistoryRecord(path, FullRecord(), &error)) << error;
    const std::string before = dir.ReadFile("h.jsonl");

    // Locks belong to an open file: this descriptor is another program as far as flock goes.
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto writer = std::async(std::launch::async, [&path] {
        std::string reason;
        const bool ok = AppendHistoryRecord(path, Numbered(1, 1, 10), &reason);
        return ok ? std::string() : reason;
    });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(dir.ReadFile("h.jsonl"), before);
    ASSERT_EQ(::flock(other, LOCK_UN), 0);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(writer.get(), "");
    EXPECT_EQ(ReadHistory(path).size(), 2u);

    const std::string two = dir.ReadFile("h.jsonl");
    ASSERT_EQ(::flock(other, LOCK_SH), 0); // a reader's lock holds writers off as well
    EXPECT_FALSE(
        AppendHistoryRecord(path, Numbered(1, 2, 10), &error, std::chrono::milliseconds(200)));
    EXPECT_EQ(error, path + ": locked by another program for more than 200 ms");
    EXPECT_EQ(dir.ReadFile("h.jsonl"), two);
    // Readers share: a reader is not held off by another.
    EXPECT_EQ(ReadHistory(path).size(), 2u);
    ::close(other);
}

// A write the file's size limit cuts short (as a full disk would) is taken back: the file is
// as it was, and the reason is the system's.
TEST(UpgradeHistory, ARecordCutShortIsTakenBack) {
    TempDir dir;
    const std::string path = dir.File("h.jsonl");
    std::string error;
    ASSERT_TRUE(AppendHistoryRecord(path, FullRecord(), &error)) << error;
    const std::string before = dir.ReadFile("h.jsonl");

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for a part of the record, not for all of it.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(before.size() + 50),
                           static_cast<rlim_t>(before.size() + 50)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string reason;
        const bool ok = AppendHistoryRecord(path, FullRecord(), &reason);
        const std::string told = ok ? "written" : reason;
        (void)!::write(pipeEnds[1], told.data(), told.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string told;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        told.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(told, path + ": cannot write (" + std::strerror(EFBIG) + ")");
    EXPECT_EQ(dir.ReadFile("h.jsonl"), before);

    // The next record goes straight after the last whole one.
    ASSERT_TRUE(AppendHistoryRecord(path, FullRecord(), &error)) << error;
    EXPECT_EQ(dir.ReadFile("h.jsonl"), before + before);
}

TEST(UpgradeHistory, ReaderSkipsDamagedLines) {
    TempDir dir;
    const std::string good = RecordToJsonLine(FullRecord());
    std::string missingKey = good;
    missingKey.erase(missingKey.find(",\"outcome\""),
                     std::string(",\"outcome\":\"failed\"").size());
    std::string wrongType = good;
    wrongType.replace(wrongType.find("\"size\":16384"), 12, "\"size\":\"16384\"");
    std::string huge = good;
    huge.replace(huge.find("\"size\":16384"), 12, "\"size\":1e300");
    std::string negative = good;
    negative.replace(negative.find("\"size\":16384"), 12, "\"size\":-1");
    std::string fraction = good;
    fraction.replace(fraction.find("\"size\":16384"), 12, "\"size\":1.5");
    std::string hugeSeconds = good;
    const std::string seconds = "\"seconds\":8.500";
    hugeSeconds.replace(hugeSeconds.find(seconds), seconds.size(), "\"seconds\":-1e300");
    UpgradeRecord second = FullRecord();
    second.outcome = "upgraded";
    dir.WriteFile("h.jsonl", good + "\n" + "garbage {\n" + "\n" + "[1,2,3]\n" + missingKey + "\n" +
                                 wrongType + "\r\n" + huge + "\n" + negative + "\n" + fraction +
                                 "\n" + hugeSeconds + "\n" + RecordToJsonLine(second) + "\r\n" +
                                 good.substr(0, good.size() / 2));
    const auto records = ReadHistory(dir.File("h.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].outcome, "failed");
    EXPECT_EQ(records[1].outcome, "upgraded");
    EXPECT_TRUE(ReadHistory(dir.File("missing.jsonl")).empty());
}

// A line as `good` with `change` made to its object: a key taken out or given another value.
std::string Changed(const std::string& good, const std::function<void(QJsonObject&)>& change) {
    QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(good)).object();
    change(object);
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A line written before a field existed lacks its key: the field reads as empty and the
// record as it was. Without its times, port or outcome a line is no record.
TEST(UpgradeHistory, AKeyAnOlderLineLacksReadsAsEmpty) {
    UpgradeRecord full = FullRecord();
    full.version_before = "R7.46.0 Q2687RD";
    const std::string good = RecordToJsonLine(full);
    struct Case {
        const char* key;
        std::function<void(UpgradeRecord&)> empty; // what the record reads as, or null: damaged
    };
    const Case cases[] = {
        {"adapter_serial", [](UpgradeRecord& r) { r.adapter_serial.reset(); }},
        {"user", [](UpgradeRecord& r) { r.user.clear(); }},
        {"device", [](UpgradeRecord& r) { r.device.clear(); }},
        {"device_type", [](UpgradeRecord& r) { r.device_type.clear(); }},
        {"hardware", [](UpgradeRecord& r) { r.hardware.reset(); }},
        {"version_before", [](UpgradeRecord& r) { r.version_before.reset(); }},
        {"release_wanted", [](UpgradeRecord& r) { r.release_wanted.clear(); }},
        {"version_after", [](UpgradeRecord& r) { r.version_after.reset(); }},
        {"plugin_before", [](UpgradeRecord& r) { r.plugin_before.reset(); }},
        {"plugin_after", [](UpgradeRecord& r) { r.plugin_after.reset(); }},
        {"files", [](UpgradeRecord& r) { r.files.clear(); }},
        {"error", [](UpgradeRecord& r) { r.error.reset(); }},
        {"interrupted_session", [](UpgradeRecord& r) { r.interrupted_session.reset(); }},
        {"image_sha256", [](UpgradeRecord& r) { r.image_sha256.reset(); }},
        {"signer", [](UpgradeRecord& r) { r.signer.reset(); }},
        {"started", nullptr},
        {"ended", nullptr},
        {"port", nullptr},
        {"outcome", nullptr},
    };
    for (const Case& c : cases) {
        const std::string older =
            Changed(good, [&c](QJsonObject& o) { o.remove(QLatin1String(c.key)); });
        ASSERT_EQ(older.find(std::string("\"") + c.key + "\""), std::string::npos) << older;
        const auto back = RecordFromJsonLine(older);
        if (!c.empty) {
            EXPECT_FALSE(back) << c.key;
            continue;
        }
        ASSERT_TRUE(back) << c.key;
        UpgradeRecord expected = full;
        c.empty(expected);
        EXPECT_EQ(RecordToJsonLine(*back), RecordToJsonLine(expected)) << c.key;
        EXPECT_EQ(HistoryCsvFields(*back), HistoryCsvFields(expected)) << c.key;
    }

    // In a file too, among the lines of today.
    TempDir dir;
    const std::string older = Changed(good, [](QJsonObject& o) {
        o.remove("adapter_serial");
        o.remove("hardware");
    });
    dir.WriteFile("h.jsonl", good + "\n" + older + "\n" + good + "\n");
    const auto records = ReadHistory(dir.File("h.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_FALSE(records[1].adapter_serial || records[1].hardware);
    EXPECT_EQ(records[1].version_after, full.version_after);
}

// Whether a line is new or old, a value of the wrong type makes it damaged.
TEST(UpgradeHistory, AKeyOfTheWrongTypeStaysDamaged) {
    const std::string good = RecordToJsonLine(FullRecord());
    ASSERT_TRUE(RecordFromJsonLine(good));
    const std::pair<const char*, QJsonValue> cases[] = {
        {"adapter_serial", 5},
        {"user", QJsonValue(QJsonValue::Null)},
        {"device_type", false},
        {"hardware", true},
        {"version_after", QJsonArray{"R7.47.0"}},
        {"plugin_before", "yes"},
        {"plugin_after", 1},
        {"files", QJsonObject{}},
        {"files", QJsonArray{1}},
        {"outcome", 1},
        {"error", QJsonObject{}},
        {"interrupted_session", 7},
        {"image_sha256", 7},
        {"signer", QJsonArray{}},
    };
    for (const auto& [key, value] : cases) {
        const std::string line =
            Changed(good, [&](QJsonObject& o) { o[QLatin1String(key)] = value; });
        EXPECT_FALSE(RecordFromJsonLine(line)) << line;
        // Nor does the missing key of an older line excuse it.
        const std::string older = Changed(line, [](QJsonObject& o) { o.remove("adapter_serial"); });
        if (std::string(key) != "adapter_serial") {
            EXPECT_FALSE(RecordFromJsonLine(older)) << older;
        }
    }
}

TEST(UpgradeHistory, CsvQuotesWhatNeedsItAndNeverWritesAFormula) {
    struct Row {
        std::string error;
        std::string written;
    };
    const Row rows[] = {
        {"plain", "plain"},
        {"a, b", "\"a, b\""},
        {"say \"no\"", "\"say \"\"no\"\"\""},
        {"one\ntwo", "\"one\ntwo\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"", ""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+WIND: 4", "'+WIND: 4"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t'=1"},
        {"\r=1", "\"'\r'=1\""},
        {"a=1", "a=1"},
        {" =1", " =1"},
        {"'quoted", "'quoted"},
    };
    for (const Row& row : rows) {
        UpgradeRecord r;
        r.ended = "2024-05-01T10:29:59.999Z";
        r.port = "COM7";
        r.outcome = "failed";
        r.error = row.error;
        const std::string csv = HistoryCsv({r});
        const std::string header = "Time,Port,Device type,Version before,Version after,Outcome,"
                                   "Error,Release wanted,Hardware,Adapter serial,Device,User,"
                                   "Started,Slot,Modem serial,Trace,Interrupted session,"
                                   "Image SHA-256,Signed by\r\n";
        EXPECT_EQ(csv, header + "2024-05-01T10:29:59.999Z,COM7,,,,failed," + row.written +
                           ",,,,,,,,,,,,\r\n")
            << row.error;
    }
}

// A spreadsheet set to ';' (or to TAB, or one that takes quotes and line breaks as text)
// starts a cell inside our field: each part that would start a formula is defused too.
TEST(UpgradeHistory, CsvDefusesAFormulaAfterEveryPlaceACellMayStart) {
    struct Row {
        std::string field;
        std::string cell;
    };
    const Row rows[] = {
        {"R7;=cmd", "\"R7;'=cmd\""},
        {"R7;cmd", "\"R7;cmd\""},
        {"a;b;+c", "\"a;b;'+c\""},
        {"a,-1", "\"a,'-1\""},
        {"a, -1", "\"a, -1\""},
        {"x\t@SUM(A1)", "x\t'@SUM(A1)"},
        {"x\n=1", "\"x\n'=1\""},
        {"x\r\n+1", "\"x\r\n'+1\""},
        {"say \"=1\"", "\"say \"\"'=1\"\"\""},
        {"=a;=b", "\"'=a;'=b\""},
        {";;=x", "\";;'=x\""},
        {"a;", "\"a;\""},
        {"a;\t=b", "\"a;'\t'=b\""},
        {"a=b;c=d", "\"a=b;c=d\""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CsvCell(row.field), row.cell) << row.field;
}

// However a spreadsheet splits a row of ours - at ',', ';' or TAB, at quotes it does not take
// as ours, at line breaks - no cell starts a formula.
TEST(UpgradeHistory, CsvRowStartsNoFormulaWhereverItIsSplit) {
    const std::vector<std::string> fields = {
        "=1+1",  "R7;=cmd", "a,+b", "x\t-1", "q\"@x",
        "l\n=2", "c\r+3",   ";=;=", "\"=\"", "+WIND: 4;@x,=y\t-z",
        "ok",    "",        "-",    "a;;;-"};
    std::string row = CsvRow(fields);
    ASSERT_EQ(row.substr(row.size() - 2), "\r\n");
    row.resize(row.size() - 2);
    for (const char separator : std::string(",;\t\"\r\n")) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = row.find(separator, start);
            const std::string cell = row.substr(start, end - start);
            if (!cell.empty()) {
                EXPECT_EQ(std::string("=+-@\t\r").find(cell.front()), std::string::npos)
                    << "split at " << int(separator) << ": " << cell;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
}

TEST(UpgradeHistory, PathsTimesAndLogin) {
    EXPECT_EQ(HistoryPathFor("/opt/nvx/nvx310-upgrader.ini"),
              "/opt/nvx/nvx310-upgrader-history.jsonl");
    EXPECT_EQ(HistoryPathFor("/opt/nvx/settings"), "/opt/nvx/settings-history.jsonl");
    EXPECT_EQ(HistoryPathFor("/opt/nvx.ini/x.INI"), "/opt/nvx.ini/x.INI-history.jsonl");

    using namespace std::chrono;
    const sys_time<milliseconds> when = sys_days{2024y / 2 / 29} + 23h + 59min + 58s + 7ms;
    EXPECT_EQ(IsoUtc(when), "2024-02-29T23:59:58.007Z");
    EXPECT_EQ(IsoUtcNow().size(), std::string("2024-02-29T23:59:58.007Z").size());
    EXPECT_FALSE(LoginName().empty());
}

// A fake sysfs tree as the kernel lays out a USB serial adapter.
TEST(UpgradeHistory, AdapterSerialFromSysfs) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path sys = fs::path(dir.Path()) / "sys";
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    fs::create_directories(usb / "1-2:1.0/ttyUSB0");
    fs::create_directories(sys / "class/tty/ttyUSB0");
    fs::create_directories(sys / "class/tty/ttyS0");
    dir.WriteFile("sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/idVendor", "0403\n");
    dir.WriteFile("sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/serial", "FT4XYZ12\n");
    fs::create_directory_symlink(usb / "1-2:1.0/ttyUSB0", sys / "class/tty/ttyUSB0/device");

    fs::create_directories(fs::path(dir.Path()) / "dev/serial/by-id");
    dir.WriteFile("dev/ttyUSB0", "");
    dir.WriteFile("dev/ttyS0", "");
    fs::create_symlink("../../ttyUSB0", fs::path(dir.Path()) / "dev/serial/by-id/usb-FTDI-if00");

    EXPECT_EQ(UsbSerialNumberOf(dir.File("dev/serial/by-id/usb-FTDI-if00"), sys.string()),
              "FT4XYZ12");
    EXPECT_EQ(UsbSerialNumberOf(dir.File("dev/ttyS0"), sys.string()), std::nullopt);
    EXPECT_EQ(UsbSerialNumberOf(dir.File("dev/missing"), sys.string()), std::nullopt);
    fs::remove(usb / "serial");
    EXPECT_EQ(UsbSerialNumberOf(dir.File("dev/ttyUSB0"), sys.string()), std::nullopt);
}

} // namespace
