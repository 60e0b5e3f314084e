// What batch mode prints: text from the device reaches the terminal only as escapes.

#include "batch/reporter.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a reporter wrote to a temporary stream.
std::string Written(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

TEST(BatchReporter, TextOutputShowsTheDevicesControlBytesEscaped) {
    struct Case {
        std::string Device;
        std::string Shown;
    };
    const Case cases[] = {
        {"R7.47.0", "R7.47.0"},
        {"\x1B]0;owned\x07\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
        {"a\rb\nc\td", "a\\x0Db\\x0Ac\\x09d"},
        {"del\x7F", "del\\x7F"},
        {"csi\xC2\x9B"
         "31m",
         "csi\\xC2\\x9B31m"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"}, // UTF-8 text and other bytes stay as they are
    };
    for (const Case& c : cases) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        {
            BatchReporter reporter(false, out, err);
            reporter.State("COM7", "Modem reports " + c.Device);
            DeviceResult result;
            result.record.version_before = c.Device;
            result.error = c.Device;
            reporter.Summary("COM7", result);
            reporter.Diagnostic("COM7: " + c.Device);
        }
        EXPECT_EQ(Written(out), "COM7: Modem reports " + c.Shown + "\nCOM7: result: failed (" +
                                    c.Shown + " -> ?) - " + c.Shown + "\n")
            << c.Shown;
        EXPECT_EQ(Written(err), "COM7: " + c.Shown + "\n") << c.Shown;
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(BatchReporter, JsonOutputEscapesThroughJson) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
        BatchReporter reporter(true, out, err);
        reporter.State("COM7", "R7\x1B[2J");
    }
    EXPECT_EQ(Written(out), "{\"event\":\"state\",\"port\":\"COM7\",\"text\":\"R7\\u001b[2J\"}\n");
    std::fclose(out);
    std::fclose(err);
}

// The end event: the outcome and error of the run, the versions from the session's record;
// text mode waits for the summary line.
TEST(BatchReporter, EndTellsTheOutcomeAndTheVersionsOfTheRecord) {
    DeviceResult result;
    result.outcome = UpgradeOutcome::Failed;
    result.error = "ERROR: Flash not cleared!";
    result.record.version_before = "R7.46.0 \x1B";
    result.record.port = "COM7";
    result.record.hardware = "2687RD";
    for (const bool json : {false, true}) {
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(out);
        {
            BatchReporter reporter(json, out, stderr);
            reporter.End("COM7", result);
            result.outcome = UpgradeOutcome::Upgraded;
            result.error.clear();
            result.record.version_after = "R7.47.0";
            reporter.End("COM7", result);
        }
        EXPECT_EQ(Written(out),
                  json ? "{\"error\":\"ERROR: Flash not cleared!\",\"event\":\"end\","
                         "\"image_sha256\":null,\"interrupted_session\":null,\"modem_serial\":null,"
                         "\"outcome\":\"failed\",\"port\":\"COM7\",\"signer\":null,\"slot\":null,"
                         "\"trace\":null,\"version_after\":null,"
                         "\"version_before\":\"R7.46.0 \\u001b\"}\n"
                         "{\"error\":null,\"event\":\"end\",\"image_sha256\":null,"
                         "\"interrupted_session\":null,\"modem_serial\":null,"
                         "\"outcome\":\"upgraded\",\"port\":\"COM7\",\"signer\":null,\"slot\":null,"
                         "\"trace\":null,\"version_after\":\"R7.47.0\","
                         "\"version_before\":\"R7.46.0 \\u001b\"}\n"
                       : "");
        std::fclose(out);
        result.outcome = UpgradeOutcome::Failed;
        result.error = "ERROR: Flash not cleared!";
        result.record.version_after.reset();
    }
}

// The result line names what there is to name, the trace before an error that may run long.
TEST(BatchReporter, TheResultLineNamesTheTrace) {
    struct Case {
        const char* what;
        UpgradeOutcome outcome;
        std::optional<std::string> trace;
        std::string error;
        std::string line;
    };
    const std::string trace = "/var/lib/nvx/traces/20261217-081502-123-COM7.txt";
    const Case cases[] = {
        {"upgraded with a trace", UpgradeOutcome::Upgraded, trace, "",
         "COM7: result: upgraded (R7.46.0 -> R7.47.0), modem 354270090123456, trace " + trace},
        {"failed with a trace", UpgradeOutcome::Failed, trace, "ERROR: Flash not cleared!",
         "COM7: result: failed (R7.46.0 -> R7.47.0), modem 354270090123456, trace " + trace +
             " - ERROR: Flash not cleared!"},
        {"no trace could be written", UpgradeOutcome::Failed, std::nullopt, "ERROR: x",
         "COM7: result: failed (R7.46.0 -> R7.47.0), modem 354270090123456 - ERROR: x"},
    };
    for (const Case& c : cases) {
        DeviceResult result;
        result.outcome = c.outcome;
        result.error = c.error;
        result.record.version_before = "R7.46.0";
        result.record.version_after = "R7.47.0";
        result.record.modem_serial = "354270090123456";
        result.record.trace = c.trace;
        EXPECT_EQ(BatchReporter::SummaryText("COM7", result), c.line) << c.what;
    }
}

// The releases in the result line: a modem left as it was shows its one release; a modem
// that was worked on and not read again shows that its release afterwards is unknown.
TEST(BatchReporter, TheResultLineShowsTheReleasesThereAre) {
    struct Case {
        UpgradeOutcome outcome;
        std::optional<std::string> before, after;
        std::string shown; // after "COM7: result: "
    };
    const Case cases[] = {
        {UpgradeOutcome::UpToDate, "R7.47.0...", std::nullopt, "up to date (R7.47.0...)"},
        {UpgradeOutcome::Declined, "R7.46.0...", std::nullopt, "declined (R7.46.0...)"},
        {UpgradeOutcome::Failed, "R7.46.0...", std::nullopt, "failed (R7.46.0... -> ?)"},
        {UpgradeOutcome::Aborted, "R7.46.0...", std::nullopt, "aborted (R7.46.0... -> ?)"},
        {UpgradeOutcome::Upgraded, "R7.46.0...", "R7.47.0...",
         "upgraded (R7.46.0... -> R7.47.0...)"},
        {UpgradeOutcome::Declined, std::nullopt, std::nullopt, "declined"},
    };
    for (const Case& c : cases) {
        DeviceResult result;
        result.outcome = c.outcome;
        result.record.version_before = c.before;
        result.record.version_after = c.after;
        EXPECT_EQ(BatchReporter::SummaryText("COM7", result), "COM7: result: " + c.shown);
    }
}

TEST(BatchReporter, ProgressTellsTheTimeLeftOnceKnown) {
    ProgressFigures figures{"R7.47.0_Q2687RD.dwl", 29696, 65536, 1902, std::nullopt};
    const std::string start = "COM7: R7.47.0_Q2687RD.dwl 45% 29696 of 65536 bytes, 1902 bytes/s";
    EXPECT_EQ(BatchReporter::ProgressText("COM7", figures), start);
    const std::pair<std::int64_t, std::string> cases[] = {
        {19, ", 0:19 left"}, {0, ", 0:00 left"}, {725, ", 12:05 left"}, {3723, ", 1:02:03 left"}};
    for (const auto& [seconds, shown] : cases) {
        figures.secondsLeft = seconds;
        EXPECT_EQ(BatchReporter::ProgressText("COM7", figures), start + shown);
    }

    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    {
        BatchReporter reporter(true, out, stderr);
        figures.secondsLeft = 19;
        reporter.Progress("COM7", figures);
        figures.secondsLeft.reset();
        reporter.Progress("COM7", figures);
    }
    EXPECT_EQ(Written(out),
              "{\"bytes\":29696,\"cps\":1902,\"eta_s\":19,\"event\":\"progress\","
              "\"file\":\"R7.47.0_Q2687RD.dwl\",\"port\":\"COM7\",\"total\":65536}\n"
              "{\"bytes\":29696,\"cps\":1902,\"eta_s\":null,\"event\":\"progress\","
              "\"file\":\"R7.47.0_Q2687RD.dwl\",\"port\":\"COM7\",\"total\":65536}\n");
    std::fclose(out);
}

TEST(BatchReporter, ABenchTellsItsDevicesAndCountsItsSessions) {
    BenchCounts counts;
    for (UpgradeOutcome outcome :
         {UpgradeOutcome::Upgraded, UpgradeOutcome::Failed, UpgradeOutcome::Upgraded,
          UpgradeOutcome::Aborted, UpgradeOutcome::UpToDate, UpgradeOutcome::Failed})
        counts.Add(outcome);
    for (const bool json : {false, true}) {
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(out);
        {
            BatchReporter reporter(json, out, stderr);
            reporter.Device("/dev/serial/by-id/usb-\x1B[2J", "appeared");
            reporter.BenchSummary(counts);
        }
        EXPECT_EQ(Written(out),
                  json ? "{\"change\":\"appeared\",\"event\":\"device\",\"port\":"
                         "\"/dev/serial/by-id/usb-\\u001b[2J\"}\n"
                         "{\"aborted\":1,\"declined\":0,\"event\":\"summary\",\"failed\":2,"
                         "\"sessions\":6,\"unverified\":0,\"up_to_date\":1,\"upgraded\":2}\n"
                       : "/dev/serial/by-id/usb-\\x1B[2J: device appeared\n"
                         "Bench: 6 sessions: 2 upgraded, 1 up to date, 2 failed, 1 other\n");
        std::fclose(out);
    }
}

// The journal's stream of a service, as the service manager makes it: standard output and
// error are one stream (a pipe of the test's own here), and JOURNAL_STREAM names it.
class JournalStream {
public:
    explicit JournalStream(bool named) {
        EXPECT_EQ(::pipe(m_fds), 0);
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
        out = ::fdopen(::dup(m_fds[1]), "w");
        err = ::fdopen(m_fds[1], "w");
        struct stat info {};
        EXPECT_EQ(::fstat(m_fds[1], &info), 0);
        if (named)
            ::setenv("JOURNAL_STREAM",
                     (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
    }
    ~JournalStream() {
        ::unsetenv("JOURNAL_STREAM");
        std::fclose(out);
        std::fclose(err);
        ::close(m_fds[0]);
    }
    std::string Read() const {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;

private:
    int m_fds[2] = {-1, -1};
};

// On the journal's stream the reporter speaks as a service: no progress lines, no problem
// the problem sink has already written there, and every diagnostic with its priority; a
// stream the journal does not name gets every line as it is.
TEST(BatchReporter, OnTheJournalEachLineHasItsPriorityAndNoneFloodsIt) {
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "pipe");
        JournalStream stream(journal);
        {
            BatchReporter reporter(false, stream.out, stream.err);
            reporter.State("COM7", "Clearing flash, please wait...");
            ProgressFigures figures;
            figures.file = "R7.47.0_Q2687RD.dwl";
            figures.bytes = 29696;
            figures.total = 65536;
            figures.cps = 1902;
            reporter.Progress("COM7", figures);
            reporter.Problem("station", "Metrics not written: /run/x.prom: Permission denied");
            reporter.Diagnostic("COM7: Warning: ModemManager uses /dev/ttyUSB0",
                                LinePriority::Warning);
            reporter.Diagnostic("SIGTERM: stopping every device");
            reporter.WatchFailed("/dev/serial/by-path", "No space left on device");
            reporter.Watching("/dev/serial/by-path", "R7.47.0", false);
            BenchCounts counts;
            counts.Add(UpgradeOutcome::Upgraded);
            reporter.BenchSummary(counts);
        }
        const std::string all =
            "COM7: Clearing flash, please wait...\n"
            "COM7: R7.47.0_Q2687RD.dwl 45% 29696 of 65536 bytes, 1902 bytes/s\n"
            "station: problem: Metrics not written: /run/x.prom: Permission denied\n"
            "COM7: Warning: ModemManager uses /dev/ttyUSB0\n"
            "SIGTERM: stopping every device\n"
            "Cannot watch /dev/serial/by-path: No space left on device\n"
            "Watching /dev/serial/by-path for devices to upgrade to R7.47.0; SIGINT or SIGTERM "
            "ends the bench\n"
            "Bench: 1 session: 1 upgraded, 0 up to date, 0 failed, 0 other\n";
        const std::string service =
            "COM7: Clearing flash, please wait...\n"
            "<4>COM7: Warning: ModemManager uses /dev/ttyUSB0\n"
            "<6>SIGTERM: stopping every device\n"
            "<3>Cannot watch /dev/serial/by-path: No space left on device\n"
            "<6>Watching /dev/serial/by-path for devices to upgrade to R7.47.0\n"
            "Bench: 1 session: 1 upgraded, 0 up to date, 0 failed, 0 other\n";
        EXPECT_EQ(stream.Read(), journal ? service : all);
    }
}

// How a bench says it watches: on a terminal with the key that ends it, elsewhere with the
// signals; its counts as its summary line and its journal entry both take them.
TEST(BatchReporter, ABenchSaysHowItEndsWhereItIsRead) {
    EXPECT_EQ(BatchReporter::WatchingText("/links", "R7.47.0", true, true),
              "Watching /links for devices to upgrade to R7.47.0 (the devices present are left "
              "alone); SIGINT (Ctrl-C) ends the bench");
    EXPECT_EQ(BatchReporter::WatchingText("/links", "R7.47.0", false, false),
              "Watching /links for devices to upgrade to R7.47.0; SIGINT or SIGTERM ends the bench");
    BenchCounts counts;
    EXPECT_EQ(BatchReporter::BenchSummaryText(counts),
              "0 sessions: 0 upgraded, 0 up to date, 0 failed, 0 other");
    counts.Add(UpgradeOutcome::Declined);
    EXPECT_EQ(BatchReporter::BenchSummaryText(counts),
              "1 session: 0 upgraded, 0 up to date, 0 failed, 1 other");
}

} // namespace
