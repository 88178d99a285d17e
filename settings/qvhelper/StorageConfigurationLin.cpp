/*
 * Derives file locations from the executable's directory and builds the text storages on them. The
 * installation directory is the common root: the machine-wide file and the default key file both
 * hang below its "config" directory. An explicit directory is passed down through every step, so a
 * storage and its key file belong to the same installation.
 */
#include "settings/qvhelper/StorageConfigurationLin.h"

#include <boost/filesystem/path.hpp>

#include "foundation/qvpaths/RuntimePaths.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "settings/qvsettings/CustomStorageTextfileConfiguration.h"

namespace qvhelper
{
namespace
{

std::string ExecutableDirectoryOrRunning(const std::optional<std::string>& executableDirectory)
{
    return executableDirectory ? *executableDirectory : qvstd::WideToUtf8(qvsystem::GetExecutableDirectory());
}

}  // namespace

std::string GetInstallationDirectory(const std::optional<std::string>& executableDirectory)
{
    std::string directory = ExecutableDirectoryOrRunning(executableDirectory);
    // Trailing slashes would hide the last component from filename(). "/opt/app/bin//" becomes
    // "/opt/app/bin" and then, through the parent, "/opt/app"; the size check keeps a lone "/"
    // intact.
    while (directory.size() > 1 && directory.back() == '/')
    {
        directory.pop_back();
    }
    boost::filesystem::path path(directory);
    if (path.filename() == "bin")
    {
        path = path.parent_path();
    }
    return path.string();
}

std::string GetMachineSettingsPath(const std::optional<std::string>& executableDirectory)
{
    return (boost::filesystem::path(GetInstallationDirectory(executableDirectory)) / "config" / "global.conf").string();
}

std::string GetDefaultSettingsKeyFilePath(const std::optional<std::string>& executableDirectory)
{
    return (boost::filesystem::path(GetInstallationDirectory(executableDirectory)) / "config" / "settings.key")
        .string();
}

StorageConfigurationLin::StorageConfigurationLin(int kind, std::optional<std::string> executableDirectory)
    : m_kind(kind), m_executableDirectory(std::move(executableDirectory))
{
}

std::string StorageConfigurationLin::GetFilePath() const
{
    switch (m_kind)
    {
        case qvsettings::StorageKindMachine:
            return GetMachineSettingsPath(m_executableDirectory);
        case qvsettings::StorageKindUser:
            // The per-user path gets the executable's directory as given, not the installation
            // directory derived from it.
            return m_executableDirectory ? qvpaths::GetClientConfigPath(*m_executableDirectory)
                                         : qvpaths::GetClientConfigPath();
        default:
            return {};
    }
}

std::unique_ptr<qvsettings::StorageTextfile> CreateStorageTextfile(
    int kind, int mode, const std::wstring& keyPrefix, const std::optional<std::string>& executableDirectory,
    qvsettings::StorageEncryptionSettings encryption)
{
    // A key file chosen by the caller is kept; only an absent one is replaced by the default of
    // this installation.
    if (!encryption.builtInKeyFile)
    {
        encryption.builtInKeyFile = GetDefaultSettingsKeyFilePath(executableDirectory);
    }
    return std::make_unique<qvsettings::StorageTextfile>(StorageConfigurationLin(kind, executableDirectory), mode,
                                                         keyPrefix, std::move(encryption));
}

std::shared_ptr<qvsettings::IStorage> OpenMainDaemonConfiguration(const std::string& path)
{
    // The empty prefix opens the file's keys under their full names, and read-only mode keeps this
    // process from writing the daemon's file.
    return std::make_shared<qvsettings::StorageTextfile>(
        qvsettings::CustomStorageTextfileConfiguration(path, qvsettings::StorageKindMachineAtPath),
        qvsettings::StorageTextfile::ModeReadOnly, L"");
}

}  // namespace qvhelper
