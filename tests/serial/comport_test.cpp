// The port over a pseudo-terminal: line settings, bytes both ways, open errors, callbacks.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "portfixture.h"
#include "serial/serialdevice.h"
#include "errors/commerrors.h"

using namespace std::chrono_literals;

namespace {

struct LineCase {
    const char* Name;
    int Baud;
    speed_t Speed;
    int DataBits;
    tcflag_t Size;
    TParity Parity;
    tcflag_t ParityFlags;
    int StopBits;
    unsigned Flow;
};

const LineCase LineCases[] = {
    {"Session_19200_8N1_RtsCts", 19200, B19200, 8, CS8, pNone, 0, 1, hwfUseRTS | hwfRequireCTS},
    {"Even_9600_7E2", 9600, B9600, 7, CS7, pEven, PARENB, 2, 0},
    {"Odd_115200_8O1_CtsOnly", 115200, B115200, 8, CS8, pOdd, PARENB | PARODD, 1, hwfRequireCTS},
    {"Mark_1200_5M1", 1200, B1200, 5, CS5, pMark, PARENB | PARODD | CMSPAR, 1, 0},
    {"Space_57600_6S1_RtsOnly", 57600, B57600, 6, CS6, pSpace, PARENB | CMSPAR, 1, hwfUseRTS},
};

std::string lineName(const ::testing::TestParamInfo<LineCase>& param) { return param.param.Name; }

SerialLineConfig configOf(const LineCase& c) {
    SerialLineConfig config;
    config.Line.Baud = c.Baud;
    config.Line.DataBits = c.DataBits;
    config.Line.Parity = static_cast<int>(c.Parity);
    config.Line.StopBits = c.StopBits;
    config.RtsCts = c.Flow != 0;
    return config;
}

// Every line the port can be asked for, as terminal attributes (a pseudo-terminal keeps
// only part of them, so the full set is checked here).
class LineAttributesTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineAttributesTest, RawModeWithTheLine) {
    const LineCase& c = GetParam();
    termios cooked{};
    cooked.c_lflag = ICANON | ECHO | ISIG;
    cooked.c_iflag = ICRNL | IXON;
    cooked.c_oflag = OPOST;
    cooked.c_cflag = CS8 | PARENB | CSTOPB | CRTSCTS | HUPCL;
    const termios t = SerialLineAttributes(cooked, configOf(c));
    EXPECT_EQ(cfgetospeed(&t), c.Speed);
    EXPECT_EQ(cfgetispeed(&t), c.Speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.Size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.ParityFlags);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.StopBits == 2);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.Flow != 0);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineAttributesTest, ::testing::ValuesIn(LineCases), lineName);

// Over a pseudo-terminal: what the device took, read back from the other side. A
// pseudo-terminal always reports 8 data bits and no parity, whatever it was given.
class LineSettingsTest : public PortFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettingsTest, AppliedToTheDeviceAndRestoredOnClose) {
    const LineCase& c = GetParam();
    const termios before = m_pty.SlaveAttributes();
    m_port.SetBaud(c.Baud);
    m_port.SetDataBits(c.DataBits);
    m_port.SetParity(c.Parity);
    m_port.SetStopBits(c.StopBits);
    m_port.SetHWFlowOptions(c.Flow);
    m_port.Open();

    const termios t = m_pty.SlaveAttributes();
    EXPECT_EQ(cfgetospeed(&t), c.Speed);
    EXPECT_EQ(cfgetispeed(&t), c.Speed);
    if (c.Size == CS8 && c.Parity == pNone) {
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & PARENB, 0u);
    }
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.StopBits == 2);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.Flow != 0);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "raw mode";

    m_port.Close();
    const termios after = m_pty.SlaveAttributes();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

INSTANTIATE_TEST_SUITE_P(Lines, LineSettingsTest, ::testing::ValuesIn(LineCases), lineName);

using PortTest = PortFixture;

std::string readFromPort(TScComPort& port, std::size_t count, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (port.CharReady())
            got.push_back(static_cast<char>(port.GetChar()));
        else
            std::this_thread::sleep_for(1ms);
    }
    return got;
}

std::string pattern(std::size_t length) {
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

TEST_F(PortTest, BytesBothWaysArriveInOrder) {
    m_port.Open();
    // Device to port: more than the input buffer holds, read as it comes.
    const std::string in = pattern(20000);
    std::thread writer([&] { m_pty.Write(in); });
    EXPECT_EQ(readFromPort(m_port, in.size(), 10s), in);
    writer.join();
    EXPECT_EQ(m_port.InBuffUsed(), 0u);
    EXPECT_EQ(m_port.InBuffFree(), 8192u);

    // Port to device: blocks of what fits, the device reading along.
    const std::string out = pattern(30000);
    std::string received;
    std::thread reader([&] { received = m_pty.Read(out.size(), 10s); });
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sent < out.size() && std::chrono::steady_clock::now() < deadline) {
        const std::size_t chunk = std::min<std::size_t>({1000, out.size() - sent, m_port.OutBuffFree()});
        if (chunk == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        m_port.PutBlock(out.data() + sent, chunk);
        sent += chunk;
    }
    reader.join();
    EXPECT_EQ(received.size(), out.size());
    EXPECT_TRUE(received == out) << "bytes reordered or corrupted";
}

TEST_F(PortTest, PutStringAndPutCharReachTheDevice) {
    m_port.Open();
    m_port.PutString("AT+WDWL\r");
    m_port.PutChar(0x15);
    EXPECT_EQ(m_pty.Read(9, 2s), std::string("AT+WDWL\r\x15"));
}

TEST_F(PortTest, OperationsOnAClosedPortRaiseNotOpen) {
    EXPECT_FALSE(m_port.IsOpen());
    try {
        m_port.PutChar('x');
        FAIL() << "no exception";
    } catch (const ECommNotOpen& e) {
        EXPECT_EQ(e.ErrorCode(), -2007);
        EXPECT_STREQ(e.what(), "ie_NOpen - device not open");
    }
    EXPECT_THROW(m_port.ValidDispatcher(), ECommNotOpen);
    EXPECT_THROW(m_port.AddTimerTrigger(), ECommNotOpen);
    m_port.Close(); // closing a closed port does nothing
}

TEST_F(PortTest, ReopensAfterClose) {
    for (int round = 0; round < 3; ++round) {
        m_port.Open();
        m_port.PutString("R");
        EXPECT_EQ(m_pty.Read(1, 2s), "R");
        m_port.Close();
    }
}

// --- open errors ---------------------------------------------------------------------

template <class E>
void expectOpenError(TScComPort& port, int code) {
    try {
        port.Open();
        FAIL() << "opened";
    } catch (const E& e) {
        EXPECT_EQ(e.ErrorCode(), code);
        // The port may say more (who holds the device), but after the catalogue's words.
        EXPECT_EQ(std::string(e.what()).substr(0, ErrorMsg(code).size()), ErrorMsg(code));
    } catch (const std::exception& e) {
        FAIL() << "wrong exception: " << e.what();
    }
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(PortTest, SecondOpenOfTheSameDeviceIsAlreadyOpen) {
    m_port.Open();
    TScComPort second(m_clock);
    Configure(second);
    expectOpenError<EAlreadyOpen>(second, -2008);
    m_port.Close();
    second.Open(); // free again once the first let go
}

TEST_F(PortTest, DeviceLockedByAnotherDescriptorIsAlreadyOpen) {
    const int fd = ::open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    expectOpenError<EAlreadyOpen>(m_port, -2008);
    ::close(fd);
    m_port.Open();
}

TEST_F(PortTest, DeviceLockedByAnotherProcessIsAlreadyOpen) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
        [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    expectOpenError<EAlreadyOpen>(m_port, -2008);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(PortTest, LiveUucpLockFileIsAlreadyOpenAndAStaleOneIsIgnored) {
    const std::string lockName = UucpLockFile(m_pty.SlavePath(), m_dir.Path()).substr(m_dir.Path().size() + 1);
    m_dir.WriteFile(lockName, "     " + std::to_string(::getppid()) + "\n");
    expectOpenError<EAlreadyOpen>(m_port, -2008);

    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    m_dir.WriteFile(lockName, std::to_string(gone) + "\n");
    m_port.Open();
}

TEST_F(PortTest, ALiveLockIsFoundThroughASymbolicLink) {
    // Mapped the way a USB adapter is mapped: through a link such as /dev/serial/by-id/...
    const std::string link = m_dir.File("by-id-adapter");
    ASSERT_EQ(::symlink(m_pty.SlavePath().c_str(), link.c_str()), 0);
    m_dir.WriteFile("nvx310-upgrader.ini", "COM5=" + link + "\r\n");
    EXPECT_EQ(RealDevicePath(link), m_pty.SlavePath());

    // Another program locked the real device, under its own name.
    const std::string lockName = UucpLockFile(m_pty.SlavePath(), m_dir.Path()).substr(m_dir.Path().size() + 1);
    m_dir.WriteFile(lockName, std::to_string(::getppid()) + "\n");
    expectOpenError<EAlreadyOpen>(m_port, -2008);
    EXPECT_FALSE(m_port.IsOpen());
}

TEST_F(PortTest, MissingDeviceIsBadId) {
    m_dir.WriteFile("nvx310-upgrader.ini", "COM5=" + m_dir.File("no-such-tty") + "\r\n");
    expectOpenError<EBadId>(m_port, -2001);
}

TEST_F(PortTest, PortNumberZeroIsNoPortSelected) {
    m_port.SetComNumber(0);
    expectOpenError<ENoPortSelected>(m_port, -2011);
    EXPECT_EQ(m_port.DevicePath(), "");
}

TEST_F(PortTest, AFileThatIsNoTerminalIsBadId) {
    m_dir.WriteFile("plain", "x");
    m_dir.WriteFile("nvx310-upgrader.ini", "COM5=" + m_dir.File("plain") + "\r\n");
    expectOpenError<EBadId>(m_port, -2001);
}

TEST_F(PortTest, UnsupportedLineValuesAreRefusedAndLeaveTheDeviceFree) {
    m_port.SetBaud(12345);
    expectOpenError<EBaudRate>(m_port, -2002);
    m_port.SetBaud(19200);
    m_port.SetDataBits(9);
    expectOpenError<EByteSize>(m_port, -2003);
    m_port.SetDataBits(8);
    m_port.SetStopBits(3);
    expectOpenError<EDefault>(m_port, -2004);
    m_port.SetStopBits(1);
    m_port.Open();
}

// Runs `body` in a child process under the unprivileged user "nobody" and returns what it
// reported. Root opens any device, so the checks of permissions and of exclusive mode need
// another user.
std::string asNobody(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        std::string report;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            report = "cannot become nobody";
        else
            report = body();
        [[maybe_unused]] auto n = ::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    return report;
}

std::string openReport(TScComPort& port) {
    try {
        port.Open();
        return "opened";
    } catch (const ECommException& e) {
        return std::to_string(e.ErrorCode()) + " " + e.what();
    }
}

TEST_F(PortTest, PermissionDeniedSaysSoAndNamesTheGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a check as another user";
    // A serial device as Debian gives it: root's, and read and written by the group dialout.
    const group* dialout = ::getgrnam("dialout");
    if (!dialout)
        GTEST_SKIP() << "no group dialout on this machine";
    const std::string owner = dialout->gr_name;
    ASSERT_EQ(::chown(m_pty.SlavePath().c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
    ASSERT_EQ(::chmod(m_pty.SlavePath().c_str(), 0660), 0);
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0); // the settings file must be readable
    const std::string report = asNobody([&] { return openReport(m_port); });
    EXPECT_EQ(report, "-5 Permission denied opening " + m_pty.SlavePath() + ": join the group \"" +
                          owner + "\"; sudo usermod -aG " + owner +
                          " nobody, then log out and in again (a new login is needed)");
}

TEST_F(PortTest, ExclusiveModeKeepsOtherUsersOut) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a check as another user";
    m_port.Open();
    ASSERT_EQ(::chmod(m_pty.SlavePath().c_str(), 0666), 0);
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    const std::string path = m_pty.SlavePath();
    const std::string raw = asNobody([&] {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd < 0 ? std::string(std::strerror(errno)) : std::string("opened");
    });
    EXPECT_EQ(raw, std::strerror(EBUSY)) << "TIOCEXCL is not set";
    TScComPort other(m_clock);
    Configure(other);
    // The forked checker inherited the port's descriptor, so it may name itself as holder.
    EXPECT_EQ(asNobody([&] { return openReport(other); }).rfind("-2008 ie_Open - device already open: held by ", 0), 0u);
    ::chmod(m_pty.SlavePath().c_str(), 0620);
}

TEST_F(PortTest, InputFromBeforeTheOpeningIsDropped) {
    m_pty.Write("stale");
    std::this_thread::sleep_for(50ms);
    m_port.Open();
    m_pty.Write("fresh");
    EXPECT_EQ(readFromPort(m_port, 5, 2s), "fresh");
}

// --- callbacks ------------------------------------------------------------------------

struct CallbackLog {
    std::vector<std::pair<TScCallbackType, bool>> Calls; // kind, port open at the time
    TScComPort* Port = nullptr;
    int TriggerAddedWhileClosing = -1;
};

void logCallback(void* object, TScCallbackType kind) {
    auto* log = static_cast<CallbackLog*>(object);
    log->Calls.emplace_back(kind, log->Port->IsOpen());
    if (kind == ctClosing)
        log->TriggerAddedWhileClosing = log->Port->AddTimerTrigger();
}

void otherCallback(void*, TScCallbackType) {}

TEST_F(PortTest, UserCallbacksSeeOpenClosingAndClosed) {
    CallbackLog log;
    log.Port = &m_port;
    m_port.RegisterUserCallbackEx(&logCallback, &log);
    m_port.Open();
    m_port.Close();
    using Call = std::pair<TScCallbackType, bool>;
    EXPECT_EQ(log.Calls, (std::vector<Call>{{ctOpen, true}, {ctClosing, true}, {ctClosed, false}}));
    EXPECT_EQ(log.TriggerAddedWhileClosing, 0) << "adding a trigger while shutting down does nothing";
}

TEST_F(PortTest, RegisteringTwiceCallsTwiceAndDeregisteringRemovesEveryEntry) {
    CallbackLog log;
    log.Port = &m_port;
    m_port.RegisterUserCallbackEx(&logCallback, &log);
    m_port.RegisterUserCallbackEx(&logCallback, &log);
    m_port.RegisterUserCallbackEx(&otherCallback, nullptr);
    m_port.Open();
    EXPECT_EQ(log.Calls.size(), 2u);
    m_port.DeregisterUserCallbackEx(&logCallback, &log);
    m_port.Close();
    EXPECT_EQ(log.Calls.size(), 2u);
}

} // namespace
