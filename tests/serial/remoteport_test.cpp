// Ports served over the network: the telnet layer on its own, then the port against the
// real ser2net serving a pseudo-terminal the test plays the device on, and a small fake
// server for the answers ser2net never gives.

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "errors/commerrors.h"
#include "serial/comport.h"
#include "serial/remotedevice.h"
#include "serial/telnetcodec.h"
#include "support/pty.h"
#include "support/ser2netprocess.h"

#include "fakeportserver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- names

TEST(RemotePortName, Parses) {
    struct Case {
        std::string Url;
        bool Valid;
        bool Rfc2217;
        std::string Host;
        std::string Port;
    };
    // The table shows the parser's rules by example: the scheme prefix is matched without regard
    // to case; an IPv6 host must be bracketed and comes back without brackets; the port must be
    // present and within 1 to 65535, so 0 and 70000 fail; the host must be non-empty and without
    // spaces; a bracketed host must be an IPv6 literal; only the rfc2217 and socket schemes are
    // accepted.
    const Case cases[] = {
        {"rfc2217://bench3:7001", true, true, "bench3", "7001"},
        {"RFC2217://10.0.0.7:2000", true, true, "10.0.0.7", "2000"},
        {"socket://[fe80::1]:4001", true, false, "fe80::1", "4001"},
        {"socket://[::1]:4001", true, false, "::1", "4001"},
        {"rfc2217://bench3", false, false, "", ""},
        {"rfc2217://bench3:", false, false, "", ""},
        {"rfc2217://:7001", false, false, "", ""},
        {"rfc2217://bench3:70000", false, false, "", ""},
        {"rfc2217://bench3:0", false, false, "", ""},
        {"socket://fe80::1:4001", false, false, "", ""},
        {"socket://[bench3]:4001", false, false, "", ""},
        {"socket://bench 3:4001", false, false, "", ""},
        {"telnet://bench3:7001", false, false, "", ""},
    };
    for (const Case& c : cases) {
        const auto address = ParseRemotePort(c.Url);
        // ASSERT stops at the first mismatch, so a wrong result is never dereferenced below.
        ASSERT_EQ(address.has_value(), c.Valid) << c.Url;
        if (!address)
            continue;
        EXPECT_EQ(address->Scheme == RemoteScheme::Rfc2217, c.Rfc2217) << c.Url;
        EXPECT_EQ(address->Host, c.Host) << c.Url;
        EXPECT_EQ(address->Port, c.Port) << c.Url;
    }
}

// A scheme added to the list parses as itself and has a transport to open it with.
TEST(RemotePortName, EverySchemeOfTheListParsesAndHasATransport) {
    // For each entry, a URL built from its prefix and an IPv6 loopback host must parse back to the
    // same scheme, and MakeRemoteTransport must give a transport for it.
    for (const RemoteSchemeName& entry : RemoteSchemes) {
        const std::string url = std::string(entry.Prefix) + "[::1]:4001";
        const auto address = ParseRemotePort(url);
        ASSERT_TRUE(address.has_value()) << url;
        EXPECT_EQ(address->Scheme, entry.Scheme) << url;
        EXPECT_NE(MakeRemoteTransport(entry.Scheme), nullptr) << url;
    }
}

// ---------------------------------------------------------------- telnet layer

TEST(TelnetCodec, DoublesAndUndoublesIacAcrossReads) {
    // Every 0xFF is doubled on the wire: these 5 bytes, with three 0xFF, become 8.
    const Bytes data = {0x01, 0xFF, 0x02, 0xFF, 0xFF};
    Bytes wire;
    TelnetCodec::EscapeData(data.data(), data.size(), wire);
    EXPECT_EQ(wire, (Bytes{0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Fed one byte at a time: a doubled 0xFF cut between two reads still gives one byte.
    TelnetCodec codec;
    Bytes out;
    Bytes back;
    // Decode returns the number of data bytes it wrote and appends any reply to out; the first
    // 0xFF of a pair yields 0 bytes, so the codec must keep it until the next call.
    for (std::uint8_t b : wire) {
        std::uint8_t one[1];
        if (codec.Decode(&b, 1, one, out) == 1)
            back.push_back(one[0]);
    }
    EXPECT_EQ(back, data);
    EXPECT_TRUE(out.empty());
}

TEST(TelnetCodec, AnswersSer2netsOpeningOnceAndKeepsCommandsOutOfTheData) {
    using namespace telnet;
    TelnetCodec codec;
    Bytes out;
    // Start writes the client's opening offers: WILL for binary, suppress-go-ahead and com-port,
    // and DO for binary and suppress-go-ahead.
    codec.Start(out);
    EXPECT_EQ(out, (Bytes{Iac, Will, OptBinary, Iac, Will, OptSuppressGoAhead, Iac, Will,
                          OptComPort, Iac, Do, OptBinary, Iac, Do, OptSuppressGoAhead}));
    out.clear();
    // What ser2net 4.3 sends on a telnet(rfc2217) connection, then "A", an answer to
    // SET-BAUDRATE 19200 and "B".
    const Bytes server = {Iac, Will, 3,  Iac, Do,  3,    Iac,  Will, 1,   Iac, Dont,
                          1,   Iac,  Do, 0,   Iac, Will, 0,    Iac,  Do,  44,  'A',
                          Iac, Sb,   44, 101, 0,   0,    0x4B, 0,    Iac, Se,  'B'};
    Bytes data(server.size());
    const std::size_t n = codec.Decode(server.data(), server.size(), data.data(), out);
    data.resize(n);
    EXPECT_EQ(data, (Bytes{'A', 'B'}));
    // The server's WILL ECHO is the only request not already covered by Start's offers, so the
    // single reply is DONT ECHO.
    EXPECT_EQ(out, (Bytes{Iac, Dont, OptEcho})); // everything else was asked for already
    EXPECT_TRUE(codec.Negotiated());
    // Answer keeps the value of a server subnegotiation by command: 0, 0, 0x4B, 0 is 0x4B00, which
    // is 75 × 256 = 19200; no answer for 102 arrived, so that one is empty.
    EXPECT_EQ(codec.Answer(101), (Bytes{0, 0, 0x4B, 0}));
    EXPECT_FALSE(codec.Answer(102));
}

TEST(TelnetCodec, RefusesAnUnwantedOptionEachTimeAndAgreesOnlyOnce) {
    using namespace telnet;
    TelnetCodec codec;
    Bytes out;
    codec.Start(out);
    out.clear();
    // DO ECHO and WILL 7 are refused each time they come (WONT and DONT, twice each); DO BINARY
    // matches Start's WILL BINARY, so it gets no reply either time; no data bytes come, so Decode
    // returns 0.
    const Bytes server = {Iac, Do, OptEcho,   Iac, Do,   OptEcho, Iac, Do,   OptBinary,
                          Iac, Do, OptBinary, Iac, Will, 7,       Iac, Will, 7};
    Bytes data(server.size());
    EXPECT_EQ(codec.Decode(server.data(), server.size(), data.data(), out), 0u);
    EXPECT_EQ(out, (Bytes{Iac, Wont, OptEcho, Iac, Wont, OptEcho, Iac, Dont, 7, Iac, Dont, 7}));
}

TEST(TelnetCodec, ASubnegotiationWithoutEndFailsTheCodec) {
    using namespace telnet;
    struct Case {
        std::size_t Length; // bytes after IAC SB COM-PORT-OPTION command
        bool Ended;         // IAC SE follows
        bool Fails;
    };
    // The limit lies between a Length of MaxSubnegotiation − 2, accepted, and MaxSubnegotiation −
    // 1, which fails; an unended run of 5000 bytes fails as well.
    const Case cases[] = {
        {4, true, false},
        {TelnetCodec::MaxSubnegotiation - 2, true, false},
        {TelnetCodec::MaxSubnegotiation - 1, true, true},
        {5000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        TelnetCodec codec;
        Bytes server = {Iac, Sb, OptComPort, SetBaudRate + ServerOffset};
        server.insert(server.end(), c.Length, 0x01);
        if (c.Ended)
            server.insert(server.end(), {Iac, Se});
        server.insert(server.end(), {'A', 'B'});
        Bytes data(server.size());
        Bytes out;
        // Fed in pieces, as reads bring it.
        std::size_t produced = 0;
        // Fed in 100-byte pieces, with produced advancing the output position; once the codec
        // fails, the trailing 'A' and 'B' produce nothing.
        for (std::size_t at = 0; at < server.size(); at += 100) {
            const std::size_t take = std::min<std::size_t>(100, server.size() - at);
            produced += codec.Decode(server.data() + at, take, data.data() + produced, out);
        }
        EXPECT_EQ(codec.Failed(), c.Fails);
        // A broken server's later bytes are not taken for the device's.
        EXPECT_EQ(produced, c.Fails ? 0u : 2u);
        EXPECT_EQ(codec.Answer(SetBaudRate + ServerOffset).has_value(), !c.Fails);
    }
}

// ---------------------------------------------------------------- against ser2net

class RemotePort : public ::testing::Test {
protected:
    // 19200 bit/s, 8 data bits, no parity, 1 stop bit and RTS/CTS; the resolver returns url
    // whatever COM number is asked for, so 20 is only the number it is called with.
    void Configure(TScComPort& port, const std::string& url) {
        port.SetDeviceResolver([url](int) { return url; });
        port.SetComNumber(20);
        port.SetBaud(19200);
        port.SetDataBits(8);
        port.SetStopBits(1);
        port.SetParity(pNone);
        port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    }
    // Reads from the port until `count` bytes came or `timeout` passed.
    static std::string ReadPort(TScComPort& port, std::size_t count,
                                std::chrono::milliseconds timeout) {
        // Polls CharReady with 1 ms sleeps and returns whatever arrived when the deadline passes,
        // so a short result shows what is missing.
        std::string got;
        const auto deadline = Clock::now() + timeout;
        while (got.size() < count && Clock::now() < deadline) {
            if (port.CharReady())
                got += static_cast<char>(port.GetChar());
            else
                std::this_thread::sleep_for(1ms);
        }
        return got;
    }
    // 4 rounds of 256 bytes, 1024 in all; each index divisible by 3 becomes 0xFF, which is 86 per
    // round, and index 255 of one round followed by index 0 of the next gives two 0xFF in a row.
    static std::string AllByteValues() {
        std::string bytes;
        for (int round = 0; round < 4; ++round)
            for (int i = 0; i < 256; ++i)
                bytes += static_cast<char>(i % 3 == 0 ? 0xFF : i);
        return bytes;
    }

    // The test plays the device on the master side, while ser2net opens SlavePath.
    PtyPair device;
};

TEST_F(RemotePort, Rfc2217SetsTheLineOnTheServersDevice) {
    // ser2net's own default line differs, so only our settings can give 19200 and RTS/CTS.
    termios before = device.SlaveAttributes();
    ::cfsetispeed(&before, B9600);
    ::cfsetospeed(&before, B9600);
    // Before ser2net starts, the slave is set to 9600 bit/s without CRTSCTS through the master
    // descriptor, so each value checked after Open can only have come from the RFC 2217
    // negotiation.
    before.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    ASSERT_EQ(::tcsetattr(device.MasterFd(), TCSANOW, &before), 0);
    Ser2netProcess server(device.SlavePath());
    TScComPort port;
    Configure(port, server.Rfc2217Url());
    ASSERT_NO_THROW(port.Open());
    const termios line = device.SlaveAttributes();
    EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B19200));
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Both PARENB and CSTOPB clear means no parity and one stop bit.
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(line.c_cflag & CRTSCTS, 0u);
    port.Close();
}

TEST_F(RemotePort, EveryByteValueCrossesBothWays) {
    Ser2netProcess server(device.SlavePath());
    const std::string bytes = AllByteValues();
    // Both URL forms must carry the same 1024 bytes unchanged, first to the device and then back
    // from it.
    for (const std::string& url : {server.Rfc2217Url(), server.SocketUrl()}) {
        SCOPED_TRACE(url);
        TScComPort port;
        Configure(port, url);
        ASSERT_NO_THROW(port.Open());
        port.PutString(bytes);
        EXPECT_EQ(device.Read(bytes.size(), 10s), bytes);
        device.Write(bytes);
        EXPECT_EQ(ReadPort(port, bytes.size(), 10s), bytes);
        port.Close();
        std::this_thread::sleep_for(100ms); // ser2net lets the device go after the close
    }
}

// While the first port holds the device, the second open must throw EAlreadyOpen with code -2008;
// its text must begin with that code's message and name the URL.
TEST_F(RemotePort, ASecondConnectionIsTheBusyDevice) {
    Ser2netProcess server(device.SlavePath());
    for (const std::string& url : {server.Rfc2217Url(), server.SocketUrl()}) {
        SCOPED_TRACE(url);
        TScComPort first;
        Configure(first, url);
        ASSERT_NO_THROW(first.Open());
        TScComPort second;
        Configure(second, url);
        try {
            second.Open();
            ADD_FAILURE() << "the second open worked";
        } catch (const EAlreadyOpen& e) {
            EXPECT_EQ(e.ErrorCode(), -2008);
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(MessageNumberToString(-2008), 0), 0u) << text;
            EXPECT_NE(text.find(url), std::string::npos) << text;
        }
        first.Close();
        std::this_thread::sleep_for(100ms);
    }
}

TEST_F(RemotePort, ALostConnectionFailsTheLineNamingTheUrl) {
    auto server = std::make_unique<Ser2netProcess>(device.SlavePath());
    const std::string url = server->Rfc2217Url();
    TScComPort port;
    Configure(port, url);
    ASSERT_NO_THROW(port.Open());
    // The ser2net process is stopped while the port is open; the dispatcher must notice within 10
    // s and fail the line with -6019, and the next PutChar must throw with exactly the
    // lost-connection text plus the URL.
    server->Stop();
    const auto deadline = Clock::now() + 10s;
    while (!port.ValidDispatcher().LineFailed() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(port.ValidDispatcher().LineFailed());
    EXPECT_EQ(port.ValidDispatcher().LineFailureCode(), -6019);
    try {
        port.PutChar('a');
        ADD_FAILURE() << "a failed line took a byte";
    } catch (const ECommException& e) {
        EXPECT_EQ(e.ErrorCode(), -6019);
        EXPECT_EQ(std::string(e.what()), "Connection to the remote port lost: " + url);
    }
}

TEST(RemotePortOpen, NoServerIsAClearErrorAtOnce) {
    struct Case {
        std::string Url;
        std::string Expected;
    };
    // The cases are a refused connect to a port with no listener, a host under the reserved
    // .invalid domain that cannot resolve, and a URL without a port, which is rejected before any
    // connect.
    const Case cases[] = {
        {"rfc2217://127.0.0.1:" + std::to_string(FreeTcpPort()),
         "Connection refused by 127.0.0.1:"},
        {"socket://127.0.0.1:" + std::to_string(FreeTcpPort()), "Connection refused by 127.0.0.1:"},
        {"rfc2217://nvx-bench.invalid:7001", "Host not found: nvx-bench.invalid"},
        {"rfc2217://bench3", "Not a remote port"},
    };
    for (const Case& c : cases) {
        TScComPort port;
        port.SetDeviceResolver([url = c.Url](int) { return url; });
        port.SetComNumber(20);
        const auto start = Clock::now();
        try {
            port.Open();
            ADD_FAILURE() << "opened " << c.Url;
        } catch (const EOpenComm& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.Expected), std::string::npos) << text;
            EXPECT_NE(text.find(c.Url), std::string::npos) << text;
        }
        // The name lookup is bounded by the connect time-out; the rest answers at once.
        EXPECT_LT(Clock::now() - start, 6s) << c.Url;
        EXPECT_FALSE(port.IsOpen());
    }
}

// ---------------------------------------------------------------- a fake server

TEST(RemotePortOpen, AServerThatDoesNotConfirmTheLineIsAnOpenError) {
    struct Case {
        const char* Name;
        FakePortServer::Answer Answer;
        bool Silent;
        const char* Expected;
    };
    // Each Answer gets the command and the value the client sent and returns the value the server
    // sends back, so returning the value unchanged confirms it; 0, 0, 0x25, 0x80 is 0x2580, which
    // is 37 × 256 + 128 = 9600.
    const Case cases[] = {
        {"keeps 9600 bit/s",
         [](std::uint8_t command, Bytes value) {
             return command == telnet::SetBaudRate ? Bytes{0, 0, 0x25, 0x80} : value;
         },
         false, "did not confirm 19200 bit/s"},
        {"has no hardware flow control",
         [](std::uint8_t command, Bytes value) {
             return command == telnet::SetControl ? Bytes{telnet::ControlNoFlow} : value;
         },
         false, "did not confirm RTS/CTS flow control"},
        {"says nothing", [](std::uint8_t, Bytes value) { return value; }, true, "No answer"},
        {"answers with a subnegotiation of 2000 bytes",
         [](std::uint8_t command, Bytes value) {
             // The test expects 2000 bytes of value to be more than the codec takes in one
             // subnegotiation, so the open must fail as a protocol error that names the server's
             // address.
             return command == telnet::SetBaudRate ? Bytes(2000, 'x') : value;
         },
         false, "Protocol error from the remote port's server: 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakePortServer server(c.Answer, c.Silent);
        TScComPort port;
        port.SetDeviceResolver([url = server.Url()](int) { return url; });
        port.SetComNumber(20);
        port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
        const auto start = Clock::now();
        try {
            port.Open();
            ADD_FAILURE() << "opened";
        } catch (const EOpenComm& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.Expected), std::string::npos) << text;
            EXPECT_NE(text.find(server.Url()), std::string::npos) << text;
        }
        // Every case must end within 8 s, the silent one through the open's own time-out.
        EXPECT_LT(Clock::now() - start, 8s);
        EXPECT_FALSE(port.IsOpen());
    }
}

} // namespace
