/*
 * Builds the product's names and locations as plain text. The daemon name comes from the
 * lower-cased product name, and the pid and ipc file names come from the daemon name. Path
 * functions without a directory argument fetch the running executable's directory and pass it to
 * their overload, which does the joining. Config files, and the pid and ipc files outside the run
 * directory, all go through GetConfigDirectory, so changing that folder moves them together.
 */
#include "foundation/qvpaths/RuntimePaths.h"

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CurrentProcess.h"

namespace qvpaths
{
namespace
{

constexpr std::string_view kProductShortName = "Quorvantis";
constexpr std::string_view kConfigFolder = "config/";
constexpr std::string_view kGlobalConfigFile = "global.conf";
constexpr std::string_view kClientConfigFile = "client.conf";
constexpr std::string_view kLogFolder = "logfiles/";
constexpr std::string_view kPidSuffix = ".pid";
constexpr std::string_view kIpcSuffix = ".ipc";
constexpr std::string_view kRunDirectory = "/var/run/";

// Adds no separator: "/opt/qv" joined with "config/" gives "/opt/qvconfig/", so a directory passed
// as `first` must already end in "/".
std::string Join(std::string_view first, std::string_view second)
{
    std::string text(first);
    text += second;
    return text;
}

}  // namespace

std::string AsFolder(std::string_view path)
{
    if (path.empty())
    {
        return {};
    }
    // Stopping at one character keeps a path made only of slashes from vanishing: "///" shrinks to
    // "/", while "/a//" shrinks to "/a" and gets its single slash back below.
    while (path.size() > 1 && path.back() == '/')
    {
        path.remove_suffix(1);
    }
    return path == "/" ? std::string(path) : Join(path, "/");
}

std::string GetLowerCaseProductName()
{
    std::string name(kProductShortName);
    for (char& c : name)
    {
        // Shifts ASCII capitals only, so the result doesn't depend on the locale: 'Q' is 16 past
        // 'A' and becomes 'q', 16 past 'a'.
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

std::string GetDaemonName()
{
    return GetLowerCaseProductName() + "d";
}

std::string GetPidFileName()
{
    return Join(GetDaemonName(), kPidSuffix);
}

std::string GetIpcFileName()
{
    return Join(GetDaemonName(), kIpcSuffix);
}

std::string GetExecutableDirectoryUtf8()
{
    return qvstd::WideToUtf8(qvsystem::GetExecutableDirectory());
}

std::string GetInstallLogDirectory()
{
    return GetInstallLogDirectory(GetExecutableDirectoryUtf8());
}

std::string GetInstallLogDirectory(std::string_view executableDirectory)
{
    return Join(executableDirectory, kLogFolder);
}

std::wstring GetInstallLogDirectoryW()
{
    return qvstd::Utf8ToWide(GetInstallLogDirectory());
}

std::string GetConfigDirectory()
{
    return GetConfigDirectory(GetExecutableDirectoryUtf8());
}

std::string GetConfigDirectory(std::string_view executableDirectory)
{
    return Join(executableDirectory, kConfigFolder);
}

std::string GetGlobalConfigPath()
{
    return GetGlobalConfigPath(GetExecutableDirectoryUtf8());
}

std::string GetGlobalConfigPath(std::string_view executableDirectory)
{
    return Join(GetConfigDirectory(executableDirectory), kGlobalConfigFile);
}

std::string GetClientConfigPath()
{
    return GetClientConfigPath(GetExecutableDirectoryUtf8());
}

std::string GetClientConfigPath(std::string_view executableDirectory)
{
    return Join(GetConfigDirectory(executableDirectory), kClientConfigFile);
}

std::string GetPidFilePath(bool inRunDirectory)
{
    return GetPidFilePath(inRunDirectory, GetExecutableDirectoryUtf8());
}

std::string GetPidFilePath(bool inRunDirectory, std::string_view executableDirectory)
{
    // `executableDirectory` counts only outside the run directory: "/opt/qv/" then gives
    // "/opt/qv/config/quorvantisd.pid", otherwise the result is "/var/run/quorvantisd.pid".
    return Join(inRunDirectory ? std::string(kRunDirectory) : GetConfigDirectory(executableDirectory),
                GetPidFileName());
}

std::string GetIpcFilePath(bool inRunDirectory)
{
    return GetIpcFilePath(inRunDirectory, GetExecutableDirectoryUtf8());
}

std::string GetIpcFilePath(bool inRunDirectory, std::string_view executableDirectory)
{
    return Join(inRunDirectory ? std::string(kRunDirectory) : GetConfigDirectory(executableDirectory),
                GetIpcFileName());
}

std::string GetLogDirectory()
{
    return GetInstallLogDirectory();
}

std::wstring GetLogDirectoryW()
{
    return GetInstallLogDirectoryW();
}

}  // namespace qvpaths
