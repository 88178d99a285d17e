#include "monitoring/qvpelmoramonitoring/ProcessDataProviderLin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

namespace fs = std::filesystem;

ProcessDataProviderLin::ProcessDataProviderLin(fs::path procRoot) : m_procRoot(std::move(procRoot)) {}

bool ProcessDataProviderLin::IsProcessFolderName(std::string_view name)
{
    if (name.empty())
    {
        return false;
    }
    for (const char c : name)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
    }
    return true;
}

bool ProcessDataProviderLin::NameMatches(std::string_view path, std::string_view name)
{
    if (name.empty())
    {
        return false;
    }
    if (name.front() == '/')
    {
        return path == name;
    }
    const auto slash = path.rfind('/');
    const std::string_view fileName = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return fileName == name;
}

std::optional<std::string> ProcessDataProviderLin::GetExecutableFromProcPath(const fs::path& processDir)
{
    const fs::path exe = processDir / "exe";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(exe, ec);
    if (!ec && status.type() == fs::file_type::not_found)
    {
        // The process ended meanwhile.
        return std::nullopt;
    }
    if (!ec && fs::is_symlink(status))
    {
        fs::path target = fs::read_symlink(exe, ec);
        if (!ec)
        {
            return target.string();
        }
    }
    else if (!ec)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"ProcessDataProviderLin::GetExecutableFromProcPath(): '%1%' is not a symlink!",
               qvstd::Utf8ToWide(exe.string()));
        return std::nullopt;
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"ProcessDataProviderLin::GetExecutableFromProcPath(): Failed to get executable from PID dir '%1%': %2%",
               qvstd::Utf8ToWide(processDir.string()), qvstd::Utf8ToWide(ec.message()));
    }
    return std::nullopt;
}

std::optional<std::string> ProcessDataProviderLin::ReadCmdlineFile(const fs::path& cmdlinePath)
{
    const int fd = ::open(cmdlinePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT)
        {
            QV_LOG(qvapplog::LogLevel::Info, L"ProcessDataProviderLin::ReadCmdlineFile(): File %1% does not exist.",
                   qvstd::Utf8ToWide(cmdlinePath.string()));
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"ProcessDataProviderLin::ReadCmdlineFile(): Failed to open input stream for %1%",
                   qvstd::Utf8ToWide(cmdlinePath.string()));
        }
        return std::nullopt;
    }
    // Only the first argument is needed: stop at its NUL instead of reading
    // what may be a very long command line.
    std::string first;
    char chunk[128];
    bool complete = false;
    while (!complete)
    {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            break;
        }
        const auto* nul = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(got)));
        if (nul)
        {
            first.append(chunk, static_cast<std::size_t>(nul - chunk));
            complete = true;
        }
        else
        {
            first.append(chunk, static_cast<std::size_t>(got));
            if (first.size() > kMaxFirstArgument)
            {
                ::close(fd);
                return std::nullopt;
            }
        }
    }
    ::close(fd);
    if (first.empty())
    {
        return std::nullopt;
    }
    return first;
}

std::optional<bool> ProcessDataProviderLin::IsProcessRunning(const std::string& name)
{
    if (name.empty())
    {
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_directory(m_procRoot, ec))
    {
        QV_LOG(qvapplog::LogLevel::Error, L"ProcessDataProviderLin::IsProcessRunning(): '%1%' is not a directory!",
               qvstd::Utf8ToWide(m_procRoot.string()));
        return std::nullopt;
    }
    fs::directory_iterator it(m_procRoot, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        const fs::directory_entry& entry = *it;
        if (!IsProcessFolderName(entry.path().filename().native()))
        {
            continue;
        }
        std::error_code typeError;
        if (!entry.is_directory(typeError))
        {
            continue;
        }
        if (const auto exe = GetExecutableFromProcPath(entry.path()); exe && NameMatches(*exe, name))
        {
            return true;
        }
        if (const auto first = ReadCmdlineFile(entry.path() / "cmdline"); first && NameMatches(*first, name))
        {
            return true;
        }
    }
    if (ec)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"ProcessDataProviderLin::IsProcessRunning(): Failed to enumerate processes: %1%",
               qvstd::Utf8ToWide(ec.message()));
        return std::nullopt;
    }
    return false;
}

}  // namespace qvpelmoramonitoring
