// The progress window during a real upload over a pseudo-terminal, the test playing a
// quick XMODEM-1K receiver on the master side.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/standarddisplay.h"
#include "serial/comport.h"
#include "support/pty.h"
#include "transfer/scprotocol.h"
#include "transfer/scprotocolstatus.h"

using namespace std::chrono_literals;

namespace {

constexpr char Ack = 0x06;
constexpr char Eot = 0x04;
constexpr char Can = 0x18;
constexpr char Stx = 0x02;
constexpr std::size_t CrcBlockFrame = 3 + 1024 + 2;

// The receiver's side of the handshake, once the transfer has started: one 'C', then the
// first block. (A receiver that repeats its 'C' while the block is on its way would have
// it taken for an answer to that block.) Returns whether a whole first block came.
bool AwaitFirstBlock(PtyPair& pty) {
    pty.Write("C");
    const std::string start = pty.Read(1, 20s);
    return start == std::string(1, Stx) &&
           pty.Read(CrcBlockFrame - 1, 20s).size() == CrcBlockFrame - 1;
}

// What the window showed at one status report.
struct Seen {
    std::uint16_t Options = 0;
    bool Visible = false;
    QString Protocol, BlockCheck, FileName, FileSize, BlockSize, BytesTransferred;
};

class LiveTransferTest : public ::testing::Test {
protected:
    LiveTransferTest() {
        m_dir.WriteFile("nvx310-upgrader.ini", "COM9=" + m_pty.SlavePath() + "\r\n");
        m_port.SetDeviceResolver(
            [device = m_pty.SlavePath()](int n) { return n == 9 ? device : std::string(); });
        m_port.SetLockDirectory(m_dir.Path());
        m_port.SetComNumber(9);
        m_port.SetBaud(19200);
        m_port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
        m_port.Open();

        m_main.resize(640, 480);
        m_main.show();
        m_protocol.SetComPort(&m_port);
        m_protocol.SetProtocolType(ptXmodem1K);
        m_protocol.SetStatusInterval(2);
        m_status = new TScProtocolStatus(&m_main, MakeStandardDisplay);
        m_status->SetPosition(TPosition::poMainFormCenter);
        m_status->SetVisible(false);
        m_status->SetCaption(QStringLiteral("Transfer progress"));
        m_protocol.SetStatusDisplay(m_status);
        m_status->SetProtocol(&m_protocol);

        m_protocol.OnProtocolStatus = [this](TScCustomProtocol&, std::uint16_t options) {
            TStandardDisplay* form = StandardDisplayOf(*m_status);
            auto text = [form](const char* name) {
                return form->findChild<QLabel*>(QString::fromLatin1(name))->text();
            };
            m_seen.push_back({options, form->isVisible(), text("ProtocolLab"),
                              text("BlockCheckLab"), text("FileNameLab"), text("FileSizeLab"),
                              text("BlockSizeLab"), text("BytesTransferredLab")});
        };
        m_protocol.OnProtocolFinish = [this](TScCustomProtocol&, int code) {
            m_finishes.push_back(code);
        };
    }

    ~LiveTransferTest() override {
        if (m_receiver.joinable())
            m_receiver.join();
        m_port.Close();
    }

    void Start(const std::string& name, std::size_t size) {
        m_dir.WriteFile(name, std::string(size, 'x'));
        m_protocol.SetFileMask(m_dir.File(name));
        m_protocol.StartTransmit();
    }

    bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        return true;
    }

    PtyPair m_pty;
    TempDir m_dir;
    TScComPort m_port;
    QMainWindow m_main;
    TScProtocol m_protocol;
    TScProtocolStatus* m_status = nullptr; // owned by m_main
    std::vector<Seen> m_seen;
    std::vector<int> m_finishes;
    // The receiver's findings; it captures only the fixture, which outlives its thread.
    std::atomic<int> m_blocksAcked{0};
    std::atomic<bool> m_eotAcked{false};
    std::atomic<bool> m_gotBlock{false};
    std::string m_afterCancel; // read after the join
    std::thread m_receiver;
};

TEST_F(LiveTransferTest, WindowFollowsAnUploadAndHidesAtItsEnd) {
    Start("firmware_image_R747.dwl", 2100);
    m_receiver = std::thread([this] {
        for (int block = 0; block < 3; ++block) {
            if (block == 0 ? !AwaitFirstBlock(m_pty)
                           : m_pty.Read(CrcBlockFrame, 10s).size() != CrcBlockFrame)
                return;
            std::this_thread::sleep_for(150ms); // long enough for periodic reports
            m_pty.Write(std::string(1, Ack));
            ++m_blocksAcked;
        }
        if (m_pty.Read(1, 10s) == std::string(1, Eot)) {
            m_pty.Write(std::string(1, Ack));
            m_eotAcked = true;
        }
    });
    ASSERT_TRUE(SpinUntil([&] { return !m_finishes.empty(); }));
    m_receiver.join();

    EXPECT_EQ(m_finishes, std::vector<int>{0});
    EXPECT_EQ(m_blocksAcked, 3);
    EXPECT_TRUE(m_eotAcked);
    EXPECT_FALSE(StandardDisplayOf(*m_status)->isVisible());

    ASSERT_GE(m_seen.size(), 3u);
    EXPECT_EQ(m_seen.front().Options, 1);
    EXPECT_TRUE(m_seen.front().Visible);
    EXPECT_EQ(m_seen.back().Options, 2);
    EXPECT_FALSE(m_seen.back().Visible);
    int middle = 0;
    int sized = 0;
    int crc = 0;
    int wholeBlock = 0;
    int moving = 0;
    for (std::size_t i = 1; i + 1 < m_seen.size(); ++i) {
        const Seen& s = m_seen[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.Options, 0);
        EXPECT_TRUE(s.Visible);
        EXPECT_EQ(s.Protocol, "Xmodem1K");
        EXPECT_EQ(s.FileName, "firmware_image_R747.dwl"); // whole: the label has the room
        ++middle;
        sized += s.FileSize == "2100";
        crc += s.BlockCheck == "Crc16";
        wholeBlock += s.BlockSize == "1024";
        moving += s.BytesTransferred == "1024" || s.BytesTransferred == "2048";
    }
    EXPECT_GE(middle, 1);
    EXPECT_GE(sized, 1);
    EXPECT_GE(crc, 1);
    EXPECT_GE(wholeBlock, 1); // the first two blocks are whole ones
    EXPECT_GE(moving, 1);     // ACKed blocks show while the next one is on its way
}

TEST_F(LiveTransferTest, CancelEndsTheUploadWithCancelRequested) {
    Start("dwl.dwl", 5000);
    m_receiver = std::thread([this] {
        if (!AwaitFirstBlock(m_pty))
            return;
        m_gotBlock = true;
        // No answer: the technician cancels while the first block waits for its ACK.
        m_afterCancel = m_pty.ReadUntil(std::string(3, Can), 10s);
        m_afterCancel += m_pty.Drain(300ms);
    });
    ASSERT_TRUE(SpinUntil([&] { return m_gotBlock && StandardDisplayOf(*m_status)->isVisible(); }));
    ASSERT_TRUE(m_protocol.InProgress());

    QTest::mouseClick(StandardDisplayOf(*m_status)->CancelBtn(), Qt::LeftButton);
    // The cancel ends the transfer within the click; its last report hides the window.
    EXPECT_FALSE(m_protocol.InProgress());
    EXPECT_FALSE(StandardDisplayOf(*m_status)->isVisible());

    ASSERT_TRUE(SpinUntil([&] { return !m_finishes.empty(); }));
    m_receiver.join();
    EXPECT_EQ(m_finishes, std::vector<int>{-6005});
    ASSERT_FALSE(m_seen.empty());
    EXPECT_EQ(m_seen.back().Options, 2);
    EXPECT_NE(m_afterCancel.find(std::string(3, Can)), std::string::npos);
    EXPECT_FALSE(StandardDisplayOf(*m_status)->isVisible());

    // Cancel on the idle component changes nothing.
    StandardDisplayOf(*m_status)->CancelBtn()->click();
    QTest::qWait(50);
    EXPECT_EQ(m_finishes, std::vector<int>{-6005});
}

} // namespace
