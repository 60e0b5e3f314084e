#include "app/demo.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/programentry.h"
#include "batch/batchrun.h"
#include "hash/sha256.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "session/sessiontrace.h"

namespace {

constexpr const char* SimulatorName = "nvx310-sim";
constexpr const char* DemoRelease = "R7.47.0";

bool IsExecutable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Beside the program first (the build folder, the package's /usr/bin), then PATH.
std::string FindSimulator() {
    if (const std::string beside = ExecutableDir() + SimulatorName; IsExecutable(beside))
        return beside;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + "/" + SimulatorName;
            if (IsExecutable(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

// The simulator as a child process; ends when stdin closes (also when we die) or on SIGTERM.
class Simulator {
public:
    Simulator(const std::string& program, const std::vector<std::string>& args,
              const std::string& log) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--stdin-quit");
        std::vector<char*> argv;
        for (std::string& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(pipeFds[0], 0);
            if (logFd >= 0) {
                ::dup2(logFd, 1);
                ::dup2(logFd, 2);
            }
            ::execv(program.c_str(), argv.data());
            std::_Exit(127);
        }
        ::close(pipeFds[0]);
        if (logFd >= 0)
            ::close(logFd);
        m_stdin = pipeFds[1];
        if (m_pid < 0) {
            ::close(m_stdin);
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
    }
    ~Simulator() {
        ::close(m_stdin);
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool Running() const {
        int status = 0;
        return ::waitpid(m_pid, &status, WNOHANG) == 0;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

class TemporaryFolder {
public:
    TemporaryFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/nvx310-demo-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("Cannot make a temporary folder " + pattern + ": " +
                                     std::strerror(errno));
        m_path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (m_keep.empty()) {
            std::filesystem::remove_all(m_path, ignored);
            return;
        }
        for (const auto& entry : std::filesystem::directory_iterator(m_path, ignored))
            if (entry.path() != m_keep)
                std::filesystem::remove_all(entry.path(), ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& Path() const { return m_path; }
    // `inside` (a path in the folder) and the folder itself outlive this object.
    void Keep(const std::string& inside) { m_keep = inside; }

private:
    std::string m_path;
    std::string m_keep;
};

// The run's lines named its trace: the traces stay, so that name leads somewhere, and the
// technician is told where they are and how to remove them.
int KeepTraces(TemporaryFolder& folder, const std::string& historyFile, int code) {
    const std::string traces = SessionTrace::FolderFor(historyFile);
    std::error_code error;
    if (std::filesystem::is_empty(traces, error) || error)
        return code;
    folder.Keep(traces);
    std::printf("The demo's trace stays in %s/ (rm -r %s removes it); the rest of the demo's "
                "folder is removed.\n",
                traces.c_str(), folder.Path().c_str());
    return code;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
}

// The demo's firmware files (about a minute of upload at 19200 bit/s in all) and their
// digests, so the demo shows the package check too.
void MakeFirmware(const std::string& folder) {
    const struct {
        const char* name;
        std::size_t size;
    } files[] = {
        {"dwl.dwl", 16384}, {"R7.47.0_Q2687RD.dwl", 65536}, {"ads_WIPSoft_256KB.wpb.dwl", 24576}};
    std::random_device seed;
    std::mt19937 random(seed());
    std::string sums;
    for (const auto& file : files) {
        std::string bytes(file.size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random() & 0xFF);
        WriteFile(folder + "/" + file.name, bytes);
        sums += Sha256::HexOf(bytes) + "  " + file.name + "\n";
    }
    WriteFile(folder + "/SHA256SUMS", sums);
}

} // namespace

int RunDemo(int argc, char** argv) {
    const std::string simulator = FindSimulator();
    if (simulator.empty()) {
        std::fprintf(stderr,
                     "The demo needs the device simulator %s, found neither beside the program "
                     "(%s) nor on PATH.\n",
                     SimulatorName, ExecutableDir().c_str());
        return ExitCode::NotDone;
    }
    try {
        TemporaryFolder folder;
        const std::string dir = folder.Path();
        const std::string link = dir + "/COM99";
        MakeFirmware(dir);
        std::filesystem::create_directory(dir + "/received");
        Simulator sim(simulator,
                      {"--link", link, "--baud", "19200", "--release", "R7.46.0", "--new-release",
                       DemoRelease, "--hardware", "Q2687RD", "--record", dir + "/sim-record.txt",
                       "--store", dir + "/received"},
                      dir + "/sim.log");
        for (int i = 0; i < 100 && !std::filesystem::exists(link) && sim.Running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!std::filesystem::exists(link)) {
            std::string log;
            std::ifstream in(dir + "/sim.log");
            std::getline(in, log, '\0');
            std::fprintf(stderr, "The device simulator %s did not start. %s\n", simulator.c_str(),
                         log.c_str());
            return ExitCode::NotDone;
        }
        const std::string settings = dir + "/nvx310-upgrader.ini";
        WriteFile(settings, "COMPORT=99\r\nCOM99=" + link + "\r\nFWV=" + DemoRelease +
                                "\r\nDEVICETYPE=" +
                                std::to_string(DefaultGeneration().settingsValue) + "\r\n");
        FileLocations files;
        files.settingsFile = settings;
        files.historyFile = dir + "/nvx310-upgrader-history.jsonl";
        files.firmwareDir = dir + "/";
        std::printf("Device simulator %s on COM99 (%s).\n"
                    "The demo's settings, history and firmware files are in %s (removed at the "
                    "end, but for its traces).\n",
                    simulator.c_str(), link.c_str(), dir.c_str());
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!display || !*display) && (!wayland || !*wayland)) {
            std::printf("No display found: the demo upgrade in batch mode (COM99, answered "
                        "Yes).\n");
            std::fflush(stdout);
            BatchOptions options;
            options.Ports.push_back(*ParseBatchPort("COM99"));
            options.Type = DefaultGeneration(); // the simulator's, started without --type
            options.Release = DemoRelease;
            options.Yes = true;
            const int code = RunBatch(argc, argv, options,
                                      {files.settingsFile, files.historyFile, files.firmwareDir});
            return KeepTraces(folder, files.historyFile, code);
        }
        std::printf("Confirm the dialog, answer Yes, and watch.\n");
        std::fflush(stdout);
        return KeepTraces(folder, files.historyFile, RunDesktop(argc, argv, files));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The demo cannot start: %s\n", e.what());
        return ExitCode::NotDone;
    }
}
