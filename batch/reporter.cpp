#include "batch/reporter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <unistd.h>

#include "history/recordfields.h"

namespace {

QString Text(const std::string& bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string Compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

BatchReporter::BatchReporter(bool json, std::FILE* out, std::FILE* err)
    : m_json(json), m_out(out), m_err(err), m_outIsTerminal(::isatty(::fileno(out)) == 1),
      m_errIsTerminal(::isatty(::fileno(err)) == 1), m_outIsJournal(IsJournalStream(::fileno(out))),
      m_errIsJournal(IsJournalStream(::fileno(err))) {}

void BatchReporter::Line(std::FILE* stream, const std::string& text) {
    const bool belowPrompt = !m_prompt.empty() && (stream == m_err || m_outIsTerminal);
    if (belowPrompt) {
        std::fputc('\n', m_err);
        std::fflush(m_err);
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (belowPrompt) {
        std::fputs(m_prompt.c_str(), m_err);
        std::fflush(m_err);
    }
}

void BatchReporter::State(const std::string& port, const std::string& text) {
    if (!m_json) {
        Line(m_out, TerminalText(port + ": " + text));
        return;
    }
    Line(m_out, Compact({{"port", Text(port)}, {"event", "state"}, {"text", Text(text)}}));
}

void BatchReporter::Problem(const std::string& port, const std::string& text) {
    if (m_outIsJournal && m_errIsJournal)
        return; // the problem sink wrote it to the journal already, as a warning
    if (!m_json) {
        Line(m_out, TerminalText(port + ": problem: " + text));
        return;
    }
    Line(m_out, Compact({{"port", Text(port)}, {"event", "problem"}, {"text", Text(text)}}));
}

void BatchReporter::Progress(const std::string& port, const ProgressFigures& figures) {
    if (m_outIsJournal)
        return; // a line a second per device, kept as long as the journal keeps anything
    if (!m_json) {
        Line(m_out, TerminalText(ProgressText(port, figures)));
        return;
    }
    Line(m_out, Compact({{"port", Text(port)},
                         {"event", "progress"},
                         {"file", Text(figures.file)},
                         {"bytes", static_cast<qint64>(figures.bytes)},
                         {"total", static_cast<qint64>(figures.total)},
                         {"cps", static_cast<qint64>(figures.cps)},
                         {"eta_s", figures.secondsLeft
                                       ? QJsonValue(static_cast<qint64>(*figures.secondsLeft))
                                       : QJsonValue(QJsonValue::Null)}}));
}

void BatchReporter::End(const std::string& port, const DeviceResult& result) {
    if (!m_json)
        return;
    QJsonObject end{{"port", Text(port)},
                    {"event", "end"},
                    {"outcome", Text(std::string(OutcomeText(result.outcome)))},
                    {"error", result.error.empty() ? QJsonValue(QJsonValue::Null)
                                                   : QJsonValue(Text(result.error))}};
    for (const RecordField& field : RecordFields())
        if (field.inEndEvent)
            end.insert(QLatin1String(field.key), FieldJson(field, result.record));
    Line(m_out, Compact(end));
}

void BatchReporter::Summary(const std::string& port, const DeviceResult& result) {
    if (!m_json)
        Line(m_out, TerminalText(SummaryText(port, result)));
}

void BenchCounts::Add(UpgradeOutcome outcome) {
    switch (outcome) {
    case UpgradeOutcome::Upgraded:
        ++upgraded;
        break;
    case UpgradeOutcome::UpToDate:
        ++upToDate;
        break;
    case UpgradeOutcome::Declined:
        ++declined;
        break;
    case UpgradeOutcome::Unverified:
        ++unverified;
        break;
    case UpgradeOutcome::Failed:
        ++failed;
        break;
    case UpgradeOutcome::Aborted:
        ++aborted;
        break;
    }
}

void BatchReporter::Device(const std::string& path, const std::string& change,
                           const std::string& slot) {
    if (!m_json) {
        Line(m_out, TerminalText(path + ": device " + change +
                                 (slot.empty() ? "" : " (slot " + slot + ")")));
        return;
    }
    QJsonObject event{{"port", Text(path)}, {"event", "device"}, {"change", Text(change)}};
    if (!slot.empty())
        event["slot"] = Text(slot);
    Line(m_out, Compact(event));
}

void BatchReporter::WatchFailed(const std::string& folder, const std::string& reason) {
    if (m_json)
        Line(m_out, Compact({{"port", Text(folder)}, {"event", "watch"}, {"error", Text(reason)}}));
    Diagnostic("Cannot watch " + folder + ": " + reason, LinePriority::Error);
}

void BatchReporter::Watching(const std::string& folder, const std::string& release,
                             bool presentLeftAlone) {
    std::string text = WatchingText(folder, release, presentLeftAlone, m_errIsTerminal);
    if (m_errIsJournal)
        text.erase(text.rfind("; ")); // a service is stopped by its manager, not by a signal
    Diagnostic(text);
}

std::string BatchReporter::WatchingText(const std::string& folder, const std::string& release,
                                        bool presentLeftAlone, bool terminal) {
    return "Watching " + folder + " for devices to upgrade to " + release +
           (presentLeftAlone ? " (the devices present are left alone)" : "") +
           (terminal ? "; SIGINT (Ctrl-C) ends the bench" : "; SIGINT or SIGTERM ends the bench");
}

void BatchReporter::BenchSummary(const BenchCounts& counts) {
    if (!m_json) {
        Line(m_out, "Bench: " + BenchSummaryText(counts));
        return;
    }
    Line(m_out, Compact({{"event", "summary"},
                         {"sessions", counts.Sessions()},
                         {"upgraded", counts.upgraded},
                         {"up_to_date", counts.upToDate},
                         {"failed", counts.failed},
                         {"declined", counts.declined},
                         {"unverified", counts.unverified},
                         {"aborted", counts.aborted}}));
}

std::string BatchReporter::BenchSummaryText(const BenchCounts& counts) {
    const int other = counts.declined + counts.unverified + counts.aborted;
    return std::to_string(counts.Sessions()) + (counts.Sessions() == 1 ? " session: " : " sessions: ") +
           std::to_string(counts.upgraded) + " upgraded, " + std::to_string(counts.upToDate) +
           " up to date, " + std::to_string(counts.failed) + " failed, " + std::to_string(other) +
           " other";
}

void BatchReporter::OpenPrompt(const std::string& text) {
    m_prompt = TerminalText(text);
    std::fputs(m_prompt.c_str(), m_err);
    std::fflush(m_err);
}

void BatchReporter::ClosePrompt(bool answered) {
    if (!m_prompt.empty() && !answered) {
        std::fputc('\n', m_err);
        std::fflush(m_err);
    }
    m_prompt.clear();
}

void BatchReporter::Diagnostic(const std::string& text, LinePriority priority) {
    Line(m_err, PriorityLines(priority, TerminalText(text), m_errIsJournal));
}

std::string BatchReporter::TerminalText(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&shown](unsigned char byte) {
        static const char digits[] = "0123456789ABCDEF";
        shown += "\\x";
        shown += digits[byte >> 4];
        shown += digits[byte & 0x0F];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // A C1 control in UTF-8 (0x9B is a terminal's one-byte CSI).
            escape(byte);
            escape(next);
            ++i;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

std::string BatchReporter::ProgressText(const std::string& port, const ProgressFigures& figures) {
    const std::int64_t percent = figures.total > 0 ? figures.bytes * 100 / figures.total : 0;
    return port + ": " + figures.file + " " + std::to_string(percent) + "% " +
           std::to_string(figures.bytes) + " of " + std::to_string(figures.total) + " bytes, " +
           std::to_string(figures.cps) + " bytes/s" +
           (figures.secondsLeft ? ", " + DurationText(*figures.secondsLeft) + " left" : "");
}

std::string BatchReporter::DurationText(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(seconds, 0);
    const auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (seconds >= 3600)
        return std::to_string(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
    return std::to_string(seconds / 60) + ":" + two(seconds % 60);
}

std::string BatchReporter::SummaryText(const std::string& port, const DeviceResult& result) {
    std::string line = port + ": result: " + std::string(OutcomeText(result.outcome));
    const UpgradeRecord& record = result.record;
    // A modem left as it was (up to date, declined) has one release, not an unknown second.
    const bool leftAsItWas =
        result.outcome == UpgradeOutcome::UpToDate || result.outcome == UpgradeOutcome::Declined;
    if (leftAsItWas && record.version_before && !record.version_after)
        line += " (" + *record.version_before + ")";
    else if (record.version_before || record.version_after)
        line += " (" + record.version_before.value_or("?") + " -> " +
                record.version_after.value_or("?") + ")";
    if (record.modem_serial)
        line += ", modem " + *record.modem_serial;
    if (record.slot)
        line += ", slot " + *record.slot;
    // Where the whole dialogue with the device is, before an error that may run long.
    if (record.trace)
        line += ", trace " + *record.trace;
    if (!result.error.empty())
        line += " - " + result.error;
    return line;
}
