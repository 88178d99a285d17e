#pragma once

#include <cstdint>
#include <string>

namespace qvapplog
{

// The file the logger writes. Implementations serialise their own
// operations.
class ILogfile
{
public:
    // Closes the file.
    virtual ~ILogfile() = default;

    // Opens `path` for appending when no file is open; whether a file is
    // open afterwards.
    virtual bool Open(const std::wstring& path, bool flag) = 0;
    virtual void Close() = 0;
    // Appends one block (UTF-8) and flushes; whether it was written.
    virtual bool WriteLine(const std::wstring& text) = 0;
    // The size after the last write; 0 when closed, -1 when unknown.
    virtual std::int64_t GetSize() = 0;
    virtual std::wstring GetPath() = 0;
    // Called after every successful open.
    virtual void OnOpened() = 0;
    // The open file's descriptor; -1 while closed or for a file without one.
    virtual int GetDescriptor() { return -1; }
};

}  // namespace qvapplog
