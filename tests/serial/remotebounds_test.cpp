// A remote port whose server misbehaves or vanishes: the kernel's time-outs on the socket,
// a subnegotiation without end, a flood of telnet commands and a server that stops reading.
// Each ends as a failed line, or passes, in bounded time; none starves the dispatcher.

#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

#include "errors/commerrors.h"
#include "serial/comport.h"
#include "serial/posixdispatcher.h"
#include "serial/remotedevice.h"
#include "serial/telnetcodec.h"

#include "fakeportserver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SerialLineConfig lineConfig() {
    SerialLineConfig config;
    config.Line.Baud = 19200;
    config.Line.DataBits = 8;
    config.Line.StopBits = 1;
    return config;
}

void configure(TScComPort& port, const std::string& url) {
    port.SetDeviceResolver([url](int) { return url; });
    port.SetComNumber(20);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What an exchange on a failed line raises: its code and text.
std::pair<int, std::string> failureOfPut(TScComPort& port) {
    try {
        port.PutChar('a');
    } catch (const ECommException& e) {
        return {e.ErrorCode(), e.what()};
    }
    return {0, "a failed line took a byte"};
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0) << name;
    return value;
}

// ---------------------------------------------------------------- a vanished server

TEST(RemotePortLoss, KeepAliveAndTheUserTimeOutAreSetForA15SecondBound) {
    FakePortServer server(FakePortServer::Echo, false);
    RemoteDevice device(server.Url(), lineConfig());
    const int fd = device.Fd();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Data that waits for its acknowledgement: the user time-out ends the connection, at
    // the first retransmission or probe after it.
    const int userTimeoutMs = intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    const int idle = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    const int probes = intOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_GT(userTimeoutMs, 0);
    EXPECT_LE(userTimeoutMs + interval * 1000, 15000);
    // An idle line: keep-alive's own count, for a kernel that would ignore the user time-out.
    EXPECT_LE(idle + interval * probes, 15);
}

TEST(RemotePortLoss, ASocketThatTimesOutIsTheLostConnection) {
    // The server stops reading: once both sides' buffers are full our data gets no
    // acknowledgement, and the kernel ends the connection with ETIMEDOUT when the user
    // time-out passes. The test shortens that time-out to 1 s on the device's socket; the
    // server never closes its side, so only the time-out can fail the line.
    FakePortServer server(FakePortServer::Echo, false,
                          [](int, const std::atomic<bool>& stop) { FakePortServer::Hold(stop); });
    auto device = std::make_unique<RemoteDevice>(server.Url(), lineConfig());
    const unsigned shortTimeoutMs = 1000;
    ASSERT_EQ(::setsockopt(device->Fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &shortTimeoutMs,
                           sizeof shortTimeoutMs),
              0);
    const std::string url = server.Url();
    auto dispatcher = std::make_shared<PosixDispatcher>(std::move(device), systemClock(),
                                                        PosixDispatcher::Config{}, nullptr);
    dispatcher->Start();
    const std::vector<std::uint8_t> block(4096, 0x55);
    const bool failed = waitUntil(
        [&] {
            if (dispatcher->LineFailed())
                return true;
            if (dispatcher->OutBuffFree() >= block.size())
                dispatcher->PutBlock(block.data(), block.size());
            return false;
        },
        30s);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(server.Closed());
    EXPECT_EQ(dispatcher->LineFailureCode(), RemoteConnectionLostCode);
    try {
        dispatcher->PutChar('a');
        ADD_FAILURE() << "a failed line took a byte";
    } catch (const ECommException& e) {
        EXPECT_EQ(e.ErrorCode(), -6019);
        EXPECT_EQ(std::string(e.what()), "Connection to the remote port lost: " + url);
    }
    dispatcher->Stop();
}

// ---------------------------------------------------------------- a broken server

TEST(RemotePortServer, ASubnegotiationWithoutEndIsAProtocolErrorNamingTheServer) {
    using namespace telnet;
    std::atomic<bool> opened{false}; // the open's own answers come first
    FakePortServer server(FakePortServer::Echo, false,
                          [&opened](int fd, const std::atomic<bool>& stop) {
                              while (!opened && !stop)
                                  std::this_thread::sleep_for(5ms);
                              Bytes bytes = {'O', 'K', Iac, Sb, OptComPort, 107};
                              bytes.insert(bytes.end(), 4000, 'x');
                              FakePortServer::SendAll(fd, bytes, stop);
                              FakePortServer::Hold(stop);
                          });
    TScComPort port;
    configure(port, server.Url());
    ASSERT_NO_THROW(port.Open());
    opened = true;
    ASSERT_TRUE(waitUntil([&] { return port.ValidDispatcher().LineFailed(); }, 10s));
    EXPECT_EQ(port.ValidDispatcher().LineFailureCode(), RemoteProtocolErrorCode);
    // What the device said before the server broke still arrives.
    std::string got;
    while (port.InBuffUsed() > 0)
        got += static_cast<char>(port.GetChar());
    EXPECT_EQ(got, "OK");
    const auto [code, text] = failureOfPut(port);
    EXPECT_EQ(code, -6020);
    const std::string expected =
        "Protocol error from the remote port's server: 127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    EXPECT_EQ(CommLoadStr(-6020), "Protocol error from the remote port's server");
}

TEST(RemotePortServer, AReadThatGetsOnlyCommandsReturnsAndComesBack) {
    using namespace telnet;
    // 64 KiB of telnet NOPs, then one data byte.
    constexpr std::size_t Nops = 32 * 1024;
    FakePortServer server(FakePortServer::Echo, false, [](int fd, const std::atomic<bool>& stop) {
        Bytes bytes;
        for (std::size_t i = 0; i < Nops; ++i)
            bytes.insert(bytes.end(), {Iac, 241});
        bytes.push_back('Z');
        FakePortServer::SendAll(fd, bytes, stop);
        FakePortServer::Hold(stop);
    });
    RemoteDevice device(server.Url(), lineConfig());
    const auto waiting = [&] {
        int count = 0;
        ::ioctl(device.Fd(), FIONREAD, &count);
        return count;
    };
    // Room for 256 bytes a read: one call that took everything would need far more reads
    // than a call may make.
    constexpr std::size_t Room = 256;
    ASSERT_TRUE(waitUntil([&] { return waiting() >= static_cast<int>(64 * Room); }, 10s));
    std::uint8_t data[Room];
    errno = 0;
    EXPECT_EQ(device.Read(data, Room), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(waiting(), 0); // it came back with commands still waiting
    // Called again and again (as the dispatcher does while poll() finds the socket
    // readable), the reads get through the commands to the data.
    std::string got;
    ASSERT_TRUE(waitUntil(
        [&] {
            const ssize_t n = device.Read(data, Room);
            if (n > 0)
                got.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            return n != -1 || errno != EAGAIN;
        },
        10s));
    EXPECT_EQ(got, "Z");
}

TEST(RemotePortServer, AServerThatStopsReadingWhileItAsksFailsTheLine) {
    using namespace telnet;
    // It asks for ECHO again and again (each request is refused with 3 bytes) and never
    // reads an answer.
    FakePortServer server(FakePortServer::Echo, false, [](int fd, const std::atomic<bool>& stop) {
        Bytes requests;
        for (int i = 0; i < 4096; ++i)
            requests.insert(requests.end(), {Iac, Do, OptEcho});
        while (!stop && FakePortServer::SendAll(fd, requests, stop)) {
        }
        FakePortServer::Hold(stop);
    });
    TScComPort port;
    configure(port, server.Url());
    ASSERT_NO_THROW(port.Open());
    // Well before the user time-out (10 s) would end the connection with a plainer text.
    ASSERT_TRUE(waitUntil([&] { return port.ValidDispatcher().LineFailed(); }, 20s));
    EXPECT_EQ(port.ValidDispatcher().LineFailureCode(), -6019);
    const auto [code, text] = failureOfPut(port);
    EXPECT_EQ(code, -6019);
    EXPECT_EQ(text.rfind("Connection to the remote port lost: " + server.Url(), 0), 0u) << text;
    EXPECT_NE(text.find("stopped taking"), std::string::npos) << text;
}

} // namespace
