// Who holds a busy port: real processes holding a pseudo-terminal (a shell script whose name
// is the name the port must report), UUCP lock files, and the advice texts.

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "portfixture.h"
#include "errors/commerrors.h"
#include "serial/portholder.h"
#include "serial/serialdevice.h"

namespace {

enum class Hold {
    Flock,      // the script opens the device and takes flock on it
    LockAscii,  // the script only runs; a lock file names it in the ASCII form
    LockBinary, // the same in the old binary form
    Hidden,     // flock, but /proc is a tree the reader cannot see into
    SameProgram // another port of this very process has the device open
};

// A shell script called `name`: the kernel names the process after the script, so a reader
// of /proc sees "holder" rather than "sh". It stays until its standard input closes.
class HolderProcess {
public:
    HolderProcess(const TempDir& dir, const std::string& name, const std::string& device, bool lock) {
        dir.WriteFile(name, "#!/bin/sh\n"
                            "if [ \"$2\" = flock ]; then exec 3<>\"$1\" && flock -n 3 || exit 1; fi\n"
                            "echo ready\n"
                            "read line\n");
        const std::string script = dir.File(name);
        ::chmod(script.c_str(), 0755);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const char* mode = lock ? "flock" : "none";
            ::execl(script.c_str(), name.c_str(), device.c_str(), mode, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        char reply[6] = {};
        std::size_t got = 0;
        for (ssize_t n; got < 5 && (n = ::read(out[0], reply + got, 5 - got)) > 0;)
            got += static_cast<std::size_t>(n);
        ::close(out[0]);
        m_ready = std::string(reply, got) == "ready";
    }

    ~HolderProcess() { Stop(); }

    // Ends the script and waits for it, so its descriptors and locks are gone.
    void Stop() {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    pid_t Pid() const { return m_pid; }
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_ready = false;
};

struct HolderCase {
    const char* Name;
    const char* Program;
    Hold How;
    // What the port adds after the catalogue text; {P} is the holder's pid, {L} the lock file.
    const char* Text;
};

const HolderCase HolderCases[] = {
    {"Flock", "holder", Hold::Flock, ": held by holder (pid {P})"},
    {"UucpLockAscii", "holder", Hold::LockAscii, ": held by holder (pid {P}, lock file {L})"},
    {"UucpLockBinary", "holder", Hold::LockBinary, ": held by holder (pid {P}, lock file {L})"},
    {"ModemManager", "ModemManager", Hold::Flock,
     ": held by ModemManager (pid {P}). ModemManager probes ports for modems; to make it leave "
     "this adapter alone add a udev rule with ENV{ID_MM_DEVICE_IGNORE}=\"1\" for this adapter, "
     "or stop the service: sudo systemctl stop ModemManager"},
    {"Invisible", "holder", Hold::Hidden, ": held by another program (not visible to this user)"},
    {"SameProgram", "", Hold::SameProgram, ": held by this program (pid {P}), in another of its windows"},
};

std::string caseName(const ::testing::TestParamInfo<HolderCase>& param) { return param.param.Name; }

std::string fill(std::string text, const std::string& pid, const std::string& lockFile) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{P}", pid}, {"{L}", lockFile}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    return text;
}

class HolderTest : public PortFixture, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HolderTest, TheOpenErrorNamesTheHolderAndThePortOpensOnceItIsGone) {
    const HolderCase& c = GetParam();
    const std::string device = m_pty.SlavePath();
    const std::string lockFile = UucpLockFile(device, m_dir.Path());
    const bool locks = c.How == Hold::Flock || c.How == Hold::Hidden;

    std::unique_ptr<HolderProcess> holder;
    TScComPort sameProgram(m_clock);
    pid_t pid = ::getpid();
    if (c.How == Hold::SameProgram) {
        Configure(sameProgram);
        sameProgram.Open();
    } else {
        holder = std::make_unique<HolderProcess>(m_dir, c.Program, device, locks);
        ASSERT_TRUE(holder->Ready()) << "the holder script did not start";
        pid = holder->Pid();
    }
    if (c.How == Hold::LockAscii)
        m_dir.WriteFile(lockFile.substr(m_dir.Path().size() + 1), "     " + std::to_string(pid) + "\n");
    if (c.How == Hold::LockBinary) {
        const int binary = pid;
        m_dir.WriteFile(lockFile.substr(m_dir.Path().size() + 1),
                        std::string(reinterpret_cast<const char*>(&binary), sizeof binary));
    }
    const std::string expected = fill(c.Text, std::to_string(pid), lockFile);

    HolderSources sources;
    sources.LockDir = m_dir.Path();
    TempDir emptyProc;
    if (c.How == Hold::Hidden)
        sources.ProcRoot = emptyProc.Path();
    EXPECT_EQ(BusyPortAdvice(device, sources), expected);

    if (c.How != Hold::Hidden) {
        try {
            m_port.Open();
            ADD_FAILURE() << "opened although held";
        } catch (const EAlreadyOpen& e) {
            EXPECT_EQ(e.ErrorCode(), -2008);
            EXPECT_EQ(std::string(e.what()), ErrorMsg(-2008) + expected);
        }
    }

    if (holder)
        holder->Stop();
    sameProgram.Close();
    m_port.Open(); // with the holder gone (its lock file now stale) the port is free
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderTest, ::testing::ValuesIn(HolderCases), caseName);

TEST_F(PortFixture, ALinkToTheDeviceFindsTheHolderOfTheRealNode) {
    HolderProcess holder(m_dir, "holder", m_pty.SlavePath(), true);
    ASSERT_TRUE(holder.Ready());
    std::filesystem::create_symlink(m_pty.SlavePath(), m_dir.File("by-id"));
    const PortHolder found = FindPortHolder(m_dir.File("by-id"), {"/proc", m_dir.Path(), "/sys"});
    EXPECT_EQ(found.Kind, HolderKind::Process);
    EXPECT_EQ(found.Pid, holder.Pid());
    EXPECT_EQ(found.Name, "holder");
}

// A fake sysfs tree: a USB serial adapter (ttyUSB0, its ids two levels up) and a CDC modem
// (ttyACM0, its ids one level up), as the kernel lays them out.
TEST(ModemManagerRemedy, NamesTheAdaptersVendorAndProductId) {
    TempDir sys;
    namespace fs = std::filesystem;
    const fs::path usb = fs::path(sys.Path()) / "devices/pci0000:00/usb1/1-1";
    const fs::path acm = fs::path(sys.Path()) / "devices/pci0000:00/usb1/1-2";
    fs::create_directories(usb / "1-1:1.0/ttyUSB0");
    fs::create_directories(acm / "1-2:1.0/tty/ttyACM0");
    fs::create_directories(fs::path(sys.Path()) / "class/tty/ttyUSB0");
    fs::create_directories(fs::path(sys.Path()) / "class/tty/ttyACM0");
    sys.WriteFile("devices/pci0000:00/usb1/1-1/idVendor", "0403\n");
    sys.WriteFile("devices/pci0000:00/usb1/1-1/idProduct", "6001\n");
    sys.WriteFile("devices/pci0000:00/usb1/1-2/idVendor", "1bc7\n");
    sys.WriteFile("devices/pci0000:00/usb1/1-2/idProduct", "0021\n");
    fs::create_directory_symlink(usb / "1-1:1.0/ttyUSB0", fs::path(sys.Path()) / "class/tty/ttyUSB0/device");
    fs::create_directory_symlink(acm / "1-2:1.0", fs::path(sys.Path()) / "class/tty/ttyACM0/device");

    const std::string tail = ", or stop the service: sudo systemctl stop ModemManager";
    EXPECT_EQ(ModemManagerRemedy("/dev/ttyUSB0", sys.Path()),
              "to make it leave this adapter alone add the udev rule ATTRS{idVendor}==\"0403\", "
              "ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" (in "
              "/etc/udev/rules.d/99-nvx310.rules, then plug the adapter in again)" + tail);
    EXPECT_NE(ModemManagerRemedy("/dev/ttyACM0", sys.Path()).find("ATTRS{idVendor}==\"1bc7\", ATTRS{idProduct}==\"0021\""),
              std::string::npos);
    EXPECT_EQ(ModemManagerRemedy("/dev/ttyUSB7", sys.Path()),
              "to make it leave this adapter alone add a udev rule with "
              "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for this adapter" + tail);
}

TEST(PermissionAdvice, NamesTheCommandAndTheNewLogin) {
    EXPECT_EQ(PermissionAdvice("dialout", "alice", false),
              "; sudo usermod -aG dialout alice, then log out and in again (a new login is needed)");
    EXPECT_EQ(PermissionAdvice("dialout", "alice", true),
              "; alice is in it already, but only a new login brings the group in: log out and in again");
    EXPECT_EQ(PermissionAdvice("root", "alice", false).find("usermod"), std::string::npos)
        << "never tell a technician to join root's group";
    EXPECT_EQ(PermissionAdvice("", "alice", false), "");
}

TEST(UucpLockPid, ReadsTheAsciiAndTheBinaryForm) {
    TempDir dir;
    const int binary = 4321;
    struct Case {
        std::string Content;
        std::optional<pid_t> Pid;
    };
    const Case cases[] = {
        {"      1234\n", 1234},
        {std::string(reinterpret_cast<const char*>(&binary), sizeof binary), 4321},
        {"0\n", std::nullopt},
        {"", std::nullopt},
        {"garbage here\n", std::nullopt},
    };
    for (const Case& c : cases) {
        dir.WriteFile("LCK..ttyUSB0", c.Content);
        EXPECT_EQ(UucpLockPid(dir.File("LCK..ttyUSB0")), c.Pid) << c.Content;
    }
    EXPECT_EQ(UucpLockPid(dir.File("LCK..none")), std::nullopt);
}

} // namespace
