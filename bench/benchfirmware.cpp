#include "bench/benchfirmware.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "upgrade/firmwarecheck.h"
#include "upgrade/sequencer.h"

namespace {

bool IsImageOf(const std::string& name, const std::string& release) {
    const std::string prefix = release + "_Q";
    const std::string suffix = ".dwl";
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
}

std::string Folder(const std::string& directory) {
    std::string folder = directory.empty() ? "./" : directory;
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace

std::string CheckBenchFirmware(const std::string& directory, const std::string& release,
                               std::int64_t maxSize) {
    std::vector<std::string> images;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(directory.empty() ? "." : directory, ec)) {
        const std::string name = entry.path().filename().string();
        if (IsImageOf(name, release))
            images.push_back(name);
    }
    if (ec)
        return "ERROR: Firmware folder " + Folder(directory) + " cannot be read (" + ec.message() +
               ")";
    if (images.empty())
        return "ERROR: No firmware image for release " + release + " (" + release +
               "_Q<hardware code>.dwl) in the firmware folder " + Folder(directory);
    std::sort(images.begin(), images.end());

    std::vector<std::string> names{std::string(UpgradeSequencer::kDownloaderFile)};
    names.insert(names.end(), images.begin(), images.end());
    names.emplace_back(UpgradeSequencer::kPluginFile);
    const FirmwareCheckResult result = CheckFirmwareFiles(directory, names, maxSize);
    if (result.Ok())
        return {};
    if (result.error->kind == FirmwareProblem::Missing)
        return "ERROR: " + result.error->name +
               " not found (firmware folder: " + Folder(directory) + ")";
    return result.error->text;
}
