// Opening a port served over the network: ending an open from another thread, and a server
// name with several addresses of which the first does not answer.

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "errors/commerrors.h"
#include "serial/comport.h"
#include "serial/opencanceller.h"
#include "serial/remoteconnect.h"
#include "support/pty.h"
#include "support/ser2netprocess.h"

#include "fakeportserver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls with a zero time-out, so it reports only what is already pending and never blocks; poll()
// returns the number of descriptors with an event, so any positive count means this one has input
// or an error waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The canceller is cancelled once from another thread and then again from this one; the test
// expects the repeated call to keep it cancelled and its descriptor still readable, so a cancel
// stays in effect.
TEST(OpenCanceller, StaysCancelledAndItsDescriptorReadable) {
    OpenCanceller canceller;
    EXPECT_FALSE(canceller.Cancelled());
    EXPECT_FALSE(readable(canceller.Fd()));
    std::thread([&] { canceller.Cancel(); }).join();
    canceller.Cancel();
    EXPECT_TRUE(canceller.Cancelled());
    EXPECT_TRUE(readable(canceller.Fd()));
}

// ---------------------------------------------------------------- cancelling an open

TEST(RemotePortOpen, ACancelEndsAnOpenInProgressAtOnce) {
    // The two cases stall the open at different stages: the connect to the black hole's port gets
    // no answer, and the silent server (second argument true) takes the connection but never
    // answers the negotiation.
    BlackHole hole;
    FakePortServer silent(FakePortServer::Echo, true);
    struct Case {
        const char* Name;
        std::string Url;
    };
    const Case cases[] = {
        {"while connecting to a machine that does not answer",
         "rfc2217://127.0.0.1:" + std::to_string(hole.Port())},
        {"while negotiating with a server that says nothing", silent.Url()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TScComPort port;
        port.SetDeviceResolver([url = c.Url](int) { return url; });
        port.SetComNumber(20);
        auto canceller = std::make_shared<OpenCanceller>();
        port.SetOpenCanceller(canceller);
        // Written by the cancel thread and read only after join(), which orders the write before
        // the read.
        Clock::time_point cancelledAt{};
        std::thread cancel([&] {
            std::this_thread::sleep_for(300ms);
            cancelledAt = Clock::now();
            canceller->Cancel();
        });
        try {
            port.Open();
            ADD_FAILURE() << "opened " << c.Url;
        } catch (const EOpenComm& e) {
            EXPECT_EQ(e.ErrorCode(), OpenCancelledCode());
            const std::string text = e.what();
            EXPECT_NE(text.find("cancelled"), std::string::npos) << text;
            EXPECT_NE(text.find(c.Url), std::string::npos) << text;
        }
        // The end time is taken before the join; its difference from cancelledAt is how long the
        // open took to notice the cancel.
        const auto ended = Clock::now();
        cancel.join();
        // Left alone, either open would wait out its 5 s.
        EXPECT_LT(ended - cancelledAt, 3s);
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST(RemotePortOpen, ACancelledCancellerStopsAnyOpenBeforeItStarts) {
    PtyPair device;
    FakePortServer server(FakePortServer::Echo, false);
    // The same check runs for a local pseudo-terminal path and for a network URL, so a canceller
    // that is already cancelled must stop both kinds of open, and the error text must name the
    // path.
    for (const std::string& path : {device.SlavePath(), server.Url()}) {
        SCOPED_TRACE(path);
        TScComPort port;
        port.SetDeviceResolver([path](int) { return path; });
        port.SetComNumber(20);
        auto canceller = std::make_shared<OpenCanceller>();
        canceller->Cancel();
        port.SetOpenCanceller(canceller);
        try {
            port.Open();
            ADD_FAILURE() << "opened";
        } catch (const EOpenComm& e) {
            EXPECT_EQ(e.ErrorCode(), OpenCancelledCode());
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_FALSE(port.IsOpen());
        // The same port opens once the canceller is gone.
        port.SetOpenCanceller(nullptr);
        // The reopen is checked on the pseudo-terminal only; clearing the canceller with nullptr
        // is what lets it open.
        if (path == device.SlavePath()) {
            ASSERT_NO_THROW(port.Open());
            port.Close();
        }
    }
}

// ---------------------------------------------------------------- several addresses

SocketAddress loopback(int port) {
    // Builds an IPv4 loopback address inside the generic storage; htons puts the port in network
    // byte order, and Length tells the connect code how many bytes of Storage are used.
    SocketAddress address;
    auto* in = reinterpret_cast<sockaddr_in*>(&address.Storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    address.Length = sizeof(sockaddr_in);
    return address;
}

// Returns the remote port of a connected socket in host byte order, or -1 if getpeername fails;
// the test uses it to see which address ConnectToAny ended up on.
int peerPort(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return -1;
    return ntohs(peer.sin_port);
}

// Each case passes ConnectToAny an absolute deadline (start plus Bound) and -1 where the cancel
// test below passes the canceller's descriptor.
TEST(RemotePortConnect, TriesTheNextAddressWithinTheSameBound) {
    BlackHole hole;
    BlackHole otherHole;
    FakePortServer server(FakePortServer::Echo, true);
    // A port with no listener, so a connect to it is refused at once instead of timing out.
    const int refusing = FreeTcpPort();
    using Status = ConnectOutcome::Status;
    struct Case {
        const char* Name;
        std::vector<int> Ports;
        std::chrono::milliseconds Bound;
        Status Expected;
        std::chrono::milliseconds AtMost; // how long it may take
    };
    const Case cases[] = {
        // The first address gets its share, half of the 5 s, then the second is tried.
        {"the first does not answer",
         {hole.Port(), server.Port()},
         5000ms,
         Status::Connected,
         4500ms},
        // A refusal passes on at once, without waiting for any share.
        {"the first refuses", {refusing, server.Port()}, 5000ms, Status::Connected, 2000ms},
        {"none answers", {hole.Port(), otherHole.Port()}, 1000ms, Status::NoAnswer, 3000ms},
        {"all refuse", {refusing, refusing}, 5000ms, Status::Refused, 2000ms},
        {"no address at all", {}, 5000ms, Status::Failed, 2000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // An empty Ports list gives an empty address list, which is the Failed case.
        std::vector<SocketAddress> addresses;
        for (int port : c.Ports)
            addresses.push_back(loopback(port));
        const auto start = Clock::now();
        const ConnectOutcome outcome = ConnectToAny(addresses, start + c.Bound, -1);
        const auto took = Clock::now() - start;
        EXPECT_EQ(outcome.Result, c.Expected);
        if (c.Expected == Status::Connected) {
            EXPECT_EQ(peerPort(outcome.Socket.get()), server.Port());
        } else {
            EXPECT_FALSE(outcome.Socket.valid());
        }
        // For NoAnswer the call must use its whole bound: with 1000 ms and two silent addresses it
        // may not return before 1000 ms, and must return before 3000 ms.
        if (c.Expected == Status::NoAnswer) {
            EXPECT_GE(took, c.Bound); // it waited its bound out, and no more than this:
        }
        EXPECT_LT(took, c.AtMost);
    }
}

// Both addresses are silent under a 5 s deadline; the cancel at 300 ms must end the whole call,
// not only the first address's share, so it returns Cancelled well under 3 s.
TEST(RemotePortConnect, ACancelEndsTheWaitForEveryAddress) {
    BlackHole hole;
    BlackHole otherHole;
    OpenCanceller canceller;
    std::thread cancel([&] {
        std::this_thread::sleep_for(300ms);
        canceller.Cancel();
    });
    const auto start = Clock::now();
    const ConnectOutcome outcome = ConnectToAny({loopback(hole.Port()), loopback(otherHole.Port())},
                                                start + 5s, canceller.Fd());
    cancel.join();
    EXPECT_EQ(outcome.Result, ConnectOutcome::Status::Cancelled);
    EXPECT_LT(Clock::now() - start, 3s);
}

} // namespace
