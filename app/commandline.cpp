#include "app/commandline.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "app/application.h"
#include "bench/devicewatcher.h"
#include "profile/nearestname.h"
#include "profile/remoteschemes.h"

namespace {

CommandLine UsageError(std::string error) {
    CommandLine result;
    result.Mode = ProgramMode::UsageError;
    result.Error = std::move(error);
    return result;
}

// Every option of the program, once: what the parser takes, what a mistyped option is told
// it may have meant, and what --help explains (a test holds the usage text to this list).
enum class Takes { Nothing, Value, OptionalValue };
struct Option {
    std::string_view name;
    Takes takes;
};
constexpr Option kOptions[] = {
    {"--port", Takes::Value},
    {"--type", Takes::Value},
    {"--release", Takes::Value},
    {"--firmware-dir", Takes::Value},
    {"--firmware-keys", Takes::Value},
    {"--settings-file", Takes::Value},
    {"--history-file", Takes::Value},
    {"--on-end", Takes::Value},
    {"--on-start", Takes::Value},
    {"--log", Takes::Value},
    {"--metrics", Takes::Value},
    {"--modem", Takes::Value},
    {"--stop-after", Takes::Value},
    {"--help", Takes::Nothing},
    {"-h", Takes::Nothing},
    {"--version", Takes::Nothing},
    {"--batch", Takes::Nothing},
    {"--yes", Takes::Nothing},
    {"--json", Takes::Nothing},
    {"--history", Takes::Nothing},
    {"--csv", Takes::Nothing},
    {"--demo", Takes::Nothing},
    {"--include-present", Takes::Nothing},
    // An option whose value may be left out: --watch [DIR].
    {"--watch", Takes::OptionalValue},
};

bool Is(const std::string& option, Takes takes) {
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const Option& o) { return o.name == option && o.takes == takes; });
}

bool TakesValue(const std::string& option) {
    return Is(option, Takes::Value);
}

bool IsFlag(const std::string& option) {
    return Is(option, Takes::Nothing);
}

bool TakesOptionalValue(const std::string& option) {
    return Is(option, Takes::OptionalValue);
}

std::string UnknownOption(const std::string& argument, const std::string& option) {
    std::string error = "unknown option " + argument;
    const std::string suggestion = NearestOption(option);
    if (!suggestion.empty())
        error += " (did you mean " + suggestion + "?)";
    return error;
}

std::string_view TokenOf(const DeviceGeneration& generation) {
    return generation.token;
}

std::string_view NameOf(const DeviceGeneration& generation) {
    return generation.name;
}

// "II|III": the values --type takes, for the usage text.
std::string TypeChoices() {
    return JoinGenerations(TokenOf, "|", "|");
}

// "  --type II|III      device generation: NVX-310 II or NVX-310 III", its text in the
// column of the other options' texts.
std::string TypeOptionLine() {
    std::string line = "  --type " + TypeChoices();
    line.resize(std::max<std::size_t>(line.size() + 1, 21), ' ');
    return line + "device generation: " + JoinGenerations(NameOf, ", ", " or ") +
           "; left out, the\n                     settings file's DEVICETYPE= (a station's)";
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    bool batch = false;
    bool history = false;
    bool demo = false;
    bool csv = false;
    bool typeGiven = false;
    bool batchOptionGiven = false;
    bool filesGiven = false;
    bool endProgramGiven = false;
    std::string stationOption; // the first of --on-start, --log, --metrics given
    bool modemGiven = false;
    bool watch = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        std::optional<std::string> value;
        if (const auto eq = option.find('=');
            option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        }
        if (TakesOptionalValue(option)) {
            if (!value && i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0)
                value = arguments[++i];
            if (value && value->empty())
                return UsageError(option + " needs a folder when it is given one");
            result.Batch.WatchFolder = value.value_or(DeviceWatcher::kDefaultFolder);
            result.Batch.WatchFolderGiven = value.has_value();
            watch = true;
            batchOptionGiven = true;
            continue;
        }
        if (!TakesValue(option) && !IsFlag(option))
            return UsageError(UnknownOption(arguments[i], option));
        if (IsFlag(option) && value)
            return UsageError(option + " takes no value");
        if (TakesValue(option) && !value) {
            // "--release --yes" leaves the release out; it does not make "--yes" the release.
            if (i + 1 >= arguments.size() || arguments[i + 1].rfind("--", 0) == 0)
                return UsageError(option + " needs a value");
            value = arguments[++i];
        }
        if (TakesValue(option) && value->empty())
            return UsageError(option + " needs a value");

        if (option == "--help" || option == "-h") {
            result.Mode = ProgramMode::Help;
            return result;
        }
        if (option == "--version") {
            result.Mode = ProgramMode::Version;
            return result;
        }
        if (option == "--batch") {
            batch = true;
            continue;
        }
        if (option == "--history") {
            history = true;
            continue;
        }
        if (option == "--demo") {
            demo = true;
            continue;
        }
        if (option == "--csv") {
            csv = true;
            continue;
        }
        if (option == "--settings-file" || option == "--history-file") {
            (option == "--settings-file" ? result.Files.settingsFile : result.Files.historyFile) =
                *value;
            filesGiven = true;
            continue;
        }
        if (option == "--json") {
            result.Batch.Json = true; // batch's JSON lines, or --history's stored lines
            continue;
        }
        if (option == "--modem") {
            result.HistoryModem = *value;
            modemGiven = true;
            continue;
        }
        if (option == "--on-start" || option == "--log" || option == "--metrics") {
            // The station's: a bench's, a batch's or the desktop's sessions.
            if (option == "--log" && *value != "journal")
                return UsageError("--log: journal, not \"" + *value + "\"");
            if (option == "--on-start")
                result.Batch.StartProgram = *value;
            else if (option == "--log")
                result.Batch.LogJournal = true;
            else
                result.Batch.MetricsFile = *value;
            if (stationOption.empty())
                stationOption = option;
            continue;
        }
        if (option == "--on-end") {
            result.Batch.EndProgram = *value; // a bench's, a batch's or the desktop's sessions
            endProgramGiven = true;
            continue;
        }
        batchOptionGiven = true;
        if (option == "--port") {
            const std::optional<BatchPort> port = ParseBatchPort(*value);
            if (!port)
                return UsageError("--port: \"" + *value +
                                  "\" is neither COMn nor a device path nor " + RemotePortForms());
            for (const BatchPort& other : result.Batch.Ports)
                if (other.Name == port->Name ||
                    (port->ComNumber != 0 && other.ComNumber == port->ComNumber))
                    return UsageError("--port " + *value + " is given twice");
            result.Batch.Ports.push_back(*port);
        } else if (option == "--type") {
            const std::optional<DeviceGeneration> type = GenerationOfToken(*value);
            if (!type)
                return UsageError("--type: " + JoinGenerations(TokenOf, ", ", " or ") + ", not \"" +
                                  *value + "\"");
            result.Batch.Type = *type;
            typeGiven = true;
        } else if (option == "--release") {
            result.Batch.Release = *value;
        } else if (option == "--firmware-dir") {
            result.Batch.FirmwareDir = *value;
        } else if (option == "--firmware-keys") {
            result.Batch.FirmwareKeys = *value;
        } else if (option == "--yes") {
            result.Batch.Yes = true;
        } else if (option == "--include-present") {
            result.Batch.IncludePresent = true;
        } else if (option == "--stop-after") {
            const std::optional<int> count = ParseStopAfter(*value);
            if (!count)
                return UsageError("--stop-after: a number of failures from 0 (never) to " +
                                  std::to_string(kMaxStopAfter) + ", not \"" + *value + "\"");
            result.Batch.StopAfter = *count;
        }
    }
    if (batch + history + demo > 1)
        return UsageError("--batch, --history and --demo exclude each other");
    if (csv && !history)
        return UsageError("--csv goes with --history");
    if (modemGiven && !history)
        return UsageError("--modem goes with --history");
    if ((demo || history) && endProgramGiven)
        return UsageError("--on-end goes with --batch or the desktop program");
    if ((demo || history) && !stationOption.empty())
        return UsageError(stationOption + " goes with --batch or the desktop program");
    if (demo) {
        if (batchOptionGiven || filesGiven || result.Batch.Json)
            return UsageError("--demo takes no other option");
        result.Mode = ProgramMode::Demo;
        return result;
    }
    if (history) {
        if (batchOptionGiven)
            return UsageError("--history takes only --csv, --json, --modem, --settings-file "
                              "and --history-file");
        if (csv && result.Batch.Json)
            return UsageError("--csv and --json exclude each other");
        result.History = csv                 ? HistoryFormat::Csv
                         : result.Batch.Json ? HistoryFormat::Json
                                             : HistoryFormat::Table;
        result.Batch.Json = false;
        result.Mode = ProgramMode::History;
        return result;
    }
    if (!batch) {
        if (batchOptionGiven || result.Batch.Json)
            return UsageError("--port, --watch, --type, --release, --firmware-dir, --yes, "
                              "--include-present, --stop-after and --json go with --batch");
        return result; // the desktop program, with the files and the end program given if any
    }
    if (watch && !result.Batch.Ports.empty())
        return UsageError("--watch and --port exclude each other");
    if (result.Batch.IncludePresent && !watch)
        return UsageError("--include-present goes with --watch");
    if (result.Batch.StopAfter && !watch)
        return UsageError("--stop-after goes with --watch");
    if (!watch && result.Batch.Ports.empty())
        return UsageError("--batch needs at least one --port, or --watch");
    // Without --type the settings file's DEVICETYPE= counts (a station's settings); the run
    // says so when it has none.
    result.Batch.TypeFromSettings = !typeGiven;
    result.Mode = ProgramMode::Batch;
    return result;
}

std::string NearestOption(const std::string& option) {
    // A word that only looks like an option (COM7, a path) gets no suggestion; a short one
    // is near everything.
    if (option.rfind('-', 0) != 0 || option.size() < 3)
        return {};
    std::vector<std::string_view> names;
    for (const Option& known : kOptions)
        names.push_back(known.name);
    return NearestName(option, names, kMaxSuggestionDistance);
}

std::vector<std::string> KnownOptions() {
    std::vector<std::string> names;
    for (const Option& option : kOptions)
        names.emplace_back(option.name);
    return names;
}

std::string UsageText(const std::string& program, const std::string& firmwareDir) {
    // Every line fits 80 columns (a test holds it to that), the folder's own line apart.
    const std::string more = std::string(program.size() + 8, ' ');
    return "Usage: " + program + " [--settings-file FILE] [--history-file FILE]\n" + more +
           "[--on-end PROGRAM] [--on-start PROGRAM] [--log journal]\n" + more +
           "[--metrics FILE]\n       " + program +
           " --batch --port PORT [--port PORT ...] --type " + TypeChoices() + "\n" + more +
           "[--release R] [--firmware-dir DIR] [--yes] [--json]\n" + more +
           "[--on-end PROGRAM] [--on-start PROGRAM] [--log journal]\n" + more +
           "[--metrics FILE] [--settings-file FILE]\n" + more +
           "[--history-file FILE] [--firmware-keys FILE]\n       " + program +
           " --batch --watch [DIR] --type " + TypeChoices() + " [--release R]\n" + more +
           "[--include-present] [--stop-after K] [--firmware-dir DIR]\n" + more +
           "[--yes] [--json] [--on-end PROGRAM] [--on-start PROGRAM]\n" + more +
           "[--log journal] [--metrics FILE] [--settings-file FILE]\n" + more +
           "[--history-file FILE] [--firmware-keys FILE]\n       " + program +
           " --history [--csv|--json] [--modem SERIAL]\n" + more +
           "[--settings-file FILE] [--history-file FILE]\n       " + program + " --demo\n       " +
           program +
           R"( --help | -h | --version

Without --batch, --history or --demo: the desktop program (a window for each
connection).

Every upgrade sends three files from the firmware folder: dwl.dwl,
ads_WIPSoft_256KB.wpb.dwl and the image <release>_Q<hardware code>.dwl (for
example R7.47.0_Q2687RD.dwl), checked against a SHA256SUMS beside them when
there is one. The firmware folder is, unless FIRMWAREDIR= in the settings file,
the Connect dialog or --firmware-dir names another:
  )" + firmwareDir +
           R"(

  --settings-file FILE  the settings file to use instead of the program's own
  --history-file FILE   the upgrade history file to use instead of the program's
                        own
  --on-end PROGRAM      run PROGRAM (no shell) once for every session that
                        ended, with its history record as one JSON line on
                        standard input and NVX_EVENT=end, NVX_OUTCOME, NVX_PORT,
                        NVX_SLOT, NVX_MODEM_SERIAL, NVX_RELEASE, NVX_TRACE,
                        NVX_IMAGE_SHA256 and NVX_SIGNER in its environment;
                        stopped after 30 s; instead of the settings file's
                        ONEND=PROGRAM
  --on-start PROGRAM    run PROGRAM (no shell) as each session reaches its
                        device, beside it, with NVX_EVENT=start, NVX_PORT,
                        NVX_SLOT, NVX_RELEASE and NVX_TRACE in its environment;
                        stopped after 30 s; instead of ONSTART=PROGRAM
  --log journal         every session's start, states and end (and a bench's
                        own events) as entries of the system journal; on by
                        itself under systemd
  --metrics FILE        write the station's figures for node_exporter's textfile
                        collector to FILE after every session's start and end;
                        instead of METRICS=FILE (STATION=NAME in the settings
                        file labels them)

Batch mode upgrades the modem of every device given by --port at once, without
a window, with the same sequence, settings file and firmware files as the
desktop program.
  --batch            run the upgrades from the command line
  --port PORT        COMn (mapped by the settings file's COMn= lines or the
                     fixed rule) or a device path such as /dev/ttyUSB0, or a
                     port served by ser2net: rfc2217://HOST:PORT or
                     socket://HOST:PORT; repeat for more devices
)" + TypeOptionLine() +
           R"(
  --release R        the wanted firmware release, for example R7.47.0; left
                     out, the settings file's FWV=, else the firmware folder's
                     one release
  --firmware-dir DIR the firmware folder, instead of the settings file's
                     FIRMWAREDIR= or the program's own
  --firmware-keys FILE
                     only a release whose SHA256SUMS is signed by one of these
                     keys (a keyring, or a folder of exported public keys) is
                     used; instead of the settings file's FIRMWAREKEYS=
  --yes              answer Yes to every device's confirmation; without it each
                     device asks on the terminal (y/N), one at a time, and
                     without a terminal on standard input the answer is No
  --json             only JSON lines on standard output (state, progress, end
                     events; a bench adds device and summary events);
                     diagnostics on standard error

A bench (--batch --watch) upgrades every device plugged in while it runs, side
by side, until SIGINT (Ctrl-C), SIGTERM or SIGHUP ends it (SIGHUP resumes a
stopped line instead when --stop-after or STOPAFTER= is set). It checks the
firmware files once and asks once, "Upgrade every device plugged in to R?"
(--yes answers it), never per device.
  --watch [DIR]      watch DIR, a folder of links to serial devices, for devices
                     that appear (default /dev/serial/by-path, one link per USB
                     socket); a device linked twice is upgraded once; a device
                     removed in the middle of its upgrade ends it with "Device
                     removed"; a device that ended is started again only after
                     it was unplugged and plugged in again
  --include-present  also upgrade the devices already there when the bench
                     starts (otherwise they are only listed)
  --stop-after K     stop the line when K sessions in a row failed: no new
                     device starts (each waits) until SIGHUP (systemctl
                     reload) resumes it; a slot that fails K times in a row
                     while others succeed is held alone; 0 never stops;
                     instead of the settings file's STOPAFTER=K

  --history          print the upgrade history, newest first: a table, or with
                     --csv the history window's CSV export, or with --json the
                     stored JSON lines; --modem SERIAL keeps the records of
                     that modem (its IMEI) only
  --demo             a demo upgrade against the device simulator nvx310-sim
                     (beside the program or on PATH) in a temporary folder: in
                     the desktop program with a display, else in batch mode
  --help, -h         print this text
  --version          print the program's title and release

Exit status: 0 every device upgraded or already up to date; 1 any other outcome
(failed, declined, unverified; a bench not confirmed), or --history could not
read the history; 2 usage error; 3 no port could be opened (a bench: its folder
cannot be watched); 4 the firmware check before any device was touched failed
(the folder does not hold the release, or a bench's files are bad); 130
stopped by SIGINT; 143 stopped by SIGTERM; 129 stopped by SIGHUP. A bench ends
only by a signal, so it exits with the signal's code; its summary line counts
the outcomes.
)";
}

std::string VersionText() {
    return std::string(ApplicationTitle) + " " + NVX_VERSION + "\n";
}
