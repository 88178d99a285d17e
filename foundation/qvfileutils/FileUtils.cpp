#include "foundation/qvfileutils/FileUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvfileutils/AtomicFileWriter.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvfileutils
{
namespace
{

std::wstring Wide(const boost::filesystem::path& path)
{
    return qvstd::Utf8ToWide(path.string());
}

}  // namespace

bool ReadFileToString(const boost::filesystem::path& path, std::string& out)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"qvfileutils::ReadFileToString(): File %1% does not exist.", Wide(path));
        return false;
    }
    const boost::uintmax_t size = boost::filesystem::file_size(path, error);
    if (error || size == 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvfileutils::ReadFileToString(): Could not read size of file %1%",
               Wide(path));
        return false;
    }
    std::string content(static_cast<std::size_t>(size), '\0');
    std::ifstream stream(path.string(), std::ios::in | std::ios::binary);
    if (stream.is_open())
    {
        stream.read(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // A file that shrank since its size was read is not read whole.
    if (!stream.is_open() || static_cast<std::size_t>(stream.gcount()) != content.size())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvfileutils::ReadFileToString(): Error reading file %1%, size is %2%.",
               Wide(path), size);
        return false;
    }
    out = std::move(content);
    return true;
}

pid_t GetLockingProcessId(int fd, int* errorNumber)
{
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_GETLK, &lock) != 0)
    {
        if (errorNumber != nullptr)
        {
            *errorNumber = errno;
        }
        return 0;
    }
    if (errorNumber != nullptr)
    {
        *errorNumber = 0;
    }
    return lock.l_type == F_UNLCK ? 0 : lock.l_pid;
}

bool FileUtils::TruncateWriteToFile(const boost::filesystem::path& path, const std::string& data)
{
    int error = 0;
    if (AtomicFileWriter::Write(path, data, &error))
    {
        return true;
    }
    errno = error;
    QV_LOG_FN(qvapplog::LogLevel::Error, L"Error writing file %1%, size is %2%.", Wide(path), data.size());
    return false;
}

}  // namespace qvfileutils
