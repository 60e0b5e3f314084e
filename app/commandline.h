#pragma once
// The program's command line. Without arguments the program is the desktop program;
// --help and --version print and end; --batch upgrades the devices on the given ports
// without a window (batch/batchrun.h); --history prints the upgrade history; --demo runs the
// demo upgrade against the simulator. --settings-file and --history-file choose the files
// of the desktop program, batch mode and --history. Parsing is a pure function of the
// arguments.

#include <cstddef>
#include <string>
#include <vector>

#include "batch/batchoptions.h"
#include "profile/filelocations.h"

enum class ProgramMode { Desktop, Help, Version, Batch, History, Demo, UsageError };

enum class HistoryFormat { Table, Csv, Json };

struct CommandLine {
    ProgramMode Mode = ProgramMode::Desktop;
    BatchOptions Batch;                           // ProgramMode::Batch
    LocationOverrides Files;                      // --settings-file, --history-file
    HistoryFormat History = HistoryFormat::Table; // ProgramMode::History
    std::string HistoryModem;                     // --history --modem SERIAL
    std::string Error;                            // ProgramMode::UsageError: what is wrong
};

// `arguments` without the program name. Options take their value as the next argument
// or after '=' (--port=COM7).
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The usage text, for --help: `firmwareDir` is the default firmware folder it names.
std::string UsageText(const std::string& program, const std::string& firmwareDir);
// UsageErrorText (batch/batchoptions.h) is what a usage error prints.
// The known option nearest to a mistyped `option` (--typ: --type), within
// kMaxSuggestionDistance edits; "" when none is that near or `option` is no option at all.
inline constexpr std::size_t kMaxSuggestionDistance = 2;
std::string NearestOption(const std::string& option);
// Every option the parser knows, as --help names them.
std::vector<std::string> KnownOptions();
// The application title and the release, for --version.
std::string VersionText();
