#pragma once
// The transmit file source: finds the file named by FileMask, opens it, hands it out one
// block at a time through an 8192-byte read window (the part of the last block past the
// end of the file filled with 0x1A) and closes it.
//
// Masks use '/' as the only separator; '*' and '?' are the only wildcards, every other
// character ('[' included) matches itself. Only regular files match.
//
// These run under the record's Lock (reading) or on the user-interface thread (the mask
// lookup answers pnNextFile); errors are reported through apProtocolError.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "transfer/protocoldata.h"

inline constexpr std::uint8_t BlockFillChar = 0x1A;
inline constexpr std::int32_t FileBufferSize = 8192;
// The engine counts file offsets and byte totals in signed 32 bits, and the read window
// and the block padding reach up to 8192 bytes past the end of the file: anything larger
// is refused at open instead of wrapping those figures.
inline constexpr std::int64_t MaxTransferFileLength = 0x7FFFFFFF - FileBufferSize;

// The next file matching FileMask, as the mask's directory part plus the name found.
// False with an empty `name` when there is none (reported, except at the end of a
// continued search).
bool apNextFileMask(TProtocolData& data, std::string& name);

// Opens FileName; with ExpectedSize set, a file of another size fails (ecFileNotAsChecked).
void aapPrepareReading(TProtocolData& data);
// Only the bytes the file had at open are handed out, and hashed as they are. A file that
// ends earlier or goes on beyond them fails with ecFileChanged, and with ExpectedSha256 set
// one whose bytes hash otherwise fails with ecFileNotAsChecked; both are found when the
// last data is read, before it goes out. A failure answers the end of data with size 0.
bool aapReadProtocolBlock(TProtocolData& data, std::uint8_t* block, std::uint32_t& size);
void aapFinishReading(TProtocolData& data);

// Pure pieces of the lookup.
// Whether `name` matches `pattern` ('*' any run of characters, '?' any one character).
bool MaskMatches(std::string_view pattern, std::string_view name);
// The directory part of a mask ("" when it has no '/', "/" for a mask in the root).
std::string MaskDirectory(std::string_view mask);
// The name part of a mask (after its last '/').
std::string MaskPattern(std::string_view mask);
// The path the lookup hands out: the mask's directory part, a '/' when needed, the name.
std::string JoinMaskPath(std::string_view mask, std::string_view name);
// A time as packed date-time (bits 25-31 year - 1980, 21-24 month, 16-20 day, 11-15 hour,
// 5-10 minute, 0-4 seconds / 2), local time; times before 1980 give 1980-01-01 00:00:00.
std::int32_t PackDateTime(std::time_t time);
