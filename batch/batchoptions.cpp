#include "batch/batchoptions.h"

#include "profile/connectionprofile.h"
#include "serial/remotedevice.h"
#include "station/sessionoutputs.h"

std::optional<BatchPort> ParseBatchPort(const std::string& text) {
    if (!text.empty() && text.front() == '/')
        return BatchPort{text, 0, text, {}, {}};
    if (IsRemotePortName(text)) {
        if (!ParseRemotePort(text))
            return std::nullopt;
        return BatchPort{text, 0, text, {}, {}};
    }
    if (text.size() < 4 || !SameTextAscii(std::string_view(text).substr(0, 3), "COM"))
        return std::nullopt;
    int number = 0;
    for (const char c : text.substr(3)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
        if (number > 65535)
            return std::nullopt;
    }
    if (number < 1)
        return std::nullopt;
    return BatchPort{text, number, {}, {}, {}};
}

std::string UsageErrorText(const std::string& program, const std::string& error) {
    return program + ": " + error + "\nUsage: " + program +
           " [--batch|--history|--demo] [OPTION...]\nTry '" + program +
           " --help' for more information.\n";
}

std::optional<int> ParseStopAfter(const std::string& text) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int count = std::stoi(text);
    if (count > kMaxStopAfter)
        return std::nullopt;
    return count;
}

OutputSettings OutputSettingsOf(const BatchOptions& options, const std::string& settingsFile) {
    return {settingsFile, options.EndProgram, options.StartProgram,
            StationSettingsOf(options.LogJournal, options.MetricsFile, settingsFile)};
}
