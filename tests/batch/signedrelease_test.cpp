// A station that trusts the workshop's keys flashes only a release signed by one of them,
// and says why before any device is touched.

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "history/upgradehistory.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "support/testkeys.h"
#include "upgraderprocess.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFiles{"dwl.dwl", "R7.47.0_Q2687RD.dwl",
                                      "ads_WIPSoft_256KB.wpb.dwl"};

class SignedFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_workshop = new TestKey("Workshop");
        s_stranger = new TestKey("Stranger");
    }
    static void TearDownTestSuite() {
        delete s_workshop;
        delete s_stranger;
    }
    void SetUp() override {
        for (std::size_t i = 0; i < kFiles.size(); ++i)
            firmware.WriteFile(kFiles[i], std::string(1500 + 700 * i, static_cast<char>('a' + i)));
        firmware.WriteFile("SHA256SUMS", Sha256SumsOf(firmware, kFiles));
        s_workshop->Sign(firmware.File("SHA256SUMS"), firmware.File("SHA256SUMS.asc"));
        s_workshop->Export(keys.File("workshop.asc"), true);
    }
    // The station's settings: its device, and the keys when `keysInSettings`.
    void WriteSettings(const SimProcess& sim, bool keysInSettings) {
        std::string settings = "COM7=" + sim.DevicePath() + "\n";
        if (keysInSettings)
            settings += "FIRMWAREKEYS=" + keys.Path() + "\n";
        dir.WriteFile("nvx310-upgrader.ini", settings);
    }
    std::vector<std::string> Arguments(std::vector<std::string> more = {}) const {
        std::vector<std::string> arguments{"--batch", "--port",         "COM7",         "--type",
                                           "III",     "--release",      "R7.47.0",      "--yes",
                                           "--json",  "--firmware-dir", firmware.Path()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    static TestKey* s_workshop;
    static TestKey* s_stranger;
    TempDir dir;      // the program's copy and its settings
    TempDir firmware; // the release set
    TempDir keys;     // the keys the station trusts
};
TestKey* SignedFolder::s_workshop = nullptr;
TestKey* SignedFolder::s_stranger = nullptr;

} // namespace

TEST_F(SignedFolder, ARefusedReleaseIsToldBeforeAnyPortIsOpened) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> change; // of the firmware folder
        std::string error;                          // the start of standard error
    };
    const std::vector<Case> cases{
        {"no signature",
         [](const TempDir& folder) { std::remove(folder.File("SHA256SUMS.asc").c_str()); },
         "ERROR: Firmware signature: SHA256SUMS is not signed"},
        {"signed by a key that is not trusted",
         [](const TempDir& folder) {
             s_stranger->Sign(folder.File("SHA256SUMS"), folder.File("SHA256SUMS.asc"));
         },
         "ERROR: Firmware signature: SHA256SUMS.asc is signed by a key that is not trusted "
         "(fingerprint " +
             s_stranger->Fingerprint() + ")!\n"},
        {"a file swapped after signing",
         [](const TempDir& folder) { folder.WriteFile("R7.47.0_Q2687RD.dwl", "another image"); },
         "ERROR: Firmware file: R7.47.0_Q2687RD.dwl does not match SHA256SUMS!\n"},
    };
    for (const Case& c : cases) {
        for (const bool keysInSettings : {true, false}) {
            SCOPED_TRACE(std::string(c.name) +
                         (keysInSettings ? ", FIRMWAREKEYS=" : ", --firmware-keys"));
            SetUp();
            c.change(firmware);
            SimProcess sim;
            WriteSettings(sim, keysInSettings);
            UpgraderProcess program(
                dir, Arguments(keysInSettings ? std::vector<std::string>{}
                                              : std::vector<std::string>{
                                                    "--firmware-keys", keys.File("workshop.asc")}));
            const std::optional<int> code = program.Wait(60s);
            ASSERT_TRUE(code);
            EXPECT_EQ(*code, 4);
            EXPECT_EQ(program.Errors().substr(0, c.error.size()), c.error) << program.Errors();
            EXPECT_TRUE(program.Lines().empty());
            // The device heard nothing: not even the switch to COM-direct.
            EXPECT_TRUE(sim.RecordLines().empty()) << sim.RecordLines().front();
            EXPECT_TRUE(ReadHistory(dir.File("nvx310-upgrader-history.jsonl")).empty());
        }
    }
}

TEST_F(SignedFolder, ASignedReleaseIsFlashedAndAnUnsignedOneWithoutKeysAsBefore) {
    for (const bool keysSet : {true, false}) {
        SCOPED_TRACE(keysSet ? "keys set" : "no keys, no signature");
        SetUp();
        if (!keysSet)
            std::remove(firmware.File("SHA256SUMS.asc").c_str());
        SimProcess sim;
        WriteSettings(sim, keysSet);
        UpgraderProcess program(dir, Arguments());
        const std::optional<int> code = program.Wait(300s);
        ASSERT_TRUE(code) << program.Errors();
        EXPECT_EQ(*code, 0) << program.Errors();
        const std::vector<UpgradeRecord> history =
            ReadHistory(dir.File("nvx310-upgrader-history.jsonl"));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history.front().outcome, "upgraded");
        // The record names what was flashed and who approved it ("" for nobody).
        EXPECT_EQ(history.front().image_sha256,
                  Sha256::HexOf(firmware.ReadFile("R7.47.0_Q2687RD.dwl")));
        EXPECT_EQ(history.front().signer,
                  std::optional<std::string>(keysSet ? s_workshop->Fingerprint() : ""));
        std::remove(dir.File("nvx310-upgrader-history.jsonl").c_str());
    }
}

// The bytes sent are the bytes checked: an image changed after the session's check (here
// while the modem restarts after the downloader) fails the session before the modem is
// restarted on it, and the modem never gets its last block.
TEST_F(SignedFolder, AnImageChangedAfterTheCheckFailsBeforeTheModemIsReset) {
    for (const bool keysSet : {true, false}) {
        SCOPED_TRACE(keysSet ? "keys set" : "no keys");
        SetUp();
        SimProcess sim({"--reset-ms", "3000"});
        WriteSettings(sim, keysSet);
        UpgraderProcess program(dir, Arguments());
        ASSERT_TRUE(sim.WaitForRecord("RESET", 120s)) << program.Errors();
        std::string image(1500 + 700, 'b');
        image.back() = 'c'; // same size, other bytes
        firmware.WriteFile("R7.47.0_Q2687RD.dwl", image);
        const std::optional<int> code = program.Wait(300s);
        ASSERT_TRUE(code) << program.Errors();
        EXPECT_EQ(*code, 1) << program.Errors();
        const std::vector<UpgradeRecord> history =
            ReadHistory(dir.File("nvx310-upgrader-history.jsonl"));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history.front().outcome, "failed");
        EXPECT_EQ(history.front().error, "ERROR: Updating firmware failed! (File differs from "
                                         "the one that was checked)");
        int resets = 0, files = 0;
        for (const std::string& line : sim.RecordLines()) {
            resets += line == "RESET";
            files += line.rfind("FILE ", 0) == 0;
        }
        EXPECT_EQ(resets, 1); // after the downloader only
        EXPECT_EQ(files, 1);  // the downloader only: the image never went in whole
        std::remove(dir.File("nvx310-upgrader-history.jsonl").c_str());
    }
}
