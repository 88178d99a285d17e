#pragma once

// Whole-file reads and writes of data files, and record-lock queries.
//
// Thread safety: stateless; may be called from any thread.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <string>

namespace qvfileutils
{

// The whole file into `out`; true only when every byte of it was read. A
// missing, empty or unreadable file, or a short read, logs a line and gives
// false with `out` unchanged.
bool ReadFileToString(const boost::filesystem::path& path, std::string& out);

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
