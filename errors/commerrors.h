#pragma once
// Message catalogue and exception classes of the communications layer and the transfer
// engine. Every code the port or the engine produces becomes a text here and nowhere else.
//
// Codes: 0 success, negative errors, 4700 and up protocol statuses. Lookups take the code
// as a 16-bit signed value and search by its absolute value, so -6005 and 6005 give the
// same text. Pure functions; safe from any thread.

#include <cstddef>
#include <stdexcept>
#include <string>

// Catalogue text of the code, or "" when the catalogue has none (binary search over the
// sorted table).
std::string MessageNumberToString(int code);
// Catalogue text; for a code of the system range (SystemErrorCode) the system's text of its
// errno; else the system's text for |code|. Control characters of a system text become
// spaces and runs of spaces collapse; "" when there is no text. At most 255 characters.
std::string CommLoadStr(int code);
// Writes CommLoadStr(code) zero-terminated into buffer (cut to size - 1 characters).
void CommLoadZ(char* buffer, std::size_t size, int code);
// What the session window shows for a failed transfer; same as CommLoadStr.
std::string ErrorMsg(int code);
// Text of a protocol status: 4700..4723 and 4730 (fallback applies), "" otherwise.
std::string StatusMsg(int status);

// Operating-system errors. Four meanings have a catalogue row of the file-system group:
// ENOENT -2, ENOTDIR -3, EMFILE -4, EACCES/EPERM -5. Any other errno e becomes
// -(SystemErrorBase + e), a range no catalogue row uses (so EIO is never taken for "File
// access denied"), and its text is the system's own: CommLoadStr/ErrorMsg of such a code
// give strerror(e). Codes stay within 16 bits, as every lookup takes them.
constexpr int SystemErrorBase = 30000;
constexpr int MaxSystemErrno = 32767 - SystemErrorBase;
int SystemErrorCode(int err);
// The errno behind a code of the system range, 0 for any other code.
int SystemErrnoOf(int code);

// Base of every exception built from a code; what() is the catalogue text.
class ECommException : public std::runtime_error {
public:
    ECommException(int code, const std::string& message)
        : std::runtime_error(message), m_code(code) {}
    explicit ECommException(int code) : ECommException(code, CommLoadStr(code)) {}
    int ErrorCode() const { return m_code; }

private:
    int m_code;
};

#define NVX_COMM_EXCEPTION(Name, Base)                                                             \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        using Base::Base;                                                                          \
    };

// The runtime's input/output error (-2..-162) and out-of-memory error (-8).
NVX_COMM_EXCEPTION(EInOutError, ECommException)
NVX_COMM_EXCEPTION(EOutOfMemory, ECommException)
NVX_COMM_EXCEPTION(EGeneral, ECommException)
NVX_COMM_EXCEPTION(EPortNotAssigned, EGeneral)
NVX_COMM_EXCEPTION(EInternal, EGeneral)
NVX_COMM_EXCEPTION(ETrigger, ECommException)
NVX_COMM_EXCEPTION(ENoMoreTriggers, ETrigger)
NVX_COMM_EXCEPTION(ETriggerTooLong, ETrigger)
NVX_COMM_EXCEPTION(EBadTriggerHandle, ETrigger)
NVX_COMM_EXCEPTION(EOpenComm, ECommException)
NVX_COMM_EXCEPTION(EBadId, EOpenComm)
NVX_COMM_EXCEPTION(EBaudRate, EOpenComm)
NVX_COMM_EXCEPTION(EByteSize, EOpenComm)
NVX_COMM_EXCEPTION(EDefault, EOpenComm)
NVX_COMM_EXCEPTION(EHardware, EOpenComm)
NVX_COMM_EXCEPTION(EMemory, EOpenComm)
NVX_COMM_EXCEPTION(ECommNotOpen, EOpenComm)
NVX_COMM_EXCEPTION(EAlreadyOpen, EOpenComm)
NVX_COMM_EXCEPTION(ENoHandles, EOpenComm)
NVX_COMM_EXCEPTION(ENoTimers, EOpenComm)
NVX_COMM_EXCEPTION(ENoPortSelected, EOpenComm)
NVX_COMM_EXCEPTION(ENotOpenedByTapi, EOpenComm)
NVX_COMM_EXCEPTION(ESerialIO, ECommException)
NVX_COMM_EXCEPTION(EPutBlockFail, ESerialIO)
NVX_COMM_EXCEPTION(EOutputBufferTooSmall, ESerialIO)
NVX_COMM_EXCEPTION(EProtocol, ECommException)

#undef NVX_COMM_EXCEPTION

// Returns code when it is 0 or positive; otherwise throws the exception class of the code
// (table in commerrors.cpp), carrying the code and its catalogue text. A code without a
// class throws ECommException("Communications exception") with code 0.
int CheckException(int code);
// Throws the exception class of `code` with the given message instead of the catalogue's
// (the port uses it to say more than the catalogue can, e.g. which group may open a device).
[[noreturn]] void ThrowCommException(int code, const std::string& message);
