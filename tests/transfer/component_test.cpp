// The transfer component: properties and defaults, the start checks, the finish and error
// events of failed starts, the progress display, and how notifications cross threads.

#include <QCoreApplication>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "errors/commerrors.h"
#include "receiverscript.h"
#include "support/finishlosingwindow.h"
#include "transfer/messagewindow.h"
#include "transfer/xmodem.h"
#include "transferrig.h"

namespace {

TEST(Component, ClassDefaults) {
    TScProtocol p;
    // Checks the class defaults, compared as they stand.
    EXPECT_EQ(p.ProtocolType(), ptNoProtocol);
    EXPECT_EQ(p.ComPort(), nullptr);
    EXPECT_EQ(p.FileMask(), "*.*");
    EXPECT_EQ(p.HandshakeRetry(), 10u);
    EXPECT_EQ(p.HandshakeWait(), 182u);
    EXPECT_EQ(p.TransmitTimeout(), 1092u);
    EXPECT_EQ(p.FinishWait(), 364u);
    EXPECT_EQ(p.TurnDelay(), 0u);
    EXPECT_EQ(p.Overhead(), 0u);
    EXPECT_EQ(p.WriteFailAction(), wfWriteRename);
    EXPECT_EQ(p.StatusInterval(), 10u);
    EXPECT_EQ(p.XYmodemBlockWait(), 91u);
    EXPECT_TRUE(p.UpcaseFileNames());
    EXPECT_FALSE(p.HonorDirectory() || p.IncludeDirectory() || p.RTSLowForWrite() ||
                 p.AbortNoCarrier() || p.BP2KTransmit() || p.AsciiSuppressCtrlZ());
    EXPECT_FALSE(p.InProgress());
    EXPECT_EQ(p.ActualBPS(), 0);
    EXPECT_EQ(p.StatusDisplay(), nullptr);
    // Status code 4714 has its own message text.
    EXPECT_EQ(TScCustomProtocol::StatusMsg(4714), "At end of file");
}

TEST(Component, TheSessionsConfigurationLeavesTheseValuesInTheRecord) {
    TransferRig rig;
    const TProtocolData& d = rig.protocol.ProtocolData();
    // The rig's configuration differs from the class defaults in places (HandshakeRetry 12 against
    // 10, HandshakeWait 91 against 182, FinishWait 0 against 364). These checks therefore show
    // that the configured values reached the record.
    EXPECT_EQ(d.ProtocolType, ptXmodem1K);
    EXPECT_TRUE(d.CrcMode);
    EXPECT_EQ(d.BlockCheckMethod, bcmCrc16);
    EXPECT_TRUE(d.OneKMode);
    EXPECT_EQ(d.BlockLength, 1024u);
    EXPECT_EQ(d.StartChar, cStx);
    EXPECT_FALSE(d.GMode);
    EXPECT_EQ(d.MaxBlockErrors, 5u);
    EXPECT_EQ(d.XYmodemBlockWait, 91u);
    EXPECT_EQ(d.HandshakeRetry, 12u);
    EXPECT_EQ(d.HandshakeWait, 91u);
    EXPECT_EQ(d.TransmitTimeout, 1092u);
    EXPECT_EQ(d.FinishWait, 0u);
    EXPECT_EQ(d.StatusInterval, 10u);
    EXPECT_EQ(d.Overhead, 5u);
    EXPECT_EQ(d.TurnDelay, 1000u);
    EXPECT_TRUE(d.UpcaseFileNames);
    EXPECT_EQ(d.WriteFailAction, wfWriteAnyway);
    EXPECT_EQ(rig.protocol.BlockLength(), 1024u);
}

TEST(Component, PropertySetters) {
    TScProtocol p;
    p.SetFileMask(std::string(300, 'f'));
    // A longer mask is cut to 255 characters.
    EXPECT_EQ(p.FileMask(), std::string(255, 'f'));
    try {
        // ZMODEM is refused with ecBadProtocolFunction, and the old type is kept.
        p.SetProtocolType(ptZmodem);
        ADD_FAILURE() << "no exception";
    } catch (const EProtocol& e) {
        EXPECT_EQ(e.ErrorCode(), ecBadProtocolFunction);
    }
    EXPECT_EQ(p.ProtocolType(), ptNoProtocol) << "not stored on failure";

    p.SetProtocolType(ptXmodemCRC);
    // Choosing the checksum on XMODEM-CRC turns the type into plain XMODEM.
    p.SetBlockCheckMethod(bcmChecksum);
    EXPECT_EQ(p.ProtocolType(), ptXmodem) << "plain XMODEM chooses its check";
    p.SetProtocolType(ptXmodem1K);
    p.SetBlockCheckMethod(bcmChecksum);
    // For 1K blocks the checksum request is refused and CRC-16 is kept.
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrc16) << "1K blocks keep CRC";
    p.SetXYmodemBlockWait(50);
    EXPECT_EQ(p.ProtocolData().XYmodemBlockWait, 50u);
    // Setting the type again keeps the block wait set earlier.
    p.SetProtocolType(ptXmodem1K);
    EXPECT_EQ(p.ProtocolData().XYmodemBlockWait, 50u) << "re-applied with the type";

    // Pairs a setter and a getter, by member pointer, with the option bit they own.
    struct Option {
        void (TScCustomProtocol::*Set)(bool);
        bool (TScCustomProtocol::*Get)() const;
        std::uint32_t Bit;
    };
    const Option options[] = {
        {&TScCustomProtocol::SetIncludeDirectory, &TScCustomProtocol::IncludeDirectory, apIncludeDirectory},
        {&TScCustomProtocol::SetHonorDirectory, &TScCustomProtocol::HonorDirectory, apHonorDirectory},
        {&TScCustomProtocol::SetRTSLowForWrite, &TScCustomProtocol::RTSLowForWrite, apRTSLowForWrite},
        {&TScCustomProtocol::SetAbortNoCarrier, &TScCustomProtocol::AbortNoCarrier, apAbortNoCarrier},
        {&TScCustomProtocol::SetBP2KTransmit, &TScCustomProtocol::BP2KTransmit, apBP2KTransmit},
        {&TScCustomProtocol::SetAsciiSuppressCtrlZ, &TScCustomProtocol::AsciiSuppressCtrlZ, apAsciiSuppressCtrlZ},
    };
    // Each option is switched on alone, so OptionFlags must equal exactly its bit. It is then
    // switched off again, leaving 0 before the next option.
    for (const Option& o : options) {
        (p.*o.Set)(true);
        EXPECT_TRUE((p.*o.Get)());
        EXPECT_EQ(p.ProtocolData().OptionFlags, o.Bit);
        (p.*o.Set)(false);
        EXPECT_EQ(p.ProtocolData().OptionFlags, 0u);
    }
}

TEST(Component, StartChecks) {
    TransferRig rig;
    TScProtocol idle;
    // With no protocol type, StartTransmit raises no finish event.
    idle.OnProtocolFinish = [](TScCustomProtocol&, int) { ADD_FAILURE() << "no event without a protocol"; };
    idle.StartTransmit();
    idle.SetProtocolType(ptXmodem1K);
    // With a type but no port, the start throws EPortNotAssigned.
    try {
        idle.StartTransmit();
        ADD_FAILURE() << "no exception";
    } catch (const EPortNotAssigned& e) {
        EXPECT_EQ(e.ErrorCode(), ecPortNotAssigned);
        EXPECT_STREQ(e.what(), "ComPort component not assigned");
    }
    // The port is closed: one finish with -103, no status report.
    rig.Send(rig.AddFile("fw.dwl", "x"));
    EXPECT_TRUE(rig.finishes.empty()) << "queued, never inside StartTransmit";
    ASSERT_TRUE(rig.WaitFinish(5s));
    // Spins a further 100 ms to show that no second finish follows.
    rig.SpinUntil([] { return false; }, 100ms);
    EXPECT_EQ(rig.finishes, std::vector<int>{ecNotOpen});
    EXPECT_TRUE(rig.statusOptions.empty());
    EXPECT_FALSE(rig.protocol.InProgress());
    EXPECT_EQ(rig.protocol.ActualBPS(), 19200) << "from the port's Baud, 10 bits a character";
    // Changing Baud after the first start leaves ActualBPS as it was.
    rig.port.SetBaud(9600);
    rig.finishes.clear();
    rig.Send(rig.AddFile("fw.dwl", "x"));
    ASSERT_TRUE(rig.WaitFinish(5s));
    EXPECT_EQ(rig.protocol.ActualBPS(), 19200) << "taken at the first start only";
}

TEST(Component, ActualBpsCountsTheLinesCharacterWidth) {
    TransferRig rig;
    rig.port.SetParity(pEven);
    rig.port.Open();
    rig.protocol.SetActualBPS(115200);
    // Even parity adds a bit, making 11 bits a character. 115200 / 11 is 10472 in integer
    // division, and times 10 that is 104720.
    EXPECT_EQ(rig.protocol.ActualBPS(), 115200 / 11 * 10);
    // Zero bytes take no time.
    EXPECT_EQ(rig.protocol.EstimateTransferSecs(0), 0);
}

// The mask to send, with "@" replaced by the rig's directory, and the code expected in both the
// error and the finish event.
struct MaskCase {
    const char* Name;
    std::string Mask; // "@" stands for the rig's directory
    int Code;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.Name; }

class MaskFailures : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskFailures, ErrorThenFinishAndTheDisplayOpensAndCloses) {
    const MaskCase& c = GetParam();
    TransferRig rig;
    std::filesystem::create_directories(rig.dir.File("onlydir"));
    std::string mask = c.Mask;
    if (const auto at = mask.find('@'); at != std::string::npos)
        mask.replace(at, 1, rig.dir.Path());
    rig.port.Open();
    rig.Send(mask);
    ASSERT_TRUE(rig.WaitFinish(5s));
    const std::string code = std::to_string(c.Code);
    // The error comes between the two status reports that open and close the display, and the
    // finish comes last with the same code.
    EXPECT_EQ(rig.eventOrder,
              (std::vector<std::string>{"status:1", "error:" + code, "status:2", "finish:" + code}));
    EXPECT_FALSE(rig.protocol.InProgress());
    // Nothing reached the device.
    EXPECT_EQ(rig.pty.Drain(100ms), "");
}

// "onlydir" exists but is a directory, so it matches no file. An empty mask has no search mask at
// all.
INSTANTIATE_TEST_SUITE_P(Masks, MaskFailures,
                         ::testing::Values(MaskCase{"MissingFile", "@/none.dwl", ecFileNotFound},
                                           MaskCase{"MissingDirectory", "@/nodir/fw.dwl", ecDirNotFound},
                                           MaskCase{"OnlyADirectory", "@/onlydir", ecNoMatchingFiles},
                                           MaskCase{"Empty", "", ecNoSearchMask}),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(Component, NextFileHandlerSuppliesTheName) {
    TransferRig rig;
    rig.port.Open();
    std::string offered;
    // The handler's name overrides the mask given to Send.
    rig.protocol.OnProtocolNextFile = [&](TScCustomProtocol&, std::string& name) { name = offered; };
    rig.Send("ignored");
    ASSERT_TRUE(rig.WaitFinish(5s));
    EXPECT_EQ(rig.FinishCode(), ecFileNotFound) << "no name is a failure, not a hang";

    offered = rig.AddFile("chosen.dwl", Pattern(10));
    rig.finishes.clear();
    rig.Send("ignored");
    // The file name is set by the time Send returns, and the transfer is running.
    EXPECT_EQ(rig.protocol.FileName(), offered);
    EXPECT_TRUE(rig.protocol.InProgress());
    // Cancelling ends the transfer with ecCancelRequested.
    rig.protocol.CancelProtocol();
    ASSERT_TRUE(rig.WaitFinish(5s));
    EXPECT_EQ(rig.FinishCode(), ecCancelRequested);
}

TEST(Component, CancelFromAStatusHandlerDuringTheFirstStep) {
    TransferRig rig;
    rig.port.Open();
    // The handler cancels at the first report with a known file length, during the first step of
    // the start.
    rig.protocol.OnProtocolStatus = [&](TScCustomProtocol& p, std::uint16_t) {
        if (p.FileLength() > 0)
            p.CancelProtocol(); // the report that follows the opening of the file
    };
    rig.Send(rig.AddFile("fw.dwl", Pattern(100)));
    // The transfer is already over when Send returns.
    EXPECT_FALSE(rig.protocol.InProgress());
    ASSERT_TRUE(rig.WaitFinish(5s));
    EXPECT_EQ(rig.FinishCode(), ecCancelRequested);
    // The cancel sequence of three CANs and three backspaces reaches the device.
    EXPECT_EQ(rig.pty.Read(6, 2s), "\x18\x18\x18\x08\x08\x08");
}

TEST(Component, AStartWhileThePreviousTransferIsStillFinishingIsRefused) {
    TransferRig rig;
    rig.port.Open();
    const std::string file = Pattern(3000);
    ReceiverScript cancelling;
    // The receiver answers each block with CAN.
    cancelling.BlockReply = [](const Frame&, int) -> std::optional<std::uint8_t> { return cCan; };
    ReceiverLog log;
    rig.protocol.SetFileMask(rig.AddFile("fw.dwl", file));
    ASSERT_TRUE(rig.protocol.StartTransmit());
    ReceiverThread receiver([&] { log = PlayReceiver(rig.pty, cancelling); });
    const TProtocolData& d = rig.protocol.ProtocolData();
    // Takes the handles now, while the transfer holds them, to check afterwards that they were
    // released.
    const int timers[] = {d.TimeoutTimer, d.StatusTimer};
    // Polled without the event loop: the worker's last status report waits for this thread,
    // after InProgress went false and before the transfer has let go of the record.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (rig.protocol.InProgress() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(rig.protocol.InProgress());
    // A start in this window is refused and changes nothing.
    EXPECT_FALSE(rig.protocol.StartTransmit());
    EXPECT_FALSE(rig.protocol.InProgress());
    ASSERT_TRUE(rig.WaitFinish());
    receiver.Join();
    // Spins 200 ms more so that a second finish would have been seen.
    rig.SpinUntil([] { return false; }, 200ms);
    EXPECT_EQ(rig.finishes, std::vector<int>{ecCancelRequested}) << "the receiver's cancel, once";
    for (int handle : timers)
        EXPECT_EQ(rig.port.ValidDispatcher().TimerTicksRemaining(handle), -5003) << "released";

    // From its finish event on, the component takes the next start.
    rig.finishes.clear();
    EXPECT_TRUE(rig.protocol.StartTransmit());
    ReceiverThread accepting([&] { log = PlayReceiver(rig.pty, {}); });
    ASSERT_TRUE(rig.WaitFinish());
    accepting.Join();
    EXPECT_EQ(rig.finishes, std::vector<int>{0});
    // 3000 bytes go out as three 1024-byte blocks, 3072 bytes in all, so only the first 3000
    // received bytes are compared.
    EXPECT_EQ(log.Accepted.substr(0, file.size()), file);
}

// A progress display that records what it is told.
class RecordingDisplay : public TScAbstractStatus {
public:
    using TScAbstractStatus::TScAbstractStatus;
    // Records the first and last flags of each update, in order.
    void UpdateDisplay(bool first, bool last) override { calls.emplace_back(first, last); }
    std::vector<std::pair<bool, bool>> calls;

protected:
    // Makes no widgets.
    void CreateDisplay() override {}
    void DestroyDisplay() override {}
};

TEST(Component, StatusDisplayFollowsTheReports) {
    QObject owner;
    // The display is created first, so the protocol made later under the same owner can find it.
    auto* display = new RecordingDisplay(&owner);
    auto* protocol = new TScProtocol(&owner);
    EXPECT_EQ(protocol->StatusDisplay(), display) << "an unserved display of the owner is taken";
    EXPECT_EQ(display->Protocol(), protocol);

    TransferRig rig;
    RecordingDisplay own;
    // A display set directly learns its protocol.
    rig.protocol.SetStatusDisplay(&own);
    EXPECT_EQ(own.Protocol(), &rig.protocol);
    rig.port.Open();
    rig.Send(rig.dir.File("none.dwl"));
    ASSERT_TRUE(rig.WaitFinish(5s));
    // A failed start gives one opening update and one closing update.
    EXPECT_EQ(own.calls, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));

    // Deletes the protocol before the owner; the owner later deletes the display, its child.
    delete protocol;
    EXPECT_EQ(display->Protocol(), nullptr) << "cleared with its component";
}

TEST(Component, NothingPostedRunsAfterTheComponentIsGone) {
    TransferRig rig;
    bool ran = false;
    auto protocol = std::make_unique<TScProtocol>();
    protocol->SetComPort(&rig.port);
    protocol->SetProtocolType(ptXmodem1K);
    protocol->OnProtocolFinish = [&](TScCustomProtocol&, int) { ran = true; };
    protocol->SetFileMask(rig.dir.File("x"));
    protocol->StartTransmit(); // port closed: the finish is queued
    // Destroys the protocol while its finish is still queued; the spin after it must not run the
    // handler.
    protocol.reset();
    rig.SpinUntil([] { return false; }, 200ms);
    EXPECT_FALSE(ran);
}

TEST(Component, FinishCodeIsCutTo16BitsSignExtended) {
    TransferRig rig;
    // -6005 + 3 × 65536 is 190603, whose low 16 bits read back as -6005. 70000 cut to 16 bits is
    // 4464, positive because it is below 32768.
    rig.protocol.ProtocolData().NotifyWindow->Post(pnFinish, -6005 + 3 * 65536);
    rig.protocol.ProtocolData().NotifyWindow->Post(pnFinish, 70000);
    ASSERT_TRUE(rig.SpinUntil([&] { return rig.finishes.size() == 2; }, 5s));
    EXPECT_EQ(rig.finishes, (std::vector<int>{-6005, 70000 - 65536}));
}

TEST(Component, AFinishLostOnItsWayIsRaisedAsNoResultOnceTheLimitHasPassed) {
    ManualClock clock;
    TransferRig rig(clock);
    rig.port.Open();
    ProtocolNotifyWindow& window = *rig.protocol.ProtocolData().NotifyWindow;
    // This window loses the finish and sets lost when it would have delivered it.
    FinishLosingWindow losing(window);
    rig.protocol.ProtocolData().NotifyWindow = &losing;
    const std::string file = Pattern(3000);
    rig.Send(rig.AddFile("fw.dwl", file));
    ReceiverLog log;
    ReceiverThread receiver([&] { log = PlayReceiver(rig.pty, {}); });
    // The spin ends once the finish has been lost.
    ASSERT_TRUE(rig.SpinUntil([&] { return losing.lost.load(); })) << "the transfer ended";
    receiver.Join();
    EXPECT_EQ(log.Accepted.substr(0, file.size()), file);

    // The engine ended at the clock's 0; short of the limit the finish is still awaited.
    clock.advance(TScCustomProtocol::FinishLimit - 100ms);
    // Spins for four watch intervals, enough for the watch to look more than once, with the clock
    // still short of the limit.
    rig.SpinUntil([] { return false; }, 4 * TScCustomProtocol::FinishWatchInterval);
    EXPECT_TRUE(rig.finishes.empty());
    // The clock now reaches the limit exactly, and the watch raises ecNoFinish.
    clock.advance(100ms);
    ASSERT_TRUE(rig.WaitFinish(30s));
    EXPECT_EQ(rig.finishes, std::vector<int>{ecNoFinish});
    EXPECT_EQ(ErrorMsg(ecNoFinish), "Transfer ended without a result");

    // The engine's own finish, coming after all, is not raised a second time.
    rig.protocol.ProtocolData().NotifyWindow = &window;
    // The engine's own finish, posted late through the real window.
    window.Post(pnFinish, 0);
    rig.SpinUntil([] { return false; }, 300ms);
    EXPECT_EQ(rig.finishes, std::vector<int>{ecNoFinish});

    // And the component takes the next start, whose finish arrives as usual.
    rig.finishes.clear();
    // The next start proceeds, and its finish arrives normally.
    ASSERT_TRUE(rig.protocol.StartTransmit());
    ReceiverThread again([&] { log = PlayReceiver(rig.pty, {}); });
    ASSERT_TRUE(rig.WaitFinish());
    again.Join();
    EXPECT_EQ(rig.finishes, std::vector<int>{0});
}

// The message window on its own: a sender on another thread against this (the
// user-interface) thread.
class MessageWindow : public ::testing::Test {
protected:
    // Counts calls, marks any text with "!" and answers arg + 1, so an answer of 0 can only mean
    // none came.
    std::intptr_t Handler(ProtocolNotification, std::intptr_t arg, std::string* text) {
        ++m_calls;
        if (text)
            *text += "!";
        return arg + 1;
    }
    // Runs this thread's event loop for a fixed time.
    static void Spin(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QObject m_context;
    std::atomic<int> m_calls{0};
    // The window lives on this thread, the user-interface thread, through its context object.
    ProtocolMessageWindow m_window{&m_context, [this](ProtocolNotification n, std::intptr_t a, std::string* t) {
                                       return Handler(n, a, t);
                                   }};
};

TEST_F(MessageWindow, AnswersFromTheUserInterfaceThread) {
    std::intptr_t answer = 0;
    std::string text = "name";
    std::thread sender([&] { answer = m_window.Send(pnNextFile, 41, &text); });
    // The sender waits until this thread handles its request, and this loop provides the event
    // processing for that.
    while (answer == 0)
        Spin(10ms);
    sender.join();
    // The answer is 41 + 1 from the handler, and the text is marked in the sender's own buffer.
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(text, "name!");
    EXPECT_EQ(m_window.Send(pnStatus, 1, nullptr), 2) << "directly on this thread";
}

// A report from the port's thread is queued: its sender does not wait for this thread.
TEST_F(MessageWindow, AReportIsNotWaitedFor) {
    std::intptr_t answer = -1;
    std::thread sender([&] { answer = m_window.Send(pnStatus, 1, nullptr); });
    sender.join(); // this thread handles nothing meanwhile
    // The sender got 0 at once, and the handler has not run.
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(m_calls, 0);
    Spin(100ms);
    // The handler runs on the next event processing.
    EXPECT_EQ(m_calls, 1);
}

TEST_F(MessageWindow, ALateAnswerIsDroppedAfterTheLimit) {
    std::intptr_t answer = -1;
    std::string text = "name";
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { answer = m_window.Send(pnNextFile, 41, &text); });
    sender.join(); // this thread handles nothing meanwhile
    const auto waited = std::chrono::steady_clock::now() - start;
    // The sender gave up with 0 after about a second.
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(text, "name") << "the sender's buffer is not touched later";
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 30s) << "given up, not waiting for an answer that never comes";
    Spin(100ms);
    EXPECT_EQ(m_calls, 1) << "the handler still runs, its answer goes nowhere";
    EXPECT_EQ(text, "name");
}

TEST_F(MessageWindow, ClosingReleasesAWaitingSenderAndDropsWhatIsQueued) {
    std::intptr_t answer = -1;
    std::chrono::steady_clock::duration waited{};
    std::thread sender([&] {
        const auto start = std::chrono::steady_clock::now();
        std::string text = "name";
        answer = m_window.Send(pnNextFile, 1, &text);
        waited = std::chrono::steady_clock::now() - start;
    });
    // Lets the sender start waiting before the window is closed.
    std::this_thread::sleep_for(100ms);
    m_window.Close();
    sender.join();
    // Released by Close, not by its own limit (which it would reach after 1000 ms).
    EXPECT_LT(waited, ProtocolMessageWindow::SendLimit - 100ms);
    EXPECT_EQ(answer, 0);
    // A post after Close is dropped, so the handler never runs.
    m_window.Post(pnFinish, 0);
    Spin(100ms);
    EXPECT_EQ(m_calls, 0);
}

} // namespace
