#include "errors/commerrors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct ScMessageNumberLookupRecord {
    std::int32_t Number;
    const char* Text;
};

// Sorted by ascending absolute number; an absolute number occurs once. Only the groups this
// program can produce or show are carried; the platform's other groups (modem, fax,
// sockets, telephony, log names) never reach the screen here.
constexpr ScMessageNumberLookupRecord ScMessageNumberLookup[] = {
    {0, "OK"},
    // The runtime's file and device errors.
    {-2, "File not found"},
    {-3, "Path not found"},
    {-4, "Too many open files"},
    {-5, "File access denied"},
    {-6, "Invalid file handle"},
    {-8, "Insufficient memory"},
    {-15, "Invalid drive"},
    {-18, "No more files"},
    {-100, "Attempt to read beyond end of file"},
    {-101, "Disk is full"},
    {-102, "File/device not assigned"},
    {-103, "File/device not open"},
    {-104, "File/device not open for input"},
    {-105, "File/device not open for output"},
    {-150, "Disk is write-protected"},
    {-151, "Unknown disk unit"},
    {-152, "Drive is not ready"},
    {-153, "Unknown command"},
    {-154, "Data error"},
    {-155, "Bad request structure length"},
    {-156, "Seek error"},
    {-157, "Unknown media type"},
    {-158, "Disk sector not found"},
    {-159, "Printer is out of paper"},
    {-160, "Device write error"},
    {-161, "Device read error"},
    {-162, "General failure"},
    // Component set-up.
    {-1001, "Bad handle passed to com function"},
    {-1002, "Bad argument passed to function"},
    {-1003, "Got quit message"},
    {-1004, "Terminal buffer greater than 65521"},
    {-1005, "ComPort component not assigned"},
    {-1006, "Internal error creating window class"},
    {-1007, "Modem component not assigned"},
    {-1008, "Phonebook component not assigned"},
    {-1009, "Component not compatible with WinSock"},
    // Opening a port.
    {-2001, "ie_BadId - Specified comport doesn't exist"},
    {-2002, "ie_Baudrate - unsupported baud rate"},
    {-2003, "ie_Bytesize - invalid byte size"},
    {-2004, "ie_Default - error in default parameters"},
    {-2005, "ie_Hardware - Specified comport in use"},
    {-2006, "ie_Memory - unable to allocate queues"},
    {-2007, "ie_NOpen - device not open"},
    {-2008, "ie_Open - device already open"},
    {-2009, "No more handles, can't open port"},
    {-2010, "No timers available"},
    {-2011, "The ComNumber property of the TScComPort has not been set"},
    {-2012, "Comport was not opened by Tapi"},
    // Device layer and buffers.
    {-3004, "Failed to put entire block"},
    {-3006, "Output buffer too small for block"},
    // Protocol statuses.
    {4700, "OK"},
    {4701, "Protocol handshaking in progress"},
    {4702, "Bad date/time stamp received and ignored"},
    {4703, "File rejected"},
    {4704, "File renamed"},
    {4705, "File skipped"},
    {4706, "File doesn't exist locally, skipped"},
    {4707, "File skipped "},
    {4708, "Time out in protocol"},
    {4709, "Bad checksum or CRC"},
    {4710, "Block too long"},
    {4711, "Duplicate block received and ignored "},
    {4712, "Error in protocol"},
    {4713, "Cancel requested"},
    {4714, "At end of file"},
    {4715, "B+ host refused resume request"},
    {4716, "Block was out of sequence"},
    {4717, "Aborting on carrier loss"},
    {4718, "Got CrcE packet (Zmodem)"},
    {4719, "Got CrcG packet (Zmodem)"},
    {4720, "Got CrcW packet (Zmodem)"},
    {4721, "Got CrcQ packet (Zmodem)"},
    {4722, "B+ is trying to resume a download"},
    {4723, "B+ host is resuming"},
    {4724, "Waiting for B+ ACK"},
    {4725, ""},
    {4726, ""},
    {4727, ""},
    {4728, ""},
    {4730, ""},
    // Triggers.
    {-5001, "No more trigger slots"},
    {-5002, "Data trigger too long"},
    {-5003, "Bad trigger handle"},
    // Protocol errors.
    {-6001, "Bad format in file list"},
    {-6002, "No search mask specified during transmit"},
    {-6003, "No files matched search mask"},
    {-6004, "Directory in search mask doesn't exist"},
    {-6005, "Cancel requested"},
    {-6006, "Fatal time out"},
    {-6007, "Unrecoverable event during protocol"},
    {-6008, "Too many errors during protocol"},
    {-6009, "Block sequence error in Xmodem"},
    {-6010, "No filename specified in protocol receive"},
    {-6011, "File was rejected"},
    {-6012, "Cant write file"},
    {-6013, "Kermit window table is full, fatal error"},
    {-6014, "Aborting due to carrier loss"},
    {-6015, "Function not supported by protocol"},
    {-6016, "Protocol aborted"},
    // A firmware file that is not, or no longer, what was checked before it was sent.
    {-6017, "File changed while it was being sent"},
    {-6018, "File differs from the one that was checked"},
    // A port served over the network whose connection ended under us.
    {-6019, "Connection to the remote port lost"},
    // Its server broke the telnet protocol (a subnegotiation without end).
    {-6020, "Protocol error from the remote port's server"},
    // A transfer whose engine ended but whose result never reached its component.
    {-6021, "Transfer ended without a result"},
};

constexpr int absValue(int value) { return value < 0 ? -value : value; }

constexpr bool strictlyAscending() {
    constexpr std::size_t count = std::size(ScMessageNumberLookup);
    for (std::size_t i = 1; i < count; ++i)
        if (absValue(ScMessageNumberLookup[i - 1].Number) >= absValue(ScMessageNumberLookup[i].Number))
            return false;
    return true;
}
static_assert(strictlyAscending(), "the catalogue must be sorted by absolute number");

constexpr std::size_t MaxText = 255;

// The lookup sees codes as 16-bit signed values: a larger code keeps its low 16 bits.
int lookupKey(int code) { return absValue(static_cast<std::int16_t>(code)); }

// (low + high) / 2 rounded to the nearest integer, ties to even.
int middleOf(int low, int high) {
    int sum = low + high;
    int half = sum / 2;
    if (sum % 2 != 0 && half % 2 != 0)
        ++half;
    return half;
}

std::string cleanSystemText(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0' && out.size() < MaxText; ++p) {
        char c = static_cast<unsigned char>(*p) < 32 ? ' ' : *p;
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out.push_back(c);
    }
    return out;
}

std::string systemText(int code) {
    const int err = SystemErrnoOf(code);
    // strerrordesc_np gives nullptr for numbers the system has no text for, where strerror
    // would make up "Unknown error N".
    const char* text = ::strerrordesc_np(err != 0 ? err : lookupKey(code));
    return text ? cleanSystemText(text) : std::string();
}

[[noreturn]] void raise(int code, const std::string& message, bool fromCatalogue) {
    if (code <= -2 && code >= -162) {
        // The runtime's own I/O error carries the positive system number.
        if (code == -8)
            throw EOutOfMemory(-code, message);
        throw EInOutError(-code, message);
    }
    if (SystemErrnoOf(code) != 0)
        throw EInOutError(code, message);
    switch (code) {
    case -1005: throw EPortNotAssigned(code, message);
    case -1006:
    case -7003:
    case -7006:
    case -7012: throw EInternal(code, message);
    case -2001: throw EBadId(code, message);
    case -2002: throw EBaudRate(code, message);
    case -2003: throw EByteSize(code, message);
    case -2004: throw EDefault(code, message);
    case -2005: throw EHardware(code, message);
    case -2006: throw EMemory(code, message);
    case -2007: throw ECommNotOpen(code, message);
    case -2008: throw EAlreadyOpen(code, message);
    case -2009: throw ENoHandles(code, message);
    case -2010: throw ENoTimers(code, message);
    case -2011: throw ENoPortSelected(code, message);
    case -2012: throw ENotOpenedByTapi(code, message);
    case -3004: throw EPutBlockFail(code, message);
    case -3006: throw EOutputBufferTooSmall(code, message);
    case -5001: throw ENoMoreTriggers(code, message);
    case -5002: throw ETriggerTooLong(code, message);
    case -5003: throw EBadTriggerHandle(code, message);
    default: break;
    }
    // The rest of a group this layer knows gets the group's class.
    if (code <= -1001 && code >= -1009)
        throw EGeneral(code, message);
    if (code <= -3001 && code >= -3010)
        throw ESerialIO(code, message);
    if (code <= -5001 && code >= -5003)
        throw ETrigger(code, message);
    if (code <= -6001 && code >= -6016)
        throw EProtocol(code, message);
    if (fromCatalogue)
        throw ECommException(0, "Communications exception");
    // A caller with its own message keeps its code, whatever the class.
    throw ECommException(code, message);
}

} // namespace

std::string MessageNumberToString(int code) {
    const int key = lookupKey(code);
    int low = 0;
    int high = static_cast<int>(std::size(ScMessageNumberLookup)) - 1;
    while (low <= high) {
        const int middle = middleOf(low, high);
        const ScMessageNumberLookupRecord& record = ScMessageNumberLookup[middle];
        const int number = absValue(record.Number);
        if (key == number)
            return std::string(record.Text).substr(0, MaxText);
        if (key < number)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return {};
}

std::string CommLoadStr(int code) {
    std::string text = MessageNumberToString(code);
    if (text.empty())
        text = systemText(code);
    return text;
}

void CommLoadZ(char* buffer, std::size_t size, int code) {
    if (!buffer || size == 0)
        return;
    const std::string text = CommLoadStr(code);
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

std::string ErrorMsg(int code) { return CommLoadStr(code); }

std::string StatusMsg(int status) {
    if ((status >= 4700 && status <= 4723) || status == 4730)
        return CommLoadStr(status);
    return {};
}

int SystemErrorCode(int err) {
    switch (err) {
    case ENOENT: return -2;
    case ENOTDIR: return -3;
    case EMFILE: return -4;
    case EACCES:
    case EPERM: return -5;
    default: break;
    }
    return err > 0 && err <= MaxSystemErrno ? -(SystemErrorBase + err) : -(SystemErrorBase + EIO);
}

int SystemErrnoOf(int code) {
    const int key = lookupKey(code);
    return key > SystemErrorBase && key <= SystemErrorBase + MaxSystemErrno ? key - SystemErrorBase : 0;
}

int CheckException(int code) {
    if (code >= 0)
        return code;
    raise(code, CommLoadStr(code), true);
}

void ThrowCommException(int code, const std::string& message) { raise(code, message, false); }
