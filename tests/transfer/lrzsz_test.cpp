// The transmitter against a real third-party receiver: lrzsz's rx, run behind socat on
// pipes with a pseudo-terminal on our side (rx on a bare pseudo-terminal can lose its
// final ACK when it closes the line).

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "transferrig.h"

namespace {

// A child process of this test, stopped and reaped on destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (m_pid > 0 && !Wait(0ms)) {
            ::kill(m_pid, SIGTERM);
            if (!Wait(3s)) {
                ::kill(m_pid, SIGKILL);
                Wait(3s);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether the child ended within `timeout`.
    bool Wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid || r < 0) {
                m_pid = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    pid_t m_pid = -1;
};

struct RxCase {
    std::size_t Size;
    bool Crc;
};
void PrintTo(const RxCase& c, std::ostream* os) { *os << (c.Crc ? "crc " : "checksum ") << c.Size; }

class Lrzsz : public ::testing::TestWithParam<RxCase> {};

TEST_P(Lrzsz, RxReceivesTheFileWhole) {
    const RxCase& c = GetParam();
    if (std::string(NVX_RX_PATH).empty() || std::string(NVX_SOCAT_PATH).empty())
        GTEST_SKIP() << "lrzsz or socat is not installed";
    TempDir work;
    const std::string link = work.File("tty");
    const std::string original = Pattern(c.Size, static_cast<unsigned>(c.Size));
    // rx asks for the first block once and then only after a long wait; starting it a
    // moment after the line is up lets our transfer be waiting for that first request.
    const std::string rx = std::string("cd '") + work.Path() + "' && sleep 0.5 && exec " + NVX_RX_PATH +
                           (c.Crc ? " -c" : "") + " -q -b out.bin";
    Child socat({NVX_SOCAT_PATH, "PTY,link=" + link + ",raw,echo=0", "SYSTEM:" + rx});
    TransferRig rig(systemClock(), link);
    ASSERT_TRUE(rig.SpinUntil([&] { return std::filesystem::exists(link); }, 5s));
    rig.port.Open();
    rig.Send(rig.AddFile("fw.dwl", original));
    ASSERT_TRUE(rig.WaitFinish(60s));
    EXPECT_EQ(rig.FinishCode(), 0);
    EXPECT_EQ(rig.protocol.BlockCheckMethod(), c.Crc ? bcmCrc16 : bcmChecksum);
    EXPECT_TRUE(socat.Wait(10s)) << "rx did not end";
    const std::string received = work.ReadFile("out.bin");
    ASSERT_GE(received.size(), original.size());
    EXPECT_TRUE(received.compare(0, original.size(), original) == 0) << "content differs";
    EXPECT_EQ(received.substr(original.size()), std::string(received.size() - original.size(), '\x1A'))
        << "only the 0x1A fill may follow";
    EXPECT_LT(received.size() - original.size(), 1024u);
}

std::vector<RxCase> Cases() {
    std::vector<RxCase> cases;
    for (bool crc : {true, false})
        for (std::size_t size : {0, 1, 1023, 1024, 1025, 8192, 8193, 300000})
            cases.push_back({size, crc});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Lrzsz, ::testing::ValuesIn(Cases()), [](const auto& p) {
    return std::string(p.param.Crc ? "Crc" : "Checksum") + std::to_string(p.param.Size);
});

} // namespace
