#pragma once

// Small fixtures for the settings tests: temporary folders, file helpers,
// an unprivileged file-system identity for permission tests run as root, and
// a storage that records which operations reached it.

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvsettings/CustomStorageTextfileConfiguration.h"
#include "settings/qvsettings/StorageTextfile.h"
#include "settings/qvsettings/StorageTextfileBackend.h"

namespace qvsettingstest
{

// A kind that no other storage shares: every test file gets its own backend.
inline constexpr int kPrivateKind = 9;

// The first lines of a settings file as the backend writes them.
inline std::string TextfileHeader(int kind = kPrivateKind)
{
    return qvsettings::StorageTextfileBackend::GetTextfileHeader(kind) + "\n" +
           qvsettings::StorageTextfileBackend::kCommentLine + "\n\n\n";
}

inline qvstd::ByteArray Bytes(std::initializer_list<unsigned char> bytes)
{
    return qvstd::ByteArray(std::vector<unsigned char>(bytes));
}

class TempDir
{
public:
    TempDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvsettings-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
        ::chmod(m_path.c_str(), 0755);
    }
    ~TempDir()
    {
        boost::system::error_code error;
        boost::filesystem::remove_all(m_path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// The start of the line that marks each save of a backend (its stamps
// change with every save).
inline constexpr const char* kMarkLineStart = "[strng] Monitoring\\SaveMark = \"";

// A settings file without its save mark line.
inline std::string WithoutMark(const std::string& text)
{
    const std::size_t start = text.rfind(std::string("\n") + kMarkLineStart);
    if (start == std::string::npos)
    {
        return text;
    }
    const std::size_t end = text.find('\n', start + 1);
    return text.substr(0, start + 1) + (end == std::string::npos ? std::string() : text.substr(end + 1));
}

// The values of a settings file as its layout shows them, without the mark.
inline std::string ReadUnmarked(const std::string& path)
{
    return WithoutMark(ReadFile(path));
}

inline bool Exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

inline mode_t ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

inline std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The entries of a folder without the folders that writers of a settings
// file keep beside it ("<file>.writer.<writer>").
inline std::vector<std::string> DataEntries(const std::string& folder)
{
    std::vector<std::string> names = FolderEntries(folder);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.find(".writer.") != std::string::npos; }),
                names.end());
    return names;
}

// The folders that writers of `path` keep beside it.
inline std::vector<std::string> WriterFolders(const std::string& path)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".writer.";
    std::vector<std::string> found;
    for (const std::string& name : FolderEntries(folder))
    {
        if (name.rfind(prefix, 0) == 0)
        {
            found.push_back(folder + "/" + name);
        }
    }
    return found;
}

// Forgets every earlier run's writers of `path`, as a fresh installation.
inline void RemoveWriterFolders(const std::string& path)
{
    for (const std::string& folder : WriterFolders(path))
    {
        boost::system::error_code error;
        boost::filesystem::remove_all(folder, error);
    }
}

// Runs a program to its end under `timeout` (killed after 10 seconds); its
// exit status, or -1 when it could not run.
inline int RunProgram(std::vector<std::string> arguments)
{
    // Generous: a loaded 2-core machine starts an interpreter slowly.
    arguments.insert(arguments.begin(), {"timeout", "--signal=KILL", "60"});
    std::vector<char*> argv;
    for (std::string& argument : arguments)
    {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
    {
        return -1;
    }
    if (child == 0)
    {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline constexpr uid_t kNobody = 65534;

// While it lives, the calling thread's file accesses are checked as user
// "nobody", so permission bits apply even when the tests run as root. Does
// nothing for a non-root run, where they apply anyway.
class UnprivilegedFileAccess
{
public:
    UnprivilegedFileAccess() : m_active(::geteuid() == 0)
    {
        if (m_active)
        {
            ::setfsgid(kNobody);
            ::setfsuid(kNobody);
        }
    }
    ~UnprivilegedFileAccess()
    {
        if (m_active)
        {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }
    UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
    UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;

    // A folder the unprivileged identity owns (mode 0755).
    static std::string MakeOwnedFolder(const TempDir& dir, const std::string& name)
    {
        const std::string folder = dir / name;
        ::mkdir(folder.c_str(), 0755);
        if (::geteuid() == 0)
        {
            if (::chown(folder.c_str(), kNobody, kNobody) != 0)
            {
                throw std::runtime_error("chown failed");
            }
        }
        return folder;
    }

private:
    const bool m_active;
};

// Built-in-key scheme off, without touching the installation's key file.
inline qvsettings::StorageEncryptionSettings NoBuiltInKey()
{
    qvsettings::StorageEncryptionSettings settings;
    settings.builtInKeyFile = std::string();
    return settings;
}

inline std::shared_ptr<qvsettings::StorageTextfile> MakeStorage(
    const std::string& path, int mode = qvsettings::StorageTextfile::ModeReadWrite, const std::wstring& prefix = L"",
    int kind = kPrivateKind, qvsettings::StorageEncryptionSettings encryption = NoBuiltInKey())
{
    return std::make_shared<qvsettings::StorageTextfile>(qvsettings::CustomStorageTextfileConfiguration(path, kind),
                                                         mode, prefix, std::move(encryption));
}

// A text-file storage that also records the plain operations that reach it,
// as "<operation> <name>".
class RecordingStorage : public qvsettings::StorageTextfile
{
public:
    RecordingStorage(const std::string& path, int kind = kPrivateKind)
        : qvsettings::StorageTextfile(qvsettings::CustomStorageTextfileConfiguration(path, kind), ModeReadWrite, L"",
                                      NoBuiltInKey())
    {
    }

    void Open() override
    {
        Record("Open", L"");
        if (throwOnOpen)
        {
            throw qvstd::CException("open failed");
        }
        StorageTextfile::Open();
    }
    void SaveInt(const std::wstring& name, std::int32_t value) override
    {
        Record("SaveInt", name);
        StorageTextfile::SaveInt(name, value);
    }
    void SaveString(const std::wstring& name, const std::wstring& value) override
    {
        Record("SaveString", name);
        StorageTextfile::SaveString(name, value);
    }
    void SaveBinary(const std::wstring& name, const qvstd::ByteArray& value) override
    {
        Record("SaveBinary", name);
        StorageTextfile::SaveBinary(name, value);
    }
    void SaveBoolVector(const std::wstring& name, const std::vector<bool>& value) override
    {
        Record("SaveBoolVector", name);
        StorageTextfile::SaveBoolVector(name, value);
    }
    bool DeleteValue(const std::wstring& name) override
    {
        Record("DeleteValue", name);
        return StorageTextfile::DeleteValue(name);
    }

    std::vector<std::string> calls;
    bool throwOnOpen = false;

private:
    void Record(const char* operation, const std::wstring& name)
    {
        calls.push_back(std::string(operation) + (name.empty() ? "" : " " + qvstd::WideToUtf8(name)));
    }
};

}  // namespace qvsettingstest
