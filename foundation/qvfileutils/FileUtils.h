#pragma once

// Whole-file reads and writes of data files, and record-lock queries.
//
// Every read has a bound: a file is read only when it is a regular file no
// larger than its reader's bound, without waiting for a writer (a FIFO),
// and never past the bound when it grows while it is read. So a sparse file
// of a terabyte, /dev/zero or a FIFO where a data file belongs costs
// neither memory nor a hang.
//
// Thread safety: stateless; may be called from any thread.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <string>

namespace qvfileutils
{

// Opens a file to read it whole: a regular file only, never through a link
// unless `followLinks`, and no larger than `maxBytes`; a FIFO is refused, not
// waited on. The descriptor (close-on-exec), or -1 with errno set: ENOENT
// when there is no file, ELOOP for a link, EINVAL for anything but a
// regular file, EFBIG for a file larger than `maxBytes`.
int OpenBoundedFile(const std::string& path, std::size_t maxBytes, bool followLinks = false);

// Reads `fd` from its start to its end into `content` (which it replaces),
// never holding more than `maxBytes`. False with errno set on a read error,
// or EFBIG when the file holds more than `maxBytes` (one that grew after it
// was opened).
bool ReadBounded(int fd, std::size_t maxBytes, std::string& content);

// The whole file into `out`, through links; true only when every byte of it
// was read. A missing, empty or unreadable file, one that is not a regular
// file or is larger than `maxBytes`, or a short read, logs a line and gives
// false with `out` unchanged; `errorNumber`, when given, says why (EINVAL
// for what is no regular file, EFBIG, EIO for a short read, ENODATA for an
// empty file, else the error of open or read) and is 0 on success.
bool ReadFileToString(const boost::filesystem::path& path, std::string& out, std::size_t maxBytes,
                      int* errorNumber = nullptr);

// The id of another process holding a lock that would conflict with a write
// lock on the whole file; 0 when none does. On failure 0, and the errno in
// `errorNumber` when given (0 on success).
pid_t GetLockingProcessId(int fd, int* errorNumber = nullptr);

class FileUtils
{
public:
    // Replaces the file's content with `data` through AtomicFileWriter, so a
    // crash or a full disk never leaves a truncated file. On failure logs
    // "FileUtils::TruncateWriteToFile(): Error writing file %1%, size is
    // %2%." and returns false; the old file stays.
    static bool TruncateWriteToFile(const boost::filesystem::path& path, const std::string& data);
};

}  // namespace qvfileutils

using qvfileutils::FileUtils;
