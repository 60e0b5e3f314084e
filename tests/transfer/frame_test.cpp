// The transfer frame on its own: defaults, status bracket, result mapping, progress
// figures and option bits.

#include <gtest/gtest.h>

#include "recordingwindow.h"
#include "transfer/frame.h"
#include "transfer/xmodem.h"

namespace {

// Builds a record through apInitProtocolData with apHonorDirectory as the option set, checks that
// it returned 0, and points its notifications at the recording window so tests can read what was
// sent and posted.
std::unique_ptr<TProtocolData> NewRecord(RecordingWindow& window) {
    std::unique_ptr<TProtocolData> data;
    EXPECT_EQ(apInitProtocolData(data, nullptr, apHonorDirectory), 0);
    data->NotifyWindow = &window;
    return data;
}

// The option set passed to apInitProtocolData comes back unchanged in OptionFlags, and the status
// and next-file hooks default to apMsgStatus and apMsgNextFile.
TEST(Frame, RecordDefaults) {
    RecordingWindow window;
    auto data = NewRecord(window);
    EXPECT_TRUE(data->UpcaseFileNames);
    EXPECT_EQ(data->ProtocolType, ptNoProtocol);
    EXPECT_EQ(data->HandshakeWait, 182u);
    EXPECT_EQ(data->HandshakeRetry, 10u);
    EXPECT_EQ(data->BlockLength, 128u);
    EXPECT_EQ(data->WriteFailAction, wfWriteRename);
    EXPECT_EQ(data->TransmitTimeout, 1092u);
    EXPECT_EQ(data->StatusInterval, 10u);
    EXPECT_EQ(data->OptionFlags, apHonorDirectory);
    EXPECT_EQ(data->ActualCPS, 0u) << "no open port";
    EXPECT_EQ(data->FileMask, "*.*");
    EXPECT_EQ(data->StatusHook, &apMsgStatus);
    EXPECT_EQ(data->NextFileHook, &apMsgNextFile);
    EXPECT_NE(data->ReadProtocolBlock, nullptr);
}

// FileLength 5 shows whether apResetStatus cleared the record: it does with no bracket open and
// leaves it alone inside one. The expected arguments trace the nesting: the outer
// apShowFirstStatus sends StatusFirst, the inner one 0, the first apShowLastStatus 0 as it closes
// the inner level, the second StatusLast as it closes the outer one, and the third sends nothing.
TEST(Frame, StatusBracketNestsAndReportsFirstAndLast) {
    RecordingWindow window;
    auto data = NewRecord(window);
    data->FileLength = 5;
    apResetStatus(*data);
    EXPECT_EQ(data->FileLength, 0) << "cleared outside a bracket";
    EXPECT_EQ(data->ProtocolStatus, psOK);
    apShowFirstStatus(*data);
    data->FileLength = 5;
    apResetStatus(*data);
    EXPECT_EQ(data->FileLength, 5) << "kept inside a bracket";
    apShowFirstStatus(*data);
    apShowLastStatus(*data);
    apShowLastStatus(*data);
    apShowLastStatus(*data); // a closed bracket stays closed and reports nothing
    EXPECT_EQ(window.Args(pnStatus), (std::vector<std::intptr_t>{StatusFirst, 0, 0, StatusLast}));
    EXPECT_EQ(data->InProgress, 0);
}

// Each pair is a final status and the result code it maps to; psEndFile, psOK and
// psBlockCheckError all give 0.
TEST(Frame, FinalStatusToResultCode) {
    const std::pair<int, int> cases[] = {
        {psFileRejected, -6011}, {psCantWriteFile, -6012}, {psTimeout, -6006},
        {psProtocolError, -6007}, {psCancelRequested, -6005}, {psSequenceError, -6009},
        {psAbortNoCarrier, -6014}, {psAbort, -6016}, {psEndFile, 0}, {psOK, 0},
        {psBlockCheckError, 0},
    };
    for (const auto& [status, code] : cases)
        EXPECT_EQ(apStatusToError(status), code) << status;
}

// The first call has no stored error, so the status is mapped (psCancelRequested gives -6005, as
// in the table above); once ProtocolError is -2, the second call posts that instead, one pnFinish
// per call.
TEST(Frame, SignalFinishQueuesOneFinishWithTheResult) {
    RecordingWindow window;
    auto data = NewRecord(window);
    data->ProtocolStatus = psCancelRequested;
    apSignalFinish(*data);
    data->ProtocolError = -2;
    apSignalFinish(*data);
    EXPECT_EQ(window.posted, (std::vector<std::pair<ProtocolNotification, std::intptr_t>>{
                                 {pnFinish, -6005}, {pnFinish, -2}}))
        << "an error already set wins over the status";
    EXPECT_TRUE(window.sent.empty()) << "nothing synchronous";
}

TEST(Frame, ErrorIsReportedBeforeItIsStored) {
    struct Probe final : ProtocolNotifyWindow {
        TProtocolData* data = nullptr;
        // Starts at 1 so the final check also fails when no report is sent at all.
        int seen = 1;
        std::intptr_t Send(ProtocolNotification, std::intptr_t, std::string*) override {
            // Reads the stored error at the moment of the report, so 0 here proves the report went
            // out before the error was stored.
            seen = data->ProtocolError;
            return 0;
        }
        void Post(ProtocolNotification, std::intptr_t) override {}
    } probe;
    std::unique_ptr<TProtocolData> data;
    apInitProtocolData(data, nullptr, 0);
    probe.data = data.get();
    data->NotifyWindow = &probe;
    apProtocolError(*data, -6006);
    EXPECT_EQ(probe.seen, 0);
    EXPECT_EQ(data->ProtocolError, -6006);
}

// Rows give characters a second, turn delay, block length, overhead, bytes and expected seconds. A
// thousandfold byte count gives a thousandfold answer, dropping the turn delay raises the rate
// from 652 to about 1900 a second, and zero bytes or a zero line speed give 0.
TEST(Frame, EstimateTransferSecs) {
    struct Case {
        std::uint32_t Cps, TurnDelay, BlockLength, Overhead;
        std::int32_t Bytes, Secs;
    };
    const Case cases[] = {
        {11520, 1000, 1024, 5, 921, 1},          // 115200 bit/s: 921 characters a second
        {11520, 1000, 1024, 5, 921 * 1000, 1000},
        {1920, 1000, 1024, 5, 652 * 100, 100},  // the session's line: 652 a second
        {1920, 0, 1024, 5, 1900 * 10, 10},
        {1920, 1000, 1024, 5, 0, 0},
        {0, 1000, 1024, 5, 5000, 0},
        {0, 0, 0, 0, 5000, 0},
    };
    RecordingWindow window;
    auto data = NewRecord(window);
    // One record serves every row; each field the estimate reads is set afresh so no row carries
    // over.
    for (const Case& c : cases) {
        data->ActualCPS = c.Cps;
        data->TurnDelay = c.TurnDelay;
        data->BlockLength = c.BlockLength;
        data->Overhead = c.Overhead;
        EXPECT_EQ(apEstimateTransferSecs(*data, c.Bytes), c.Secs) << c.Cps << " " << c.Bytes;
    }
}

TEST(Frame, ProgressFiguresWithoutAPort) {
    RecordingWindow window;
    auto data = NewRecord(window);
    // BytesTransferred is set above FileLength, yet with no port the transferred figure reads 0
    // and the remaining figure is the whole 1025 bytes.
    data->BytesTransferred = 2048;
    data->FileLength = 1025;
    EXPECT_EQ(apGetBytesTransferred(*data), 0) << "no port";
    EXPECT_EQ(apGetBytesRemaining(*data), 1025);
    apSetActualBPS(*data, 115200);
    EXPECT_EQ(data->ActualCPS, 11520u) << "10 bits a character while closed";
}

TEST(Frame, OptionBitsLeaveTheReservedBitsAlone) {
    RecordingWindow window;
    auto data = NewRecord(window);
    // Starting from only the reserved bits, switching all 16 low bits on gives 0xFFFF and
    // switching them off again leaves just the reserved bits.
    data->OptionFlags = apReservedOptionBits;
    apOptionsOn(*data, 0xFFFF);
    EXPECT_EQ(data->OptionFlags, 0xFFFFu);
    apOptionsOff(*data, 0xFFFF);
    EXPECT_EQ(data->OptionFlags, apReservedOptionBits);
    apOptionsOn(*data, apAbortNoCarrier | apBP2KTransmit);
    EXPECT_TRUE(apOptionsAreOn(*data, apAbortNoCarrier));
    EXPECT_TRUE(apOptionsAreOn(*data, apAbortNoCarrier | apBP2KTransmit));
    // apOptionsAreOn needs every asked bit set; apIncludeDirectory was cleared by apOptionsOff, so
    // the pair fails although apAbortNoCarrier is on.
    EXPECT_FALSE(apOptionsAreOn(*data, apAbortNoCarrier | apIncludeDirectory));
}

TEST(Frame, FileMaskIsCutTo255Characters) {
    RecordingWindow window;
    auto data = NewRecord(window);
    apSetFileMask(*data, std::string(300, 'm'));
    EXPECT_EQ(data->FileMask, std::string(255, 'm'));
}

// One row per XMODEM type with the state xpReinit should leave; Check is compared with
// BlockCheckMethod.
struct ModeCase {
    const char* Name;
    TProtocolType Type;
    bool Crc, OneK, G;
    std::uint32_t BlockLength;
    std::uint8_t StartChar;
    std::uint8_t Check;
};
// Makes gtest print a case as its name alone.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.Name; }

class XmodemModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(XmodemModes, ReinitAsTheComponentDoes) {
    const ModeCase& c = GetParam();
    RecordingWindow window;
    auto data = NewRecord(window);
    // The flags are derived from the type; for Xmodem1KG the 1K flag is false, yet the row expects
    // 1K mode and 1024-byte blocks, so G mode brings 1K with it.
    xpReinit(*data, c.Type != ptXmodem, c.Type == ptXmodem1K, c.Type == ptXmodem1KG);
    EXPECT_EQ(data->ProtocolType, c.Type);
    EXPECT_EQ(data->CrcMode, c.Crc);
    EXPECT_EQ(data->OneKMode, c.OneK);
    EXPECT_EQ(data->GMode, c.G);
    EXPECT_EQ(data->BlockLength, c.BlockLength);
    EXPECT_EQ(data->StartChar, c.StartChar);
    EXPECT_EQ(data->BlockCheckMethod, c.Check);
    EXPECT_EQ(data->MaxBlockErrors, 5u);
    EXPECT_EQ(data->XYmodemBlockWait, 91u);
    EXPECT_EQ(data->Overhead, 5u);
    EXPECT_EQ(data->TurnDelay, 1000u);
    EXPECT_EQ(data->FinishWait, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Types, XmodemModes,
    ::testing::Values(ModeCase{"Xmodem", ptXmodem, false, false, false, 128, 0x01, bcmChecksum},
                      ModeCase{"XmodemCRC", ptXmodemCRC, true, false, false, 128, 0x01, bcmCrc16},
                      ModeCase{"Xmodem1K", ptXmodem1K, true, true, false, 1024, 0x02, bcmCrc16},
                      ModeCase{"Xmodem1KG", ptXmodem1KG, true, true, true, 1024, 0x02, bcmCrc16}),
    [](const auto& p) { return std::string(p.param.Name); });

// A fresh record has type ptNoProtocol, so every setter answers -6015 and leaves CRC off and
// blocks at 128.
TEST(XmodemModes, SettersOutsideTheFamilyChangeNothing) {
    RecordingWindow window;
    auto data = NewRecord(window);
    EXPECT_EQ(xpSetCRCMode(*data, true), -6015);
    EXPECT_EQ(xpSet1KMode(*data, true), -6015);
    EXPECT_EQ(xpSetGMode(*data, true), -6015);
    EXPECT_FALSE(data->CrcMode);
    EXPECT_EQ(data->BlockLength, 128u);

    xpReinit(*data, true, true, false);
    // After a reinit as 1K with CRC, switching CRC off returns 0 but has no effect.
    EXPECT_EQ(xpSetCRCMode(*data, false), 0);
    EXPECT_TRUE(data->CrcMode) << "1K blocks always go with CRC";
    data->ProtocolType = ptYmodem;
    // G mode on a YMODEM type yields ptYmodemG and drops the turn delay of 1000 set by xpReinit to
    // 0.
    EXPECT_EQ(xpSetGMode(*data, true), 0);
    EXPECT_EQ(data->ProtocolType, ptYmodemG) << "a YMODEM type stays YMODEM";
    EXPECT_EQ(data->TurnDelay, 0u);
}

TEST(XmodemModes, GModeDrainTime) {
    RecordingWindow window;
    auto data = NewRecord(window);
    xpReinit(*data, true, true, true);
    data->ActualCPS = 1920;
    // At 1920 characters a second draining 8192 bytes comes to 326 ticks; a nonzero FinishWait
    // replaces the computed figure as is.
    EXPECT_EQ(xpDrainTicks(*data, 8192), 326u) << "about 18 s on the session's line";
    data->FinishWait = 100;
    EXPECT_EQ(xpDrainTicks(*data, 8192), 100u);
    data->FinishWait = 0;
    data->ActualCPS = 0;
    EXPECT_GT(xpDrainTicks(*data, 8192), 0u) << "no division by zero without a line speed";
}

} // namespace
