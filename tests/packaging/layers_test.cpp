// The folders build on each other in one order: a file includes headers of its own folder and
// of the folders below it, never of one above. The simulator stands beside them and reads
// only the device generations' table.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lowest first, as the README's layout table lists them.
const std::vector<std::string> kLayers = {"errors",   "hash",     "profile", "serial",    "history",
                                          "terminal", "transfer", "upgrade", "discovery", "bench",
                                          "session",  "station",  "batch",   "setup",     "app"};

std::vector<std::string> IncludedFolders(const fs::path& file) {
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    static const std::regex include(R"re(#include "(\w+)/)re");
    std::vector<std::string> folders;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), include);
         it != std::sregex_iterator(); ++it)
        folders.push_back((*it)[1]);
    return folders;
}

std::vector<fs::path> SourcesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".h" || entry.path().extension() == ".cpp")
            files.push_back(entry.path());
    return files;
}

} // namespace

TEST(Layers, NoFolderIncludesOneAboveIt) {
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < kLayers.size(); ++i)
        rank[kLayers[i]] = i;
    std::size_t files = 0;
    for (const std::string& layer : kLayers) {
        for (const fs::path& file : SourcesIn(fs::path(NVX_SOURCE_DIR) / layer)) {
            ++files;
            for (const std::string& folder : IncludedFolders(file)) {
                const auto found = rank.find(folder);
                ASSERT_NE(found, rank.end()) << file << " includes from " << folder << "/";
                EXPECT_LE(found->second, rank[layer])
                    << file << " includes from " << folder << "/, a folder above " << layer << "/";
            }
        }
    }
    EXPECT_GT(files, 100u);
    for (const fs::path& file : SourcesIn(fs::path(NVX_SOURCE_DIR) / "sim"))
        for (const std::string& folder : IncludedFolders(file))
            EXPECT_TRUE(folder == "sim" || folder == "profile") << file << ": " << folder;
}
