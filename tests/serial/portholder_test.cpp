// Who holds a busy port: real processes holding a pseudo-terminal (a shell script whose name
// is the name the port must report), UUCP lock files, and the advice texts.

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "errors/commerrors.h"
#include "portfixture.h"
#include "serial/openports.h"
#include "serial/portholder.h"
#include "serial/serialdevice.h"

namespace {

enum class Hold {
    Flock,      // the script opens the device and takes flock on it
    LockAscii,  // the script opens the device; a lock file names it in the ASCII form
    LockBinary, // the same in the old binary form
    Hidden,     // flock, but /proc is a tree the reader cannot see into
    SameProgram // another port of this very process has the device open
};

// How a holder script treats the device.
enum class Device { Flock, Open, Untouched };

// A shell script called `name`: the kernel names the process after the script, so a reader
// of /proc sees "holder" rather than "sh". It stays until its standard input closes.
class HolderProcess {
public:
    HolderProcess(const TempDir& dir, const std::string& name, const std::string& device,
                  Device how) {
        dir.WriteFile(name, "#!/bin/sh\n"
                            "case \"$2\" in\n"
                            "flock) exec 3<>\"$1\" && flock -n 3 || exit 1 ;;\n"
                            "open) exec 3<>\"$1\" || exit 1 ;;\n"
                            "esac\n"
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
            // Only what the script opens itself: not the test's own end of the device.
            ::close_range(3, ~0U, 0);
            const char* mode = how == Device::Flock  ? "flock"
                               : how == Device::Open ? "open"
                                                     : "none";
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
    {"SameProgram", "", Hold::SameProgram, ": held by this program's session on COM5"},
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
    const Device how = c.How == Hold::Flock || c.How == Hold::Hidden ? Device::Flock : Device::Open;

    std::unique_ptr<HolderProcess> holder;
    TScComPort sameProgram(m_clock);
    pid_t pid = ::getpid();
    if (c.How == Hold::SameProgram) {
        Configure(sameProgram);
        sameProgram.Open();
    } else {
        holder = std::make_unique<HolderProcess>(m_dir, c.Program, device, how);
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

// Another port of this program holds the device: it is named as its owner named it, and
// only while it is open.
TEST_F(PortFixture, ThisProgramsPortIsNamedAsItsOwnerNamedIt) {
    TScComPort first(m_clock);
    Configure(first);
    first.SetPortName(m_pty.SlavePath());
    first.Open();
    HolderSources sources;
    sources.LockDir = m_dir.Path();
    EXPECT_EQ(BusyPortAdvice(m_pty.SlavePath(), sources),
              ": held by this program's session on " + m_pty.SlavePath());
    first.Close();
    EXPECT_EQ(OpenPortNameOf(m_pty.SlavePath()), std::nullopt);
    m_port.Open();
    EXPECT_EQ(OpenPortNameOf(m_pty.SlavePath()), "COM5");
}

TEST_F(PortFixture, ALinkToTheDeviceFindsTheHolderOfTheRealNode) {
    HolderProcess holder(m_dir, "holder", m_pty.SlavePath(), Device::Flock);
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

// Under the service manager a refusal is the unit's device policy: no usermod, the driver's
// load and the unit's drop-in instead.
TEST(PermissionAdvice, AServiceIsToldAboutItsDevicePolicy) {
    ASSERT_EQ(::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1), 0);
    const std::string advice = PermissionAdvice("/dev/ttyUSB0");
    ::unsetenv("INVOCATION_ID");
    EXPECT_EQ(advice, ServicePermissionAdvice());
    EXPECT_EQ(advice.find("usermod"), std::string::npos);
    EXPECT_NE(advice.find("/etc/modules-load.d/"), std::string::npos);
    EXPECT_NE(advice.find("DeviceAllow="), std::string::npos);
}

TEST(UucpLockPid, ReadsTheAsciiAndTheBinaryForm) {
    const int binary = 4321;
    struct Case {
        std::string Content;
        std::optional<pid_t> Pid;
    };
    const Case cases[] = {
        {"      1234\n", 1234},
        {"1234", 1234},
        {"\t1234 \r\n", 1234},
        {std::string(reinterpret_cast<const char*>(&binary), sizeof binary), 4321},
        {"0\n", std::nullopt},
        {"", std::nullopt},
        {"          \n", std::nullopt},
        {"12 34\n", std::nullopt},
        {"1234x\n", std::nullopt},
        {"99999999999999999999\n", std::nullopt},
        {"garbage here\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseUucpLockPid(c.Content), c.Pid) << c.Content;
}

// What a lock file in the lock folder does to an open of the device. {L} is the lock file,
// {P} the pid of a running script that has the device open (or not, as the case says).
enum class LockNode { Fifo, Directory, Link, Content };

struct LockCase {
    const char* Name;
    LockNode Node;
    const char* Content; // for Content and the target of Link; {P} is the holder's pid
    Device How;          // what the holder script does with the device
    const char* Text;    // what follows the catalogue text; empty: the port opens
};

const char* const kRemove = "; if no program uses the port, remove the lock file";

const LockCase LockCases[] = {
    {"Fifo", LockNode::Fifo, "", Device::Untouched,
     ": lock file {L} is a FIFO, not a regular file{R}"},
    {"Directory", LockNode::Directory, "", Device::Untouched,
     ": lock file {L} is a directory, not a regular file{R}"},
    {"SymbolicLink", LockNode::Link, "{P}\n", Device::Open,
     ": lock file {L} is a symbolic link, not a regular file{R}"},
    {"Garbage", LockNode::Content,
     "\x7F"
     "ELF\x02\x01garbage",
     Device::Untouched, ": lock file {L} holds no process id{R}"},
    {"OnlyBlanks", LockNode::Content, "          \n", Device::Untouched,
     ": lock file {L} holds no process id{R}"},
    {"TooLong", LockNode::Content,
     "{P}\n                                                                  \n", Device::Untouched,
     ": lock file {L} holds no process id{R}"},
    {"BlanksAroundThePid", LockNode::Content, "       {P}\n", Device::Open,
     ": held by holder (pid {P}, lock file {L})"},
    {"BinaryPid", LockNode::Content, "{B}", Device::Open,
     ": held by holder (pid {P}, lock file {L})"},
    {"DeadPid", LockNode::Content, "{D}\n", Device::Untouched, ""},
    {"LivePidWithoutTheDevice", LockNode::Content, "{P}\n", Device::Untouched,
     ": lock file {L} names holder (pid {P}), which does not have the device open{R}"},
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.Name;
}
std::string lockCaseName(const ::testing::TestParamInfo<LockCase>& param) {
    return param.param.Name;
}

class LockFileTest : public PortFixture, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockFileTest, TheOpenNeverWaitsAndSaysWhatIsWrongWithTheLockFile) {
    const LockCase& c = GetParam();
    const std::string lockFile = UucpLockFile(m_pty.SlavePath(), m_dir.Path());
    HolderProcess holder(m_dir, "holder", m_pty.SlavePath(), c.How);
    ASSERT_TRUE(holder.Ready()) << "the holder script did not start";
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const int binary = holder.Pid();
    std::string content = c.Content;
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{P}", std::to_string(holder.Pid())},
          {"{D}", std::to_string(dead)},
          {"{B}", std::string(reinterpret_cast<const char*>(&binary), sizeof binary)}})
        for (std::size_t at; (at = content.find(mark)) != std::string::npos;)
            content.replace(at, mark.size(), value);
    switch (c.Node) {
    case LockNode::Fifo:
        ASSERT_EQ(::mkfifo(lockFile.c_str(), 0644), 0);
        break;
    case LockNode::Directory:
        std::filesystem::create_directory(lockFile);
        break;
    case LockNode::Link:
        m_dir.WriteFile("elsewhere", content);
        std::filesystem::create_symlink(m_dir.File("elsewhere"), lockFile);
        break;
    case LockNode::Content:
        m_dir.WriteFile(lockFile.substr(m_dir.Path().size() + 1), content);
        break;
    }

    // A lock file that made the open wait would keep this thread for ever: it opens on its
    // own thread, and a writer set free a reader stuck on the FIFO.
    auto opening = std::async(std::launch::async, [this]() -> std::string {
        try {
            m_port.Open();
            return "";
        } catch (const EAlreadyOpen& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("wrong exception: ") + e.what();
        }
    });
    if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waited on the lock file";
        const int writer = ::open(lockFile.c_str(), O_WRONLY | O_NONBLOCK);
        opening.wait();
        ::close(writer);
    }
    std::string expected = fill(c.Text, std::to_string(holder.Pid()), lockFile);
    for (std::size_t at; (at = expected.find("{R}")) != std::string::npos;)
        expected.replace(at, 3, kRemove);
    EXPECT_EQ(opening.get(), expected.empty() ? "" : ErrorMsg(-2008) + expected);
}

INSTANTIATE_TEST_SUITE_P(LockFiles, LockFileTest, ::testing::ValuesIn(LockCases), lockCaseName);

} // namespace
