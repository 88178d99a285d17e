#pragma once

// The log file: a buffered stdio stream opened for appending, close-on-exec.
// In a folder anyone but this user may write to (the "/tmp/" fallback, a
// group-writable or foreign folder) the file must be a regular file of this
// user with one link that is not a symbolic link. The log names users and
// sessions: a file created gets mode 0600 wherever it is, and one of this
// user's that others may read (as earlier versions left it) is made 0600.
//
// A line is written whole or not at all: one that does not fit (a full disk)
// is taken out again and the write fails.
//
// Thread safety: every operation holds the file's own mutex.

#include <mutex>

#include "foundation/qvapplog/ILogfile.h"
#include "foundation/qvsystem/File.h"

namespace qvapplog
{

class LogfilePosix : public ILogfile
{
public:
    LogfilePosix() = default;
    ~LogfilePosix() override;

    // `flag` is not used by this file type.
    bool Open(const std::wstring& path, bool flag) override;
    void Close() override;
    bool WriteLine(const std::wstring& text) override;
    std::int64_t GetSize() override;
    // Empty: the logger keeps the path of the file in use.
    std::wstring GetPath() override;
    void OnOpened() override;
    int GetDescriptor() override;

private:
    std::mutex mutex_;
    qvsystem::File file_;
};

}  // namespace qvapplog
