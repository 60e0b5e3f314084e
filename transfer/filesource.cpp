/*
 * Finds the files of a transfer and reads the chosen one as protocol blocks. apNextFileMask runs
 * one search per mask, by stat for an exact name or by listing the directory for a wildcard, and
 * keeps the names in SearchRec for later calls. aapPrepareReading opens FileName and resets the
 * hash and window state. aapReadProtocolBlock then serves blocks at ReadOffset from a buffer
 * window and hashes each file byte once. At the last block it checks that the file is unchanged.
 * aapFinishReading closes the file. Every step shares its state through TProtocolData.
 */
#include "transfer/filesource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors/commerrors.h"
#include "transfer/frame.h"

// Setting the descriptor to -1 makes a second Close do nothing.
void TWorkFile::Close() {
    if (m_fd >= 0) {
        ::close(m_fd); // a close error changes nothing for a file we only read
        m_fd = -1;
    }
}

namespace {

// How a directory search ended, in the terms the lookup's rule speaks of.
enum class SearchOutcome {
    Found,
    FileNotFound, // nothing matches
    PathNotFound, // the directory is missing
    NoMoreFiles,  // entries match, but none is a regular file
    SystemError,  // errno in `err`
};

// The defaults are Found and no error, so a bare {} return means success.
struct SearchResult {
    SearchOutcome outcome = SearchOutcome::Found;
    int err = 0;
};

bool HasWildcard(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A mask without wildcards names one entry: look at it directly, which also works in a
// directory we may enter but not list.
SearchResult SearchExact(const std::string& mask, TSearchRec& rec) {
    const std::string directory = MaskDirectory(mask);
    const std::string pattern = MaskPattern(mask);
    struct stat st {};
    if (!pattern.empty() && ::stat(mask.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return {SearchOutcome::NoMoreFiles, 0};
        rec.Names.push_back(pattern);
        return {};
    }
    // An empty pattern, from a mask ending in '/', is never stat'ed and counts as a missing entry.
    // ENOTDIR means some part of the path is not a directory.
    const int err = pattern.empty() ? ENOENT : errno;
    if (err == ENOTDIR)
        return {SearchOutcome::PathNotFound, 0};
    if (err != ENOENT)
        return {SearchOutcome::SystemError, err};
    // A missing entry is told apart from a missing directory. For example, "fw/x.dwl" with no fw
    // folder gives PathNotFound, and a mask with no slash searches ".".
    struct stat dirStat {};
    const std::string searched = directory.empty() ? "." : directory;
    if (::stat(searched.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode))
        return {SearchOutcome::PathNotFound, 0};
    return {SearchOutcome::FileNotFound, 0};
}

// Collects every regular file whose name matches, in readdir order, with no sorting. The entries
// "." and ".." match "*" but are not regular files, so a folder holding only subfolders gives
// NoMoreFiles rather than FileNotFound.
SearchResult SearchDirectory(const std::string& mask, TSearchRec& rec) {
    const std::string directory = MaskDirectory(mask);
    const std::string pattern = MaskPattern(mask);
    const std::string searched = directory.empty() ? "." : directory;
    DIR* dir = ::opendir(searched.c_str());
    if (!dir) {
        const int err = errno;
        // Other opendir failures, such as a denied listing, are reported with their errno.
        if (err == ENOENT || err == ENOTDIR)
            return {SearchOutcome::PathNotFound, 0};
        return {SearchOutcome::SystemError, err};
    }
    bool matchedAny = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName = entry->d_name;
        if (!MaskMatches(pattern, entryName))
            continue;
        matchedAny = true;
        if (IsRegularFile(JoinMaskPath(mask, entryName)))
            rec.Names.emplace_back(entryName);
    }
    ::closedir(dir);
    if (!rec.Names.empty())
        return {};
    return {matchedAny ? SearchOutcome::NoMoreFiles : SearchOutcome::FileNotFound, 0};
}

// Clearing the names also resets the next-name index, so a later search starts fresh.
void CloseSearch(TProtocolData& data) {
    data.SearchRec = TSearchRec{};
    data.SearchOpen = false;
}

// Reads up to `count` bytes at `offset`; the count read (short only at the end of the
// file), or -1 with errno set.
long ReadAt(int fd, std::uint8_t* buffer, std::size_t count, std::int64_t offset) {
    // pread may return fewer bytes than asked, so the loop continues until count, end of file (0)
    // or an error. An interrupted call is retried.
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, buffer + done, count - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

// Adds the file bytes of a block that were not hashed yet: a block handed out again (the
// fall-back to short blocks takes the block in hand apart) adds nothing twice.
void HashHandedOut(TProtocolData& data, std::int64_t offset, std::int64_t count) {
    // HashedBytes is the file offset the hash has reached. A block starting beyond it leaves bytes
    // unhashed, so HashGap marks the hash as not covering the whole file. For example, after a
    // 128-byte block at 0, re-reading 0..32 adds nothing, and a piece at 128 adds from 128 on.
    if (offset > data.HashedBytes) {
        data.HashGap = true;
        return;
    }
    const std::int64_t from = data.HashedBytes;
    const std::int64_t to = offset + count;
    if (to <= from)
        return;
    // from lies between the block's start and its end, and the block was just served from the
    // window. So from - BufferStart indexes bytes that are in the buffer.
    data.ReadHash.Add(data.FileBuffer.data() + (from - data.BufferStart), static_cast<std::size_t>(to - from));
    data.HashedBytes = to;
}

// Once the last data has been read, before it and the EOT go out: the file must still end
// where it ended at open, and its bytes must be those that were checked. Reports and
// answers false when not.
bool CheckEnd(TProtocolData& data) {
    // The check runs once. Later calls repeat its verdict through ProtocolError.
    if (data.EndChecked)
        return data.ProtocolError == 0;
    data.EndChecked = true;
    const int fd = data.WorkFile.Fd();
    struct stat st {};
    std::uint8_t beyond = 0;
    // Both the size and a one-byte read at the old end must show that nothing was added or removed
    // since open.
    const bool sameEnd = ::fstat(fd, &st) == 0 && st.st_size == data.FileLength &&
                         ReadAt(fd, &beyond, 1, data.FileLength) == 0;
    if (!sameEnd) {
        apProtocolError(data, ecFileChanged);
        return false;
    }
    // A caller that moved ReadOffset past bytes it never took leaves no hash of the file,
    // and so nothing that could confirm an expected one.
    const bool wholeFile = !data.HashGap && data.HashedBytes == data.FileLength;
    // A hash that does not cover every byte yields no hex, so it can never equal a set
    // ExpectedSha256.
    std::string hex = wholeFile ? Sha256::Hex(data.ReadHash.Finish()) : std::string();
    if (!data.ExpectedSha256.empty() && hex != data.ExpectedSha256) {
        apProtocolError(data, ecFileNotAsChecked);
        return false;
    }
    data.SentSha256 = std::move(hex);
    return true;
}

} // namespace

// '?' matches one character, and '*' matches any run, including an empty one. The comparison is
// case-sensitive. Example "*.dwl" against "a.dwl": '.' fails against 'a', so the star takes 'a'
// and the rest matches.
bool MaskMatches(std::string_view pattern, std::string_view name) {
    // Iterative matching with one back-track point: the last '*' seen.
    std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest of the name.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string MaskDirectory(std::string_view mask) {
    const std::size_t slash = mask.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    if (slash == 0)
        return "/";
    return std::string(mask.substr(0, slash));
}

std::string MaskPattern(std::string_view mask) {
    const std::size_t slash = mask.rfind('/');
    return std::string(slash == std::string_view::npos ? mask : mask.substr(slash + 1));
}

std::string JoinMaskPath(std::string_view mask, std::string_view name) {
    std::string path = MaskDirectory(mask);
    // The root "/" already ends in a slash, so "/x" joins to "/x" and not "//x".
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// Packs the local time as: years since 1980 from bit 25, month from bit 21, day from 16, hour from
// 11, minute from 5, and seconds halved. For example, 2000-03-15 10:20:30 packs 20, 3, 15, 10, 20
// and 15. Times before 1980, or a failed conversion, give 1980-01-01.
std::int32_t PackDateTime(std::time_t time) {
    std::tm local{};
    if (!::localtime_r(&time, &local) || local.tm_year < 80)
        return (1 << 21) | (1 << 16); // 1980-01-01 00:00:00
    // The year is capped at 127, which is all seven bits hold. The seconds are capped at 59 so a
    // leap second still halves to 29.
    const int year = std::min(local.tm_year - 80, 127);
    const auto packed = static_cast<std::uint32_t>(year) << 25 |
                        static_cast<std::uint32_t>(local.tm_mon + 1) << 21 |
                        static_cast<std::uint32_t>(local.tm_mday) << 16 |
                        static_cast<std::uint32_t>(local.tm_hour) << 11 |
                        static_cast<std::uint32_t>(local.tm_min) << 5 |
                        static_cast<std::uint32_t>(std::min(local.tm_sec, 59) / 2);
    return static_cast<std::int32_t>(packed);
}

// The first call, with FirstFile set, runs the search and stores all names. Each call then hands
// out the next name joined to the mask's directory. When the names run out, it returns false with
// no error.
bool apNextFileMask(TProtocolData& data, std::string& name) {
    name.clear();
    if (data.FileMask.empty()) {
        apProtocolError(data, ecNoSearchMask);
        return false;
    }
    SearchResult result;
    const bool firstSearch = data.FirstFile;
    if (firstSearch) {
        CloseSearch(data);
        data.SearchOpen = true;
        result = HasWildcard(MaskPattern(data.FileMask)) ? SearchDirectory(data.FileMask, data.SearchRec)
                                                          : SearchExact(data.FileMask, data.SearchRec);
        // A first search that matched only non-files is an error of its own, unlike the quiet end
        // of a continued search.
        if (result.outcome == SearchOutcome::NoMoreFiles) {
            apProtocolError(data, ecNoMatchingFiles);
            CloseSearch(data);
            return false;
        }
        data.FirstFile = false;
    } else if (!data.SearchOpen || data.SearchRec.Next >= data.SearchRec.Names.size()) {
        result = {SearchOutcome::NoMoreFiles, 0};
    }

    switch (result.outcome) {
    case SearchOutcome::Found:
        name = JoinMaskPath(data.FileMask, data.SearchRec.Names[data.SearchRec.Next++]);
        return true;
    case SearchOutcome::PathNotFound:
        apProtocolError(data, ecDirNotFound);
        break;
    case SearchOutcome::NoMoreFiles:
        break; // the end of a continued search is not an error
    case SearchOutcome::FileNotFound:
        apProtocolError(data, ecFileNotFound);
        break;
    case SearchOutcome::SystemError:
        apProtocolError(data, SystemErrorCode(result.err));
        break;
    }
    // Every failure closes the search. A later call, with FirstFile now clear, then reports a
    // quiet end.
    CloseSearch(data);
    return false;
}

// Calling this while the file is open only clears ProtocolError, so the hash and window of the
// current file survive.
void aapPrepareReading(TProtocolData& data) {
    data.ProtocolError = 0;
    if (data.FileOpen)
        return;
    if (data.FileName.empty()) {
        apProtocolError(data, ecFileNotFound);
        return;
    }
    data.ReadHash = Sha256();
    data.HashedBytes = 0;
    data.HashGap = false;
    data.EndChecked = false;
    data.SentSha256.clear();
    // The buffer is allocated before the open and dropped again on every failure below.
    data.FileBuffer.assign(FileBufferSize, 0);
    // Non-blocking, so a name that turns out to be a FIFO cannot hang the open.
    const int fd = ::open(data.FileName.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        data.FileBuffer = {};
        apProtocolError(data, SystemErrorCode(err));
        return;
    }
    data.WorkFile.Reset(fd);
    struct stat st {};
    // If fstat fails, the size is treated as 0 and the date as 0.
    const bool haveStat = ::fstat(fd, &st) == 0;
    const std::int64_t size = haveStat ? static_cast<std::int64_t>(st.st_size) : 0;
    // This limit is checked before the size is narrowed to the 32-bit FileLength.
    if (size > MaxTransferFileLength) {
        data.WorkFile.Close();
        data.FileBuffer = {};
        apProtocolError(data, SystemErrorCode(EFBIG));
        return;
    }
    // A negative ExpectedSize means no size is expected.
    if (data.ExpectedSize >= 0 && size != data.ExpectedSize) {
        data.WorkFile.Close();
        data.FileBuffer = {};
        apProtocolError(data, ecFileNotAsChecked);
        return;
    }
    data.FileLength = static_cast<std::int32_t>(size);
    data.BytesLeft = data.FileLength;
    data.StatusHook(data, 0);
    data.FileDate = haveStat ? PackDateTime(st.st_mtime) : 0;
    data.ReadOffset = 0;
    data.BufferStart = 0;
    data.BufferEnd = 0;
    data.LastReadOffset = 0;
    data.EofInBuffer = false;
    data.FileOpen = true;
}

// Returns false for a full block of the requested size when more data follows. Returns true for
// the last block, with size set to its count of real file bytes. Also returns true, with size 0,
// when nothing is open, on an error, or when the end check fails. Requests are capped at
// FileBufferSize bytes.
bool aapReadProtocolBlock(TProtocolData& data, std::uint8_t* block, std::uint32_t& size) {
    if (!data.FileOpen) {
        size = 0;
        return true;
    }
    if (data.ReadOffset >= data.FileLength) {
        size = 0;
        CheckEnd(data);
        return true;
    }
    const std::int32_t wanted = static_cast<std::int32_t>(std::min<std::uint32_t>(size, FileBufferSize));
    // If the caller jumps past the buffered data, or goes back before the last block served,
    // BufferEnd is set to ReadOffset. That forces a refill from disk that keeps nothing. A resend
    // of the last block reuses the window.
    if (data.ReadOffset > data.BufferEnd || data.ReadOffset < data.LastReadOffset)
        data.BufferEnd = data.ReadOffset;
    if (static_cast<std::int64_t>(data.ReadOffset) + wanted > data.BufferEnd) {
        // The bytes already buffered from ReadOffset on are moved to the window start so the block
        // stays in one piece. For example, with a 1024-byte buffer, ReadOffset 1000 and BufferEnd
        // 1024, 24 bytes are kept and the rest is read from offset 1024.
        const std::int32_t keep = data.BufferEnd - data.ReadOffset;
        std::uint8_t* window = data.FileBuffer.data();
        if (keep > 0)
            std::memmove(window, window + (data.ReadOffset - data.BufferStart), static_cast<std::size_t>(keep));
        const std::size_t asked = static_cast<std::size_t>(FileBufferSize - keep);
        const long got = ReadAt(data.WorkFile.Fd(), window + keep, asked, data.BufferEnd);
        if (got < 0) {
            apProtocolError(data, SystemErrorCode(errno));
            size = 0;
            return true;
        }
        // Only the bytes the file had at open are sent; that it now ends elsewhere means
        // someone is writing it.
        const std::int64_t end = static_cast<std::int64_t>(data.BufferEnd) + got;
        // A read past the old length means the file grew. A short read before the old length means
        // it shrank.
        if (end > data.FileLength || (static_cast<std::size_t>(got) < asked && end < data.FileLength)) {
            apProtocolError(data, ecFileChanged);
            size = 0;
            return true;
        }
        data.BufferStart = data.ReadOffset;
        // BufferEnd always counts a full window, padding included. EofOffset marks where the real
        // data stops.
        data.BufferEnd = data.ReadOffset + FileBufferSize;
        if (static_cast<std::size_t>(got) < asked) {
            data.EofOffset = data.BufferStart + keep + static_cast<std::int32_t>(got);
            // The padding lets the last partial block be copied out at full length.
            std::fill(window + keep + got, window + FileBufferSize, BlockFillChar);
            data.EofInBuffer = true;
        } else {
            data.EofInBuffer = false;
        }
    }
    std::memcpy(block, data.FileBuffer.data() + (data.ReadOffset - data.BufferStart),
                static_cast<std::size_t>(wanted));
    // Remembering this block's start lets a resend of it be served from the buffer.
    data.LastReadOffset = data.ReadOffset;
    // This block reaches the end of the data. For example, with EofOffset 1000, a 128-byte block
    // at 896 holds 104 file bytes. It is the last one, and its size becomes 0 if the end check
    // fails.
    if (data.EofInBuffer && static_cast<std::int64_t>(data.ReadOffset) + wanted >= data.EofOffset) {
        const std::int32_t fileBytes = std::max(0, data.EofOffset - data.ReadOffset);
        HashHandedOut(data, data.ReadOffset, fileBytes);
        size = CheckEnd(data) ? static_cast<std::uint32_t>(fileBytes) : 0;
        return true;
    }
    HashHandedOut(data, data.ReadOffset, wanted);
    return false;
}

// Closes the file and frees the buffer. SentSha256 and the search state stay as they are.
void aapFinishReading(TProtocolData& data) {
    if (!data.FileOpen)
        return;
    data.WorkFile.Close();
    data.FileBuffer = {};
    data.FileOpen = false;
}
