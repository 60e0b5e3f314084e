// The Debian package as a technician gets it: built with cpack, unpacked into a folder
// (nothing is installed on this machine), and its program run by a normal user with a
// home of its own against the simulator. And the desktop entry and the AppStream
// metadata as the validators see them.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "history/upgradehistory.h"
#include "packagetools.h"
#include "support/pty.h"
#include "support/simprocess.h"

namespace {

namespace fs = std::filesystem;

// A normal user to run the packaged program as, when the tests run as root.
constexpr uid_t kUser = 1000;

TEST(Metadata, DesktopEntryAndAppStreamValidate) {
    if (!HaveTool("desktop-file-validate") || !HaveTool("appstreamcli"))
        GTEST_SKIP() << "desktop-file-validate or appstreamcli missing (packages "
                        "desktop-file-utils, appstream; scripts/deps.sh test installs them)";
    TempDir dir;
    // The entry as the install step writes it.
    std::string entry = ReadAll(NVX_SOURCE_DIR "/app/nvx310-upgrader.desktop.in");
    for (std::size_t at; (at = entry.find("@NVX_INSTALLED_PROGRAM@")) != std::string::npos;)
        entry.replace(at, 23, "/usr/bin/nvx310-upgrader");
    dir.WriteFile("nvx310-upgrader.desktop", entry);
    std::string output;
    EXPECT_EQ(
        Shell("desktop-file-validate " + Quoted(dir.File("nvx310-upgrader.desktop")), &output), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(Shell("appstreamcli validate --no-net " NVX_SOURCE_DIR
                    "/packaging/io.github.nvx310.upgrader.metainfo.xml",
                    &output),
              0)
        << output;
    EXPECT_EQ(Shell("man --warnings -l " NVX_SOURCE_DIR
                    "/packaging/nvx310-upgrader.1 " NVX_SOURCE_DIR
                    "/packaging/nvx310-sim.1 >/dev/null",
                    &output),
              0);
    EXPECT_EQ(output, "");
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "readelf"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " missing: the package cannot be built here "
                             << "(packages cmake, dpkg-dev, binutils; scripts/deps.sh test)";
        std::string output;
        ASSERT_EQ(Shell("cpack -G DEB --config " NVX_BUILD_DIR "/CPackConfig.cmake -B " +
                            Quoted(work.File("out")),
                        &output),
                  0)
            << output;
        for (const auto& entry : fs::directory_iterator(work.File("out")))
            if (entry.path().extension() == ".deb")
                deb = entry.path().string();
        ASSERT_FALSE(deb.empty()) << output;
        root = work.File("root");
        ASSERT_EQ(Shell("dpkg-deb -x " + Quoted(deb) + " " + Quoted(root), &output), 0) << output;
        home = work.File("home");
        fs::create_directory(home);
        asRoot = ::geteuid() == 0;
        if (asRoot) {
            // The normal user must reach the unpacked programs and own its home.
            ::chmod(work.Path().c_str(), 0755);
            ::chmod(root.c_str(), 0755);
            ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        }
    }

    // A command line that runs `program` as the normal user, with a clean environment.
    std::string AsUser(const std::string& arguments) const {
        std::string environment = "env -i HOME=" + Quoted(home) + " PATH=/usr/bin:/bin";
        // A sanitizer build's package keeps the suite's sanitizer settings.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment += std::string(" ") + name + "=" + Quoted(value);
        const std::string program = Quoted(root + "/usr/bin/nvx310-upgrader");
        if (!asRoot)
            return environment + " " + program + " " + arguments;
        return "setpriv --reuid " + std::to_string(kUser) + " --regid " + std::to_string(kUser) +
               " --clear-groups " + environment + " " + program + " " + arguments + " </dev/null";
    }

    TempDir work;
    std::string deb, root, home;
    bool asRoot = false;
};

TEST_F(Package, HoldsTheProgramsTheirPagesAndMetadataStripped) {
    EXPECT_EQ(fs::path(deb).filename().string().rfind("nvx310-upgrader_", 0), 0u) << deb;
    std::string control;
    ASSERT_EQ(Shell("dpkg-deb -f " + Quoted(deb) + " Depends", &control), 0);
    // Computed from the binaries: the Qt libraries the program links are there.
    EXPECT_NE(control.find("libqt6widgets6"), std::string::npos) << control;
    const std::vector<std::string> tree = Tree(root);
    for (const char* path :
         {"usr/bin/nvx310-upgrader", "usr/bin/nvx310-sim", "usr/share/nvx310-upgrader/installed",
          "usr/share/applications/nvx310-upgrader.desktop",
          "usr/share/icons/hicolor/scalable/apps/nvx310-upgrader.svg",
          "usr/share/metainfo/io.github.nvx310.upgrader.metainfo.xml",
          "usr/share/man/man1/nvx310-upgrader.1.gz", "usr/share/man/man1/nvx310-sim.1.gz",
          "usr/share/doc/nvx310-upgrader/README.md", "usr/share/doc/nvx310-upgrader/copyright",
          "usr/share/doc/nvx310-upgrader/changelog.gz",
          "usr/share/doc/nvx310-upgrader/prometheus/nvx310-station.rules.yml",
          "usr/lib/systemd/system/nvx310-station.service", "etc/nvx310-upgrader/station.ini"})
        EXPECT_TRUE(std::binary_search(tree.begin(), tree.end(), path)) << path;
    // Only the station's settings lie outside /usr.
    for (const std::string& path : tree)
        EXPECT_TRUE(path == "usr" || path.rfind("usr/", 0) == 0 || path == "etc" ||
                    path == "etc/nvx310-upgrader" || path == "etc/nvx310-upgrader/station.ini")
            << path << " lies outside /usr";
    for (const char* program : {"nvx310-upgrader", "nvx310-sim"}) {
        std::string sections;
        ASSERT_EQ(Shell("readelf -S " + Quoted(root + "/usr/bin/" + program), &sections), 0);
        EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << program << " not stripped";
        EXPECT_EQ(sections.find(".symtab"), std::string::npos) << program << " not stripped";
    }
    std::string entry = ReadAll(root + "/usr/share/applications/nvx310-upgrader.desktop");
    EXPECT_NE(entry.find("Exec=\"/usr/bin/nvx310-upgrader\""), std::string::npos) << entry;
    // The metadata as installed: its file name, its desktop entry beside it.
    if (HaveTool("appstreamcli")) {
        std::string output;
        EXPECT_EQ(Shell("appstreamcli validate-tree --no-net " + Quoted(root), &output), 0)
            << output;
    }
}

// Debian's own checker finds no error and no warning, and none of its hardening tags (some
// of which are only informational). The binaries are position-independent, with their
// relocations resolved at start and then read-only.
TEST_F(Package, LintianFindsNothingWrong) {
    if (!HaveTool("lintian"))
        GTEST_SKIP() << "lintian missing (scripts/deps.sh test installs it)";
    std::string output;
    EXPECT_EQ(Shell("lintian --fail-on error,warning --display-info " + Quoted(deb), &output), 0)
        << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
        // Fortified calls need the optimiser: a debugging build has none to show.
        if (NVX_OPTIMISED || line.find("hardening-no-fortify-functions") == std::string::npos) {
            EXPECT_EQ(line.find("hardening-"), std::string::npos) << line;
        }
    }
    for (const char* program : {"nvx310-upgrader", "nvx310-sim"}) {
        const std::string path = Quoted(root + "/usr/bin/" + program);
        std::string header, segments, dynamic;
        ASSERT_EQ(Shell("readelf -h " + path, &header), 0);
        ASSERT_EQ(Shell("readelf -l -W " + path, &segments), 0);
        ASSERT_EQ(Shell("readelf -d -W " + path, &dynamic), 0);
        EXPECT_NE(header.find("DYN (Position-Independent Executable file)"), std::string::npos)
            << program << "\n"
            << header;
        EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << program;
        EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << program << "\n" << dynamic;
    }
}

// The installed copy keeps the user's files in the user's folders, finds its firmware in
// ~/.local/share/nvx310-upgrader/firmware and writes nothing beside itself.
TEST_F(Package, ANormalUserUpgradesWithFilesInItsOwnFolders) {
    const std::string data = home + "/.local/share/nvx310-upgrader";
    fs::create_directories(data + "/firmware");
    for (const char* name : {"dwl.dwl", "R7.47.0_Q2687RD.dwl", "ads_WIPSoft_256KB.wpb.dwl"}) {
        std::ofstream(data + "/firmware/" + name) << name;
    }
    SimProcess sim;
    if (asRoot) {
        ASSERT_EQ(Shell("chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " " +
                        Quoted(home + "/.local")),
                  0);
        ASSERT_EQ(::chown(sim.DevicePath().c_str(), kUser, static_cast<gid_t>(-1)), 0);
    }
    const std::vector<std::string> before = Tree(root);

    std::string output;
    // No --release: the firmware folder holds exactly one.
    EXPECT_EQ(Shell(AsUser("--batch --port " + sim.DevicePath() + " --type III --yes"), &output), 0)
        << output;
    EXPECT_NE(output.find("result: upgraded"), std::string::npos) << output;
    const auto records = ReadHistory(data + "/nvx310-upgrader-history.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "upgraded");
    if (asRoot) {
        struct stat info {};
        ASSERT_EQ(::stat((data + "/nvx310-upgrader-history.jsonl").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kUser);
    }
    EXPECT_EQ(Shell(AsUser("--history --json"), &output), 0) << output;
    EXPECT_NE(output.find("\"outcome\":\"upgraded\""), std::string::npos) << output;
    EXPECT_EQ(Tree(root), before) << "the program wrote beside itself";
}

// The demo from the package: the packaged simulator, a folder of its own, batch mode
// without a display. About a minute at 19200 bit/s.
TEST_F(Package, TheDemoRunsFromThePackage) {
    std::string output;
    EXPECT_EQ(Shell(AsUser("--demo"), &output), 0) << output;
    EXPECT_NE(output.find("COM99: result: upgraded"), std::string::npos) << output;
    // The trace the result line names is there to be read; the rest of its folder is gone.
    const std::size_t named = output.find(", trace ");
    ASSERT_NE(named, std::string::npos) << output;
    const std::size_t from = named + std::string(", trace ").size();
    const fs::path trace = output.substr(from, output.find('\n', from) - from);
    EXPECT_TRUE(fs::is_regular_file(trace)) << trace << "\n" << output;
    const fs::path demoFolder = trace.parent_path().parent_path();
    EXPECT_FALSE(fs::exists(demoFolder / "nvx310-upgrader.ini")) << output;
    if (demoFolder.filename().string().rfind("nvx310-demo-", 0) == 0) {
        std::error_code ignored;
        fs::remove_all(demoFolder, ignored);
    }
    // Nothing landed in the user's folders.
    EXPECT_FALSE(fs::exists(home + "/.local")) << output;
    EXPECT_FALSE(fs::exists(home + "/.config")) << output;
}

} // namespace
