#include "profile/filelocations.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "profile/connectionprofile.h"

namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string withSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

bool isAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The XDG base folder: the variable when it holds an absolute path, else HOME/fallback.
std::string baseFolder(const LocationFacts& facts, const std::string& variable,
                       const char* fallback) {
    if (!facts.ownHomeOnly && isAbsolute(variable))
        return withSlash(variable);
    std::string home = facts.ownHomeOnly ? facts.accountHome : facts.home;
    if (!isAbsolute(home))
        home = facts.accountHome;
    if (!isAbsolute(home))
        home = "/";
    return withSlash(home) + fallback;
}

} // namespace

std::string HistoryFileBeside(const std::string& settingsFile) {
    constexpr std::string_view ini = ".ini";
    constexpr const char* suffix = "-history.jsonl";
    if (settingsFile.size() >= ini.size() &&
        settingsFile.compare(settingsFile.size() - ini.size(), ini.size(), ini) == 0)
        return settingsFile.substr(0, settingsFile.size() - ini.size()) + suffix;
    return settingsFile + suffix;
}

std::string InstalledMarkerFor(const std::string& executable) {
    return folderOf(executable) + "../share/" + ProgramFolderName + "/installed";
}

FileLocations ResolveFileLocations(const LocationFacts& facts, const LocationOverrides& overrides) {
    FileLocations result;
    result.installed = facts.installed;
    if (facts.installed) {
        const std::string config =
            baseFolder(facts, facts.xdgConfigHome, ".config/") + ProgramFolderName + "/";
        const std::string data =
            baseFolder(facts, facts.xdgDataHome, ".local/share/") + ProgramFolderName + "/";
        result.settingsFile = config + ProgramFolderName + ".ini";
        result.historyFile = data + ProgramFolderName + "-history.jsonl";
        result.firmwareDir = data + "firmware/";
    } else {
        result.settingsFile = SettingsFilePathFor(facts.executable);
        result.firmwareDir = folderOf(facts.executable);
    }
    if (!overrides.settingsFile.empty())
        result.settingsFile = overrides.settingsFile;
    if (!overrides.historyFile.empty())
        result.historyFile = overrides.historyFile;
    else if (!facts.installed)
        result.historyFile = HistoryFileBeside(result.settingsFile);
    return result;
}

LocationFacts CurrentLocationFacts() {
    LocationFacts facts;
    facts.executable = ExecutablePath();
    struct stat marker {};
    facts.installed = ::stat(InstalledMarkerFor(facts.executable).c_str(), &marker) == 0;
    facts.ownHomeOnly = ::geteuid() == 0 || ::geteuid() != ::getuid();
    facts.home = environment("HOME");
    facts.xdgConfigHome = environment("XDG_CONFIG_HOME");
    facts.xdgDataHome = environment("XDG_DATA_HOME");
    std::string buffer(16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        facts.accountHome = found->pw_dir;
    return facts;
}

FileLocations ProgramFileLocations(const LocationOverrides& overrides) {
    return ResolveFileLocations(CurrentLocationFacts(), overrides);
}

std::string FirmwareDirOf(const ConnectionProfile& profile, const std::string& settingsFile,
                          const std::string& defaultDir) {
    const std::string chosen = profile.ReadText("FIRMWAREDIR");
    if (chosen.empty())
        return withSlash(defaultDir);
    if (isAbsolute(chosen))
        return withSlash(chosen);
    return withSlash(folderOf(settingsFile) + chosen);
}

bool MakeParentFolder(const std::string& file, std::string* error) {
    const std::string folder = folderOf(file);
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error)
                *error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}
