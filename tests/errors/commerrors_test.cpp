// The message catalogue: lookups, the system-text fallback, statuses and exceptions.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <typeinfo>

#include "errors/commerrors.h"

namespace {

TEST(ErrorMsg, CatalogueTextsByAbsoluteValue) {
    struct Case {
        int Code;
        const char* Text;
    };
    const Case cases[] = {
        {0, "OK"},
        {-2, "File not found"},
        {-5, "File access denied"},
        {-103, "File/device not open"},
        {-162, "General failure"},
        {-1005, "ComPort component not assigned"},
        {-2001, "ie_BadId - Specified comport doesn't exist"},
        {-2008, "ie_Open - device already open"},
        {-2011, "The ComNumber property of the TScComPort has not been set"},
        {-3004, "Failed to put entire block"},
        {-3006, "Output buffer too small for block"},
        {-5001, "No more trigger slots"},
        {-6002, "No search mask specified during transmit"},
        {-6005, "Cancel requested"},
        {6005, "Cancel requested"},
        {-6006, "Fatal time out"},
        {-6012, "Cant write file"},
        {-6014, "Aborting due to carrier loss"},
        {-6016, "Protocol aborted"},
        {4707, "File skipped "},
        {4711, "Duplicate block received and ignored "},
        {4724, "Waiting for B+ ACK"},
        // Only the low 16 bits of a code count, sign-extended: 0x10000 - 6005 is -6005.
        {0x10000 - 6005, "Cancel requested"},
        {-0x10000 - 6005, "Cancel requested"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorMsg(c.Code), c.Text) << c.Code;
        EXPECT_EQ(CommLoadStr(c.Code), c.Text) << c.Code;
        EXPECT_EQ(MessageNumberToString(c.Code), c.Text) << c.Code;
    }
}

TEST(ErrorMsg, UnknownCodesFallBackToTheSystemsTextCleaned) {
    EXPECT_EQ(MessageNumberToString(-32), "");
    EXPECT_EQ(ErrorMsg(-32), "Broken pipe");
    EXPECT_EQ(ErrorMsg(-13), "Permission denied");
    EXPECT_EQ(ErrorMsg(110), "Connection timed out");
    EXPECT_EQ(ErrorMsg(-30000), "") << "neither the catalogue nor the system has a text";
    EXPECT_EQ(ErrorMsg(4725), "") << "an empty row with no system text";
}

TEST(StatusMsg, OnlyTheProtocolStatusRange) {
    EXPECT_EQ(StatusMsg(4700), "OK");
    EXPECT_EQ(StatusMsg(4701), "Protocol handshaking in progress");
    EXPECT_EQ(StatusMsg(4714), "At end of file");
    EXPECT_EQ(StatusMsg(4723), "B+ host is resuming");
    EXPECT_EQ(StatusMsg(4724), "") << "outside the range, though the catalogue has a text";
    EXPECT_EQ(StatusMsg(4730), "") << "an empty row; the system has no text either";
    EXPECT_EQ(StatusMsg(4699), "");
    EXPECT_EQ(StatusMsg(-4700), "");
    EXPECT_EQ(StatusMsg(0), "");
}

TEST(CommLoadZ, WritesTheTextZeroTerminatedAndCutsToTheBuffer) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    CommLoadZ(buffer, sizeof buffer, -6006);
    EXPECT_STREQ(buffer, "Fatal time out");
    char small[6];
    CommLoadZ(small, sizeof small, -6006);
    EXPECT_STREQ(small, "Fatal");
    CommLoadZ(small, 0, -6006); // nothing written, nothing broken
}

TEST(SystemErrorCode, FileSystemGroupWhereTheMeaningMatches) {
    EXPECT_EQ(SystemErrorCode(ENOENT), -2);
    EXPECT_EQ(SystemErrorCode(ENOTDIR), -3);
    EXPECT_EQ(SystemErrorCode(EMFILE), -4);
    EXPECT_EQ(SystemErrorCode(EACCES), -5);
    EXPECT_EQ(SystemErrorCode(EPERM), -5);
}

TEST(SystemErrorCode, OtherErrnosKeepTheSystemsTextAndTakeNoCatalogueRow) {
    // Negated, these would read "File access denied", "Invalid file handle", "No more
    // files", "Insufficient memory" and "Disk is full"'s neighbours.
    for (int err : {EIO, ENXIO, EXDEV, ENOMEM, ENOSPC, EFBIG, EISDIR, EPIPE, EROFS, EBUSY}) {
        const int code = SystemErrorCode(err);
        EXPECT_LT(code, 0) << err;
        EXPECT_EQ(MessageNumberToString(code), "") << err << ": a catalogue row took it";
        EXPECT_EQ(ErrorMsg(code), std::strerror(err)) << err;
        EXPECT_EQ(CommLoadStr(code), std::strerror(err)) << err;
        EXPECT_EQ(SystemErrnoOf(code), err);
        EXPECT_EQ(code, static_cast<std::int16_t>(code)) << "codes pass through 16-bit lookups";
    }
    EXPECT_EQ(SystemErrnoOf(-5), 0);
    EXPECT_EQ(SystemErrnoOf(-6006), 0);
    try {
        CheckException(SystemErrorCode(EIO));
        FAIL() << "nothing raised";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), SystemErrorCode(EIO));
        EXPECT_STREQ(e.what(), std::strerror(EIO));
    }
}

TEST(CheckException, ZeroAndPositiveCodesPassThrough) {
    EXPECT_EQ(CheckException(0), 0);
    EXPECT_EQ(CheckException(4714), 4714);
    EXPECT_EQ(CheckException(1), 1);
}

struct RaiseCase {
    int Code;
    const std::type_info* Type;
    int ErrorCode;
    const char* Message;
};

class CheckExceptionRaises : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(CheckExceptionRaises, TheClassOfTheCodeWithItsText) {
    const RaiseCase& c = GetParam();
    try {
        CheckException(c.Code);
        FAIL() << "nothing raised for " << c.Code;
    } catch (const ECommException& e) {
        EXPECT_EQ(typeid(e), *c.Type) << c.Code << " raised " << typeid(e).name();
        EXPECT_EQ(e.ErrorCode(), c.ErrorCode);
        EXPECT_STREQ(e.what(), c.Message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckExceptionRaises,
    ::testing::Values(
        RaiseCase{-6006, &typeid(EProtocol), -6006, "Fatal time out"},
        RaiseCase{-6008, &typeid(EProtocol), -6008, "Too many errors during protocol"},
        RaiseCase{-6009, &typeid(EProtocol), -6009, "Block sequence error in Xmodem"},
        RaiseCase{-2, &typeid(EInOutError), 2, "File not found"},
        RaiseCase{-103, &typeid(EInOutError), 103, "File/device not open"},
        RaiseCase{-32, &typeid(EInOutError), 32, "Broken pipe"},
        RaiseCase{-8, &typeid(EOutOfMemory), 8, "Insufficient memory"},
        RaiseCase{-1005, &typeid(EPortNotAssigned), -1005, "ComPort component not assigned"},
        RaiseCase{-1006, &typeid(EInternal), -1006, "Internal error creating window class"},
        RaiseCase{-1002, &typeid(EGeneral), -1002, "Bad argument passed to function"},
        RaiseCase{-2001, &typeid(EBadId), -2001, "ie_BadId - Specified comport doesn't exist"},
        RaiseCase{-2002, &typeid(EBaudRate), -2002, "ie_Baudrate - unsupported baud rate"},
        RaiseCase{-2003, &typeid(EByteSize), -2003, "ie_Bytesize - invalid byte size"},
        RaiseCase{-2004, &typeid(EDefault), -2004, "ie_Default - error in default parameters"},
        RaiseCase{-2005, &typeid(EHardware), -2005, "ie_Hardware - Specified comport in use"},
        RaiseCase{-2006, &typeid(EMemory), -2006, "ie_Memory - unable to allocate queues"},
        RaiseCase{-2007, &typeid(ECommNotOpen), -2007, "ie_NOpen - device not open"},
        RaiseCase{-2008, &typeid(EAlreadyOpen), -2008, "ie_Open - device already open"},
        RaiseCase{-2009, &typeid(ENoHandles), -2009, "No more handles, can't open port"},
        RaiseCase{-2010, &typeid(ENoTimers), -2010, "No timers available"},
        RaiseCase{-2011, &typeid(ENoPortSelected), -2011,
                  "The ComNumber property of the TScComPort has not been set"},
        RaiseCase{-2012, &typeid(ENotOpenedByTapi), -2012, "Comport was not opened by Tapi"},
        RaiseCase{-3004, &typeid(EPutBlockFail), -3004, "Failed to put entire block"},
        RaiseCase{-3006, &typeid(EOutputBufferTooSmall), -3006,
                  "Output buffer too small for block"},
        RaiseCase{-5001, &typeid(ENoMoreTriggers), -5001, "No more trigger slots"},
        RaiseCase{-5002, &typeid(ETriggerTooLong), -5002, "Data trigger too long"},
        RaiseCase{-5003, &typeid(EBadTriggerHandle), -5003, "Bad trigger handle"},
        RaiseCase{-6005, &typeid(EProtocol), -6005, "Cancel requested"},
        RaiseCase{-6014, &typeid(EProtocol), -6014, "Aborting due to carrier loss"},
        RaiseCase{-4001, &typeid(ECommException), 0, "Communications exception"},
        RaiseCase{-30000, &typeid(ECommException), 0, "Communications exception"}));

TEST(ThrowCommException, KeepsTheCallersMessageAndTheClass) {
    try {
        ThrowCommException(-2008, "ie_Open - device already open: /dev/ttyUSB0");
    } catch (const EAlreadyOpen& e) {
        EXPECT_EQ(e.ErrorCode(), -2008);
        EXPECT_STREQ(e.what(), "ie_Open - device already open: /dev/ttyUSB0");
    }
    try {
        ThrowCommException(-300, "something the catalogue has no class for");
    } catch (const ECommException& e) {
        EXPECT_EQ(typeid(e), typeid(ECommException));
        EXPECT_EQ(e.ErrorCode(), -300);
    }
}

TEST(ECommException, BuiltFromACodeTakesTheCatalogueText) {
    const ECommException e(-6005);
    EXPECT_EQ(e.ErrorCode(), -6005);
    EXPECT_STREQ(e.what(), "Cancel requested");
    const std::runtime_error& base = e; // the class library's exception class
    EXPECT_STREQ(base.what(), "Cancel requested");
}

} // namespace
