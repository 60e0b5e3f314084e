#include "app/commandline.h"

#include <optional>

#include "app/application.h"

namespace {

CommandLine UsageError(std::string error) {
    CommandLine result;
    result.Mode = ProgramMode::UsageError;
    result.Error = std::move(error);
    return result;
}

bool TakesValue(const std::string& option) {
    return option == "--port" || option == "--type" || option == "--release";
}

bool IsFlag(const std::string& option) {
    return option == "--help" || option == "-h" || option == "--version" || option == "--batch" ||
           option == "--yes" || option == "--json";
}

std::optional<DeviceGeneration> ParseGeneration(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (text == "II")
        return DeviceGeneration::II;
    if (text == "III")
        return DeviceGeneration::III;
    return std::nullopt;
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    bool batch = false;
    bool typeGiven = false;
    bool batchOptionGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        std::optional<std::string> value;
        if (const auto eq = option.find('=');
            option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        }
        if (!TakesValue(option) && !IsFlag(option))
            return UsageError("unknown option " + arguments[i]);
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
        batchOptionGiven = true;
        if (option == "--port") {
            const std::optional<BatchPort> port = ParseBatchPort(*value);
            if (!port)
                return UsageError("--port: \"" + *value +
                                  "\" is neither COMn nor a device path nor rfc2217://HOST:PORT or "
                                  "socket://HOST:PORT");
            for (const BatchPort& other : result.Batch.Ports)
                if (other.Name == port->Name ||
                    (port->ComNumber != 0 && other.ComNumber == port->ComNumber))
                    return UsageError("--port " + *value + " is given twice");
            result.Batch.Ports.push_back(*port);
        } else if (option == "--type") {
            const std::optional<DeviceGeneration> type = ParseGeneration(*value);
            if (!type)
                return UsageError("--type: II or III, not \"" + *value + "\"");
            result.Batch.Type = *type;
            typeGiven = true;
        } else if (option == "--release") {
            result.Batch.Release = *value;
        } else if (option == "--yes") {
            result.Batch.Yes = true;
        } else if (option == "--json") {
            result.Batch.Json = true;
        }
    }
    if (!batch) {
        if (batchOptionGiven)
            return UsageError("--port, --type, --release, --yes and --json go with --batch");
        return result; // no arguments: the desktop program
    }
    if (result.Batch.Ports.empty())
        return UsageError("--batch needs at least one --port");
    if (!typeGiven)
        return UsageError("--batch needs --type II or --type III");
    if (result.Batch.Release.empty())
        return UsageError("--batch needs --release");
    result.Mode = ProgramMode::Batch;
    return result;
}

std::string UsageText(const std::string& program) {
    return "Usage: " + program + R"(
       )" + program +
           R"( --batch --port PORT [--port PORT ...] --type II|III --release R
                       [--yes] [--json]
       )" + program +
           R"( --help | --version

Without arguments: the desktop program (a window for each connection).

Batch mode upgrades the modem of every device given by --port at once, without a window,
with the same sequence, settings file and firmware files as the desktop program.
  --batch            run the upgrades from the command line
  --port PORT        COMn (mapped by the settings file's COMn= lines or the fixed rule)
                     or a device path such as /dev/ttyUSB0, or a port served by ser2net:
                     rfc2217://HOST:PORT or socket://HOST:PORT; repeat for more devices
  --type II|III      device generation: NVX-310 II or NVX-310 III
  --release R        the wanted firmware release, for example R7.47.0
  --yes              answer Yes to every device's confirmation; without it each device
                     asks on the terminal (y/N), one at a time, and without a terminal
                     on standard input the answer is No
  --json             only JSON lines on standard output (state, progress, end events);
                     diagnostics on standard error
  --help             print this text
  --version          print the program's title and release

Exit status: 0 every device upgraded or already up to date; 1 any other outcome
(failed, declined, unverified); 2 usage error; 3 no port could be opened;
130 stopped by SIGINT; 143 stopped by SIGTERM.
)";
}

std::string VersionText() {
    return std::string(ApplicationTitle) + " " + NVX_VERSION + "\n";
}
