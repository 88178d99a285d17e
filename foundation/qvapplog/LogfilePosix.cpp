#include "foundation/qvapplog/LogfilePosix.h"

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <cstdio>
#include <string>

#include "foundation/qvstd/StringConversion.h"

namespace qvapplog
{
namespace
{

bool IsInFolderOthersCanWrite(const std::string& path)
{
    const std::string parent = boost::filesystem::path(path).parent_path().string();
    const std::string folder = parent.empty() ? std::string(".") : parent;
    struct stat info
    {
    };
    return ::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0;
}

}  // namespace

LogfilePosix::~LogfilePosix()
{
    std::lock_guard<std::mutex> lock(mutex_);
    file_.Close();
}

bool LogfilePosix::Open(const std::wstring& path, bool /*flag*/)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.IsOpen())
    {
        return true;
    }
    const std::string narrowPath = qvstd::WideToUtf8(path);
    const int flags =
        IsInFolderOthersCanWrite(narrowPath) ? qvsystem::File::FlagOwnedRegularFile : qvsystem::File::FlagNone;
    return file_.Open(narrowPath, qvsystem::File::ModeAppend, flags);
}

void LogfilePosix::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    file_.Close();
}

bool LogfilePosix::WriteLine(const std::wstring& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_.IsOpen())
    {
        return false;
    }
    // The stream is in append mode: every write lands at the end, also when
    // another process appends to the same file, without a seek per line.
    const std::string bytes = qvstd::WideToUtf8(text);
    const bool written = file_.WriteString(bytes);
    return file_.Flush() && written;
}

std::int64_t LogfilePosix::GetSize()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_.IsOpen())
    {
        return 0;
    }
    const std::int64_t position = file_.Tell();
    return position < 0 ? -1 : position;
}

std::wstring LogfilePosix::GetPath()
{
    return {};
}

void LogfilePosix::OnOpened() {}

}  // namespace qvapplog
