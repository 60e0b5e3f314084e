// The desktop session on a device served by ser2net: the settings file maps COM20 to
// rfc2217://127.0.0.1:PORT and nothing else differs from a local port.

#include "app/childfrm.h"

#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "history/upgradehistory.h"
#include "profile/connectionprofile.h"
#include "session/handback.h"
#include "support/boxanswerer.h"
#include "support/pty.h"
#include "support/ser2netprocess.h"
#include "support/silentserver.h"
#include "support/simprocess.h"

namespace {

using namespace std::chrono_literals;

// Builds the test image so that every byte whose index ends in 7 (7, 17, 27, ...) is 0xFF, the
// telnet IAC byte that RFC 2217 must double on the wire. Every other byte is (i*11+seed)%255,
// which stays below 255. For example, seed 2 at index 3 gives 35.
std::string ImageWithIac(std::size_t size, int seed) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += i % 10 == 7 ? '\xFF'
                             : static_cast<char>((i * 11 + static_cast<std::size_t>(seed)) % 255);
    return bytes;
}

// Rounds the length up to a whole number of 1024-byte blocks, filling with 0x1A: 2000 becomes
// 2048, 12000 becomes 12288, and 1024 stays 1024.
std::string Padded(std::string bytes) {
    bytes.resize((bytes.size() + 1023) / 1024 * 1024, '\x1A');
    return bytes;
}

// Each test gets its own temporary directory holding the three images, so the settings file and
// upgrade history written there are never shared between tests.
class RemoteSession : public ::testing::Test {
protected:
    RemoteSession() {
        dir.WriteFile("dwl.dwl", downloader);
        dir.WriteFile("R7.47.0_Q2687RD.dwl", firmware);
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", plugin);
    }
    std::unique_ptr<TChildFrm> Start(const std::string& url) {
        // Rewritten on every call, so the URL given here is the only mapping COM20 has.
        dir.WriteFile("settings.ini", "COM20=" + url + "\r\n");
        auto profile = std::make_unique<ConnectionProfile>();
        profile->SetText(
            "TYPE=COM\nCOMPORT=20\nFWV=R7.47.0\nBAUDRATE=19200\nDATABITS=8\nSTOPBITS=1\n"
            "PARITY=0\nFLOWCONTROL=2\nDEVICETYPE=1");
        TChildFrm::Environment env;
        env.settingsFile = dir.File("settings.ini");
        env.appDir = dir.Path();
        // The session reads COM20 from the profile and finds the remote URL through the settings
        // file, exactly as it would find a local port.
        return std::make_unique<TChildFrm>(std::move(profile), env);
    }
    std::vector<UpgradeRecord> History() {
        // The history path is derived from the settings file, so it lies in this test's directory.
        return ReadHistory(HistoryPathFor(dir.File("settings.ini")));
    }

    TempDir dir;
    // Two of the three sizes leave a partial last block that the device pads; the plugin fills
    // exactly one block.
    const std::string downloader = ImageWithIac(2000, 1);
    const std::string firmware = ImageWithIac(12000, 2);
    const std::string plugin = ImageWithIac(1024, 3);
};

// A server that takes the connection and never says a word: the window is there at once,
// says it is connecting, and closing it ends the open at once, not after the negotiation's
// 5 s.
TEST_F(RemoteSession, ClosingTheWindowWhileTheServerIsSilentEndsTheOpenAtOnce) {
    SilentServer server;
    auto session = Start(server.Rfc2217Url());
    EXPECT_EQ(session->StatusLab()->text().toStdString(), "Connecting to COM20...");
    QTest::qWait(300); // the window's loop runs meanwhile
    // The silent server never completes the negotiation, so after 300 ms the session is still not
    // connected.
    EXPECT_FALSE(session->Connected());
    const auto closed = std::chrono::steady_clock::now();
    // Destroying the window is what closes it; the timer starts just before, so the bound covers
    // the whole teardown.
    session.reset();
    ASSERT_TRUE(WaitForHandBacks(10s));
    // Well inside the negotiation's own bound of 5 s, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
}

TEST_F(RemoteSession, CompleteUpgradeThroughRfc2217) {
    SimProcess sim({"--baud", "19200"});
    Ser2netProcess server(sim.DevicePath());
    BoxAnswerer boxes;
    auto session = Start(server.Rfc2217Url());
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->Connected(); }, 15000))
        << session->ErrorLab()->text().toStdString();
    EXPECT_EQ(session->StatusPrefix(), "COM20,19200,8,1,None,RTS/CTS");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->State() == 16; }, 240000))
        << "state " << session->State() << ", error " << session->ErrorLab()->text().toStdString();
    // The upgrade raises two boxes, and the last one reports success.
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[1], "Congratulations your MODEM firmware and plugin is up to date!");
    // The device stores whole blocks, so each file comes back padded; a byte mismatch would point
    // to the 0xFF bytes being mishandled on the way.
    EXPECT_EQ(sim.StoredFile(1), Padded(downloader));
    EXPECT_EQ(sim.StoredFile(2), Padded(firmware));
    EXPECT_EQ(sim.StoredFile(3), Padded(plugin));
    const auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "upgraded");
    EXPECT_EQ(records[0].port, "COM20");
    // The history names the rfc2217 URL as the device, not the port name.
    EXPECT_EQ(records[0].device, server.Rfc2217Url());
}

TEST_F(RemoteSession, Ser2netStoppedInTheImageEndsTheSessionWithAnError) {
    SimProcess sim({"--baud", "19200"});
    auto server = std::make_unique<Ser2netProcess>(sim.DevicePath());
    const std::string url = server->Rfc2217Url();
    BoxAnswerer boxes;
    auto session = Start(url);
    // The image is the second download the device is asked for; a moment into it, the
    // server goes.
    const auto downloads = [&] {
        // Counts the device's recorded commands that start with AT+WDWL; rfind at position 0 is a
        // prefix test.
        int count = 0;
        for (const std::string& line : sim.RecordLines())
            count += line.rfind("CMD AT+WDWL", 0) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return downloads() >= 2; }, 180000))
        << "state " << session->State() << ", error " << session->ErrorLab()->text().toStdString();
    // Two seconds into the second download, so the server stops while the image is being sent.
    QTest::qWait(2000);
    server->Stop();
    const auto stopped = std::chrono::steady_clock::now();
    // A history record appearing is the sign that the session has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !History().empty(); }, 10000))
        << "state " << session->State() << ", error " << session->ErrorLab()->text().toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    const auto records = History();
    EXPECT_EQ(records[0].outcome, "failed");
    EXPECT_EQ(records[0].device, url);
    const std::string error = session->ErrorLab()->text().toStdString();
    EXPECT_NE(error.find("Connection to the remote port lost"), std::string::npos) << error;
    EXPECT_NE(error.find(url), std::string::npos) << error;
    // None of the boxes may announce success after the lost connection.
    for (const std::string& text : boxes.texts)
        EXPECT_EQ(text.find("Congratulations"), std::string::npos) << text;
}

} // namespace
