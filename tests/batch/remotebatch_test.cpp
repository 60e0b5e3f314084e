// Batch mode against a device on another machine: ser2net serves the simulator's
// pseudo-terminal on 127.0.0.1 and the program names the port by its URL.

#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <gtest/gtest.h>

#include "history/upgradehistory.h"
#include "support/pty.h"
#include "support/ser2netprocess.h"
#include "support/silentserver.h"
#include "support/simprocess.h"
#include "upgraderprocess.h"

namespace {

using namespace std::chrono_literals;

// Bytes of which every tenth is 0xFF, the byte telnet must double.
std::string ImageWithIac(std::size_t size, int seed) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += i % 10 == 3 ? '\xFF'
                             : static_cast<char>((i * 13 + static_cast<std::size_t>(seed)) % 255);
    return bytes;
}

std::string Padded(std::string bytes) {
    bytes.resize((bytes.size() + 1023) / 1024 * 1024, '\x1A');
    return bytes;
}

std::vector<QJsonObject> Events(const UpgraderProcess& program, const std::string& kind) {
    std::vector<QJsonObject> found;
    for (const std::string& line : program.Lines()) {
        const QJsonObject object =
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (object["event"].toString().toStdString() == kind)
            found.push_back(object);
    }
    return found;
}

bool Congratulated(const UpgraderProcess& program) {
    for (const QJsonObject& state : Events(program, "state"))
        if (state["text"].toString().startsWith("Congratulations"))
            return true;
    return false;
}

class RemoteBatch : public ::testing::TestWithParam<bool> {
protected:
    RemoteBatch() {
        dir.WriteFile("dwl.dwl", downloader);
        dir.WriteFile("R7.47.0_Q2687RD.dwl", firmware);
        dir.WriteFile("ads_WIPSoft_256KB.wpb.dwl", plugin);
    }
    std::vector<std::string> Arguments(const std::string& url) const {
        return {"--batch",   "--port",  url,     "--type", "III",
                "--release", "R7.47.0", "--yes", "--json"};
    }

    TempDir dir;
    const std::string downloader = ImageWithIac(2000, 1);
    const std::string firmware = ImageWithIac(9000, 2);
    const std::string plugin = ImageWithIac(1200, 3);
};

TEST_P(RemoteBatch, UpgradesThroughSer2netByteForByte) {
    SimProcess sim({"--baud", "19200"});
    Ser2netProcess server(sim.DevicePath());
    const std::string url = GetParam() ? server.Rfc2217Url() : server.SocketUrl();

    UpgraderProcess program(dir, Arguments(url));
    const std::optional<int> code = program.Wait(300s);
    ASSERT_TRUE(code) << "still running; stderr: " << program.Errors();
    EXPECT_EQ(*code, 0) << program.Errors();
    const auto ends = Events(program, "end");
    ASSERT_EQ(ends.size(), 1u) << program.Errors();
    EXPECT_EQ(ends[0]["port"].toString().toStdString(), url);
    EXPECT_EQ(ends[0]["outcome"].toString(), "upgraded");
    EXPECT_EQ(sim.StoredFile(1), Padded(downloader));
    EXPECT_EQ(sim.StoredFile(2), Padded(firmware));
    EXPECT_EQ(sim.StoredFile(3), Padded(plugin));
    const auto records = ReadHistory(dir.File("nvx310-upgrader-history.jsonl"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].port, url);
    EXPECT_EQ(records[0].outcome, "upgraded");
}

INSTANTIATE_TEST_SUITE_P(Urls, RemoteBatch, ::testing::Values(true, false),
                         [](const auto& urlKind) { return urlKind.param ? "Rfc2217" : "Socket"; });

TEST_F(RemoteBatch, Ser2netStoppedInTheMiddleOfTheImageFailsTheUpgrade) {
    SimProcess sim({"--baud", "19200"});
    auto server = std::make_unique<Ser2netProcess>(sim.DevicePath());
    const std::string url = server->Rfc2217Url();

    UpgraderProcess program(dir, Arguments(url));
    const auto inImage = program.WaitForLine(
        [](const std::string& line) {
            return line.find("\"progress\"") != std::string::npos &&
                   line.find("R7.47.0_Q2687RD.dwl") != std::string::npos;
        },
        120s);
    ASSERT_TRUE(inImage) << program.Errors();
    server->Stop();
    const auto ended = program.WaitForLine(
        [](const std::string& line) { return line.find("\"end\"") != std::string::npos; }, 10s);
    ASSERT_TRUE(ended) << "no end within 10 s; stderr: " << program.Errors();
    ASSERT_TRUE(program.Wait(30s));

    const auto ends = Events(program, "end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["port"].toString().toStdString(), url);
    EXPECT_EQ(ends[0]["outcome"].toString(), "failed");
    EXPECT_EQ(ends[0]["error"].toString().toStdString(),
              "ERROR: Updating firmware failed! (Connection to the remote port lost: " + url + ")");
    EXPECT_FALSE(Congratulated(program));
    const auto records = ReadHistory(dir.File("nvx310-upgrader-history.jsonl"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "failed");
}

TEST_F(RemoteBatch, NobodyListeningIsAClearErrorAtOnce) {
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(FreeTcpPort());
    UpgraderProcess program(dir, Arguments(url));
    const std::optional<int> code = program.Wait(10s);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 3);
    const auto ends = Events(program, "end");
    ASSERT_EQ(ends.size(), 1u) << program.Errors();
    const std::string error = ends[0]["error"].toString().toStdString();
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_NE(error.find(url), std::string::npos) << error;
}

// A server that takes the connection and never says a word: Ctrl-C ends the program long
// before the open's own bound of 10 s, the device reported as aborted.
TEST_F(RemoteBatch, CtrlCWhileTheServerIsSilentEndsAtOnce) {
    SilentServer server;
    UpgraderProcess program(dir, Arguments(server.Rfc2217Url()));
    const auto connecting = program.WaitForLine(
        [](const std::string& line) { return line.find("Connecting to") != std::string::npos; },
        30s);
    ASSERT_TRUE(connecting) << program.Errors();
    const auto signalled = std::chrono::steady_clock::now();
    program.Signal(SIGINT);
    const std::optional<int> code = program.Wait(15s);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 130) << program.Errors();
    // Well inside the open's bound, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s);
    const auto ends = Events(program, "end");
    ASSERT_EQ(ends.size(), 1u) << program.Errors();
    EXPECT_EQ(ends[0]["outcome"].toString(), "aborted");
}

} // namespace
