/*
 * Answers questions about the running process through direct system calls, and derives its
 * installation directory by following a symbolic link to the executable. The path functions build
 * on one another: the link's target goes through the directory rule and is widened last.
 */
#include "foundation/qvsystem/CurrentProcess.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvsystem
{

bool IsRootUser()
{
    return ::getuid() == 0;
}

pid_t GetCurrentProcessId()
{
    return ::getpid();
}

std::int64_t GetCurrentThreadId()
{
    return static_cast<std::int64_t>(::syscall(SYS_gettid));
}

std::string GetExecutablePath(const std::string& selfExeLink)
{
    char buffer[4096] = {};
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t length = ::readlink(selfExeLink.c_str(), buffer, sizeof(buffer) - 1);
    if (length <= 0)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"cannot get app dir");
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::wstring GetExecutablePathW(const std::string& selfExeLink)
{
    return qvstd::Utf8ToWide(GetExecutablePath(selfExeLink));
}

std::wstring ExecutableDirectoryOf(std::string_view executablePath)
{
    if (executablePath.empty())
    {
        return {};
    }
    // For example, "/opt/app/qv_bin/tool" gives "/opt/app/qv_bin", then "/opt/app", and finally
    // "/opt/app/".
    boost::filesystem::path directory = boost::filesystem::path(std::string(executablePath)).parent_path();
    if (directory.filename() == "qv_bin")
    {
        directory = directory.parent_path();
    }
    std::string text = directory.string();
    // The root directory already ends in a slash and must not get a second one.
    if (text.empty() || text.back() != '/')
    {
        text += '/';
    }
    return qvstd::Utf8ToWide(text);
}

std::wstring GetExecutableDirectory(const std::string& selfExeLink)
{
    return ExecutableDirectoryOf(GetExecutablePath(selfExeLink));
}

}  // namespace qvsystem
