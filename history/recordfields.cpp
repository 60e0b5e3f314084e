#include "history/recordfields.h"

#include <QString>

namespace {

// The JSON line's order (fields added later at its end). The CSV keeps the order a service report
// reads in (when, where, what came of it, then the details); the window and --history show a
// selection in the line's order.
constexpr RecordField kFields[] = {
    {.key = "started",
     .member = &UpgradeRecord::started,
     .required = true,
     .csvHeader = "Started",
     .csvColumn = 12},
    {.key = "ended",
     .member = &UpgradeRecord::ended,
     .required = true,
     .csvHeader = "Time",
     .csvColumn = 0,
     .shownHeader = "End", // what the column shows; the trace is named by the start
     .look = FieldLook::LocalTime},
    {.key = "user", .member = &UpgradeRecord::user, .csvHeader = "User", .csvColumn = 11},
    {.key = "port",
     .member = &UpgradeRecord::port,
     .required = true,
     .csvHeader = "Port",
     .csvColumn = 1,
     .shownHeader = "Port",
     .look = FieldLook::Port},
    {.key = "device", .member = &UpgradeRecord::device, .csvHeader = "Device", .csvColumn = 10},
    {.key = "adapter_serial",
     .member = &UpgradeRecord::adapter_serial,
     .csvHeader = "Adapter serial",
     .csvColumn = 9,
     .shownHeader = "Adapter serial"},
    {.key = "device_type",
     .member = &UpgradeRecord::device_type,
     .csvHeader = "Device type",
     .csvColumn = 2,
     .shownHeader = "Device type"},
    {.key = "hardware",
     .member = &UpgradeRecord::hardware,
     .csvHeader = "Hardware",
     .csvColumn = 8},
    {.key = "version_before",
     .member = &UpgradeRecord::version_before,
     .csvHeader = "Version before",
     .csvColumn = 3,
     .shownHeader = "Release before \u2192 after",
     .shortHeader = "Release",
     .look = FieldLook::Releases,
     .inEndEvent = true},
    {.key = "release_wanted",
     .member = &UpgradeRecord::release_wanted,
     .csvHeader = "Release wanted",
     .csvColumn = 7,
     .shownHeader = "Wanted"},
    {.key = "version_after",
     .member = &UpgradeRecord::version_after,
     .csvHeader = "Version after",
     .csvColumn = 4,
     .inEndEvent = true},
    {.key = "plugin_before", .member = &UpgradeRecord::plugin_before},
    {.key = "plugin_after", .member = &UpgradeRecord::plugin_after},
    {.key = "files", .member = &UpgradeRecord::files},
    {.key = "outcome",
     .member = &UpgradeRecord::outcome,
     .required = true,
     .csvHeader = "Outcome",
     .csvColumn = 5,
     .shownHeader = "Outcome"},
    {.key = "error",
     .member = &UpgradeRecord::error,
     .csvHeader = "Error",
     .csvColumn = 6,
     .shownHeader = "Error",
     .look = FieldLook::OneLine},
    {.key = "slot",
     .member = &UpgradeRecord::slot,
     .csvHeader = "Slot",
     .csvColumn = 13,
     .inEndEvent = true},
    {.key = "modem_serial",
     .member = &UpgradeRecord::modem_serial,
     .csvHeader = "Modem serial",
     .csvColumn = 14,
     .shownHeader = "Modem serial",
     .inEndEvent = true},
    {.key = "trace",
     .member = &UpgradeRecord::trace,
     .csvHeader = "Trace",
     .csvColumn = 15,
     .inEndEvent = true},
    {.key = "interrupted_session",
     .member = &UpgradeRecord::interrupted_session,
     .csvHeader = "Interrupted session",
     .csvColumn = 16,
     .inEndEvent = true},
    {.key = "image_sha256",
     .member = &UpgradeRecord::image_sha256,
     .csvHeader = "Image SHA-256",
     .csvColumn = 17,
     .shownHeader = "Image SHA-256",
     .shortHeader = "SHA-256",
     .look = FieldLook::Digest,
     .inEndEvent = true},
    {.key = "signer",
     .member = &UpgradeRecord::signer,
     .csvHeader = "Signed by",
     .csvColumn = 18,
     .shownHeader = "Signed by",
     .look = FieldLook::Signer,
     .inEndEvent = true},
};

QJsonValue Json(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

std::span<const RecordField> RecordFields() {
    return kFields;
}

std::string FieldText(const RecordField& field, const UpgradeRecord& record) {
    struct Visit {
        const UpgradeRecord& r;
        std::string operator()(std::string UpgradeRecord::*m) const { return r.*m; }
        std::string operator()(std::optional<std::string> UpgradeRecord::*m) const {
            return (r.*m).value_or("");
        }
        std::string operator()(std::optional<bool> UpgradeRecord::*m) const {
            return !(r.*m) ? "" : *(r.*m) ? "true" : "false";
        }
        std::string operator()(std::vector<HistoryFile> UpgradeRecord::*) const { return {}; }
    };
    return std::visit(Visit{record}, field.member);
}

QJsonValue FieldJson(const RecordField& field, const UpgradeRecord& record) {
    struct Visit {
        const UpgradeRecord& r;
        QJsonValue operator()(std::string UpgradeRecord::*m) const { return Json(r.*m); }
        QJsonValue operator()(std::optional<std::string> UpgradeRecord::*m) const {
            return r.*m ? Json(*(r.*m)) : QJsonValue(QJsonValue::Null);
        }
        QJsonValue operator()(std::optional<bool> UpgradeRecord::*m) const {
            return r.*m ? QJsonValue(*(r.*m)) : QJsonValue(QJsonValue::Null);
        }
        QJsonValue operator()(std::vector<HistoryFile> UpgradeRecord::*) const {
            return QJsonValue(QJsonValue::Null);
        }
    };
    return std::visit(Visit{record}, field.member);
}
