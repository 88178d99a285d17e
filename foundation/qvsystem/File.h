#pragma once

// An owning stdio stream with its path and the errno of the last failed open.
//
// Not thread-safe: one thread at a time uses an object.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qvsystem
{

class File
{
public:
    // Open modes: the stdio mode text each one stands for.
    enum Mode : int
    {
        ModeRead = 0,          // "r"
        ModeReadUpdate = 1,    // "r+"
        ModeWrite = 2,         // "w"
        ModeWriteUpdate = 3,   // "w+"
        ModeAppend = 4,        // "a"
        ModeAppendUpdate = 5,  // "a+"
    };

    // Open flags (bit set).
    enum Flags : int
    {
        FlagNone = 0,
        FlagBinary = 1,      // appends "b" to the mode text
        FlagKeepOnExec = 2,  // without it the descriptor is close-on-exec
        // For files in folders other users can write to (the "/tmp/" log
        // fallback): the last path element must not be a symbolic link, and
        // the file must be a regular file with one link owned by the
        // effective user; a file created here gets mode 0600. "w" modes
        // truncate only after these checks passed.
        FlagOwnedRegularFile = 4,
        // A file created gets mode 0600 rather than what the umask leaves
        // of 0666 (a log that names users).
        FlagPrivateMode = 8,
    };

    File() = default;
    File(const std::string& path, int mode, int flags = FlagNone);
    File(const std::wstring& path, int mode, int flags = FlagNone);
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // False when already open (the open stream stays) or when the open
    // fails; then GetLastError holds errno.
    bool Open(const std::string& path, int mode, int flags = FlagNone);
    bool Open(const std::wstring& path, int mode, int flags = FlagNone);
    // True when nothing is open; otherwise whether fclose succeeded.
    bool Close();

    bool IsOpen() const { return handle_ != nullptr; }
    std::FILE* GetHandle() const { return handle_; }
    int GetLastError() const { return lastError_; }
    // UTF-8; empty while closed.
    std::string GetPath() const;

    bool IsEof() const;
    bool IsError() const;
    bool SeekToEnd();
    // 0 when closed.
    std::int64_t Tell() const;
    bool Flush();

    // Count of elements written; 0 when closed.
    std::size_t Write(const void* data, std::size_t elementSize, std::size_t count);
    // True when the whole string was written.
    bool WriteString(const std::string& text);

    // The stdio mode text of a mode and flags; empty for an unknown mode.
    static std::string ModeText(int mode, int flags);

private:
    // Through open(2) and fdopen: FlagOwnedRegularFile and FlagPrivateMode.
    bool OpenDescriptor(const std::string& path, int mode, int flags);

    std::wstring path_;
    std::FILE* handle_ = nullptr;
    std::int32_t lastError_ = 0;
};

}  // namespace qvsystem
