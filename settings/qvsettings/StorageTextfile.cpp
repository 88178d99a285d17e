/*
 * Saves and loads typed settings as text held by a backend that several storages can share. The
 * save methods format a value and pass it with a type flag to Store, which adds the key prefix and
 * drops the write in read-only mode. The load methods get the text through Fetch and parse it as
 * the type asked for, without comparing it with the type stored. The live machine and user
 * backends are remembered by weak pointers under one mutex, and AttachBackend decides whether a
 * new storage joins one of them. The constructor attaches first and then opens, since the other
 * operations work on that backend.
 */
#include "settings/qvsettings/StorageTextfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <mutex>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/TextfileValueFormat.h"

namespace qvsettings
{
namespace
{

using qvapplog::LogLevel::Error;
using Format = TextfileValueFormat;

// Guards both weak pointers below; they may be read or set only while it is held. As a local
// static it is created at first use, so it is ready even for a storage built during static
// initialization.
std::mutex& AttachMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Weak, so that this entry does not keep the backend alive: once its last owner is gone, lock()
// gives null and the next attach creates a new one.
std::weak_ptr<StorageTextfileBackend>& MachineBackend()
{
    static std::weak_ptr<StorageTextfileBackend> backend;
    return backend;
}

std::weak_ptr<StorageTextfileBackend>& UserBackend()
{
    static std::weak_ptr<StorageTextfileBackend> backend;
    return backend;
}

// Whether two paths name the same settings file: the same name in the same
// folder, however the folder is reached (a linked installation folder, "..",
// doubled slashes). A save replaces the file in its folder, so the folder's
// identity and the name are what both backends would write. A folder that
// does not exist yet is compared by its text.
bool SameFile(const std::string& one, const std::string& other)
{
    // Equal texts need no look at the disk, and this is the way two paths into a missing folder
    // can still match, as stat would fail for both.
    if (one == other)
    {
        return true;
    }
    const boost::filesystem::path first(one);
    const boost::filesystem::path second(other);
    if (first.filename() != second.filename())
    {
        return false;
    }
    struct stat firstFolder
    {
    };
    struct stat secondFolder
    {
    };
    // A bare file name has an empty parent, which stat would refuse. With "." in its place,
    // "a.conf" and "./a.conf" are found to be in the same folder.
    const std::string firstName = first.parent_path().empty() ? "." : first.parent_path().string();
    const std::string secondName = second.parent_path().empty() ? "." : second.parent_path().string();
    // Inode numbers repeat across file systems, so the device has to match too. If either folder
    // cannot be examined, the files count as different.
    return ::stat(firstName.c_str(), &firstFolder) == 0 && ::stat(secondName.c_str(), &secondFolder) == 0 &&
           firstFolder.st_dev == secondFolder.st_dev && firstFolder.st_ino == secondFolder.st_ino;
}

// Puts one blank between elements and none at the ends: three elements a, b, c give "a b c", and
// an empty vector gives empty text. The formatter must keep blanks inside an element
// distinguishable, because the loaders split the text again.
template <typename T, typename Formatter>
std::string JoinVector(const std::vector<T>& values, Formatter format)
{
    std::string text;
    // A flag and not a test for empty text, since a first element formatted as nothing must still
    // be followed by its blank.
    bool first = true;
    for (const auto& value : values)
    {
        if (!first)
        {
            text += ' ';
        }
        first = false;
        if constexpr (std::is_same_v<T, bool>)
        {
            text += format(static_cast<bool>(value));  // a vector<bool> element is a proxy
        }
        else
        {
            text += format(value);
        }
    }
    return text;
}

}  // namespace

// Reaches the registered machine and user backends, not those created for a path of their own.
// Gives false if either Stop does, but the second is stopped even when the first fails. With no
// live backend the result is true.
bool StorageTextfile::StopSharedBackends()
{
    // The shared pointers keep the backends alive after the mutex is released, so Stop runs
    // without holding up threads that attach.
    std::vector<std::shared_ptr<StorageTextfileBackend>> live;
    {
        std::lock_guard lock(AttachMutex());
        live = {MachineBackend().lock(), UserBackend().lock()};
    }
    bool kept = true;
    for (const auto& backend : live)
    {
        if (backend && !backend->Stop())
        {
            kept = false;
        }
    }
    return kept;
}

// The plain kinds join the live backend whatever path is passed, so the path counts only for the
// first storage. The AtPath kinds join it only if it serves the same file. In all other cases a
// new backend is made.
std::shared_ptr<StorageTextfileBackend> StorageTextfile::AttachBackend(const std::string& path, int kind)
{
    // Held to the end, so two threads cannot both find no backend and register two for the same
    // kind.
    std::lock_guard lock(AttachMutex());
    std::shared_ptr<StorageTextfileBackend> backend;
    switch (kind)
    {
        case StorageKindMachine:
            backend = MachineBackend().lock();
            break;
        case StorageKindUser:
            backend = UserBackend().lock();
            break;
        case StorageKindMachineAtPath:
            backend = MachineBackend().lock();
            // Joining matters because a save replaces the file: two backends on one file could
            // undo each other's changes.
            if (backend && !SameFile(backend->GetPath(), path))
            {
                // Drops just the local reference; the registered backend goes on serving its own
                // storages.
                backend.reset();
            }
            break;
        case StorageKindUserAtPath:
            backend = UserBackend().lock();
            if (backend && !SameFile(backend->GetPath(), path))
            {
                backend.reset();
            }
            break;
        default:
            break;
    }
    if (!backend)
    {
        backend = std::make_shared<StorageTextfileBackend>(path, kind);
        // Only the plain kinds register, so a backend made for a chosen path never becomes the
        // shared one.
        if (kind == StorageKindMachine)
        {
            MachineBackend() = backend;
        }
        else if (kind == StorageKindUser)
        {
            UserBackend() = backend;
        }
    }
    return backend;
}

StorageTextfile::StorageTextfile(const IStorageTextfileConfiguration& configuration, int mode, std::wstring keyPrefix,
                                 StorageEncryptionSettings encryption)
    : StorageTextfile(configuration, mode, std::move(keyPrefix),
                      std::make_shared<const StorageEncrypter>(std::move(encryption)))
{
}

StorageTextfile::StorageTextfile(const IStorageTextfileConfiguration& configuration, int mode, std::wstring keyPrefix,
                                 std::shared_ptr<const IStorageEncrypter> encrypter)
    : StorageEncrypted(std::move(encrypter)),
      m_keyPrefix(std::move(keyPrefix)),
      m_mode(mode),
      m_backend(AttachBackend(configuration.GetFilePath(), configuration.GetStorageKind()))
{
    // Qualified, because during construction this class's Open would run even if a derived class
    // had its own.
    StorageTextfile::Open();
}

// A shared backend receives this call from each storage that attaches, possibly with differing
// modes, so it may already be open. The file mode is left alone by read-only storages.
void StorageTextfile::Open()
{
    m_backend->Open(m_mode == ModeReadWrite);
    if (m_mode == ModeReadWrite)
    {
        m_backend->EnsureFileMode();
    }
}

// Tries a real open instead of judging permission bits, so access lists and read-only mounts count
// as well. The path is the backend's, which for a shared backend can differ from the configured
// one.
bool StorageTextfile::CheckAccess()
{
    const std::string& path = m_backend->GetPath();
    struct stat info
    {
    };
    // Has to be recorded before the write probe, which may itself create the file.
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (m_mode == ModeReadOnly)
    {
        // A missing file is no obstacle to reading: the values are simply absent.
        if (!exists)
        {
            return true;
        }
        // As the backend reads it: no link, no waiting for a FIFO's writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
        {
            return false;
        }
        ::close(fd);
        return true;
    }
    // Without O_TRUNC the contents stay untouched, and O_CREAT also tests whether a missing file
    // could be created. Mode 0600 limits such a probe file to its owner. O_NONBLOCK makes a FIFO
    // without a reader fail at once instead of blocking.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return false;
    }
    ::close(fd);
    // A file that was not there before came from the probe and is removed again, so that checking
    // leaves nothing behind.
    if (!exists)
    {
        ::unlink(path.c_str());
    }
    return true;
}

// In read-only mode the value is dropped silently. The prefix is added here and in the lookups, so
// callers use bare names: prefix "App." and name "Size" address "App.Size".
void StorageTextfile::Store(const std::wstring& name, const std::string& text, std::uint64_t type)
{
    if (m_mode == ModeReadOnly)
    {
        return;
    }
    m_backend->SetValue(m_keyPrefix + name, text, type);
}

std::optional<std::string> StorageTextfile::Fetch(const std::wstring& name) const
{
    auto [text, type] = m_backend->GetValue(m_keyPrefix + name);
    // Type 0 means no such entry. Testing the type and not the text lets a stored empty text come
    // back as an empty value.
    if (type == 0)
    {
        return std::nullopt;
    }
    // A structured binding is not moved implicitly on return, so without std::move the text would
    // be copied.
    return std::move(text);
}

// An error is logged but does not stop the load: the elements SplitList did deliver are returned,
// so a vector can come back incomplete.
std::vector<std::string> StorageTextfile::Split(const std::wstring& name, const std::string& text) const
{
    Format::SplitResult split = Format::SplitList(text);
    if (!split.error.empty())
    {
        QV_LOG(Error, L"StorageTextfile: cannot load all values of property '%1%' - %2%", name,
               qvstd::Utf8ToWide(split.error));
    }
    return std::move(split.elements);
}

void StorageTextfile::SaveInt(const std::wstring& name, std::int32_t value)
{
    Store(name, Format::FormatInt(value), PropertyFlag::TypeInt32);
}

// No value can mean a missing entry, which is silent, or text that does not parse, which is logged
// by name without the text. LoadInt64 and LoadDouble follow the same pattern.
std::optional<std::int32_t> StorageTextfile::LoadInt(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    const auto value = Format::ParseInt32(*text);
    if (!value)
    {
        QV_LOG(Error, L"StorageTextfile: LoadScalar %1% failed", name);
    }
    return value;
}

// The formatter is the one SaveInt uses; only the type flag tells the widths apart.
void StorageTextfile::SaveInt64(const std::wstring& name, std::int64_t value)
{
    Store(name, Format::FormatInt(value), PropertyFlag::TypeInt64);
}

std::optional<std::int64_t> StorageTextfile::LoadInt64(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    const auto value = Format::ParseInt64(*text);
    if (!value)
    {
        QV_LOG(Error, L"StorageTextfile: LoadScalar %1% failed", name);
    }
    return value;
}

void StorageTextfile::SaveDouble(const std::wstring& name, double value)
{
    Store(name, Format::FormatDouble(value), PropertyFlag::TypeDouble);
}

std::optional<double> StorageTextfile::LoadDouble(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    const auto value = Format::ParseDouble(*text);
    if (!value)
    {
        QV_LOG(Error, L"StorageTextfile: LoadScalar %1% failed", name);
    }
    return value;
}

void StorageTextfile::SaveString(const std::wstring& name, const std::wstring& value)
{
    Store(name, Format::FormatString(value), PropertyFlag::TypeString);
}

// ParseString has no failure result, so only a missing entry gives no value.
std::optional<std::wstring> StorageTextfile::LoadString(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    return Format::ParseString(*text);
}

void StorageTextfile::SaveBinary(const std::wstring& name, const qvstd::ByteArray& value)
{
    Store(name, Format::BytesToHex(value), PropertyFlag::TypeBinary);
}

std::optional<qvstd::ByteArray> StorageTextfile::LoadBinary(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    return Format::HexToBytes(*text);
}

// The type flag is that of one element, the same as SaveString uses, so the flag does not tell a
// vector from a single value. This holds for the other vector saves too.
void StorageTextfile::SaveStringVector(const std::wstring& name, const std::vector<std::wstring>& value)
{
    Store(name, JoinVector(value, [](const std::wstring& element) { return Format::FormatString(element); }),
          PropertyFlag::TypeString);
}

void StorageTextfile::SaveIntVector(const std::wstring& name, const std::vector<std::int32_t>& value)
{
    Store(name, JoinVector(value, [](std::int32_t element) { return Format::FormatInt(element); }),
          PropertyFlag::TypeInt32);
}

void StorageTextfile::SaveInt64Vector(const std::wstring& name, const std::vector<std::int64_t>& value)
{
    Store(name, JoinVector(value, [](std::int64_t element) { return Format::FormatInt(element); }),
          PropertyFlag::TypeInt64);
}

// Written as digits: true, false, true becomes "1 0 1".
void StorageTextfile::SaveBoolVector(const std::wstring& name, const std::vector<bool>& value)
{
    Store(name, JoinVector(value, [](bool element) { return std::string(element ? "1" : "0"); }),
          PropertyFlag::TypeBool);
}

// Two empty elements are stored as two pairs of quotes with a blank between them, while an empty
// vector is stored as empty text.
void StorageTextfile::SaveBinaryVector(const std::wstring& name, const std::vector<qvstd::ByteArray>& value)
{
    // An empty element is written as "" so that it survives the trimming of
    // the line and stays apart from the empty vector; readers drop quotes.
    Store(name,
          JoinVector(value,
                     [](const qvstd::ByteArray& element) {
                         return element.IsEmpty() ? std::string("\"\"") : Format::BytesToHex(element);
                     }),
          PropertyFlag::TypeBinary);
}

std::optional<std::vector<std::wstring>> StorageTextfile::LoadStringVector(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    std::vector<std::wstring> value;
    for (const auto& element : Split(name, *text))
    {
        // Split has already separated the elements, so they are converted from UTF-8 directly and
        // not through ParseString.
        value.push_back(qvstd::Utf8ToWideChecked(element, false));
    }
    return value;
}

std::optional<std::vector<std::int32_t>> StorageTextfile::LoadIntVector(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    std::vector<std::int32_t> value;
    for (const auto& element : Split(name, *text))
    {
        const auto converted = Format::ParseInt32(element);
        // One bad element discards the whole list, since skipping it would shift the positions of
        // those after it: "1 x 3" gives no value, not 1 and 3. LoadInt64Vector does the same.
        if (!converted)
        {
            QV_LOG(Error, L"StorageTextfile: LoadIntVector %1% failed", name);
            return std::nullopt;
        }
        value.push_back(*converted);
    }
    return value;
}

std::optional<std::vector<std::int64_t>> StorageTextfile::LoadInt64Vector(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    std::vector<std::int64_t> value;
    for (const auto& element : Split(name, *text))
    {
        const auto converted = Format::ParseInt64(element);
        if (!converted)
        {
            QV_LOG(Error, L"StorageTextfile: LoadInt64Vector %1% failed", name);
            return std::nullopt;
        }
        value.push_back(*converted);
    }
    return value;
}

std::optional<std::vector<bool>> StorageTextfile::LoadBoolVector(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    std::vector<bool> value;
    for (const auto& element : Split(name, *text))
    {
        const auto converted = Format::ParseBoolElement(element);
        // This tests whether the parse succeeded, not the parsed value; an element that is false
        // passes.
        if (!converted)
        {
            QV_LOG(Error, L"StorageTextfile: LoadBoolVector %1% failed", name);
            return std::nullopt;
        }
        value.push_back(*converted);
    }
    return value;
}

std::optional<std::vector<qvstd::ByteArray>> StorageTextfile::LoadBinaryVector(const std::wstring& name)
{
    const auto text = Fetch(name);
    if (!text)
    {
        return std::nullopt;
    }
    std::vector<qvstd::ByteArray> value;
    for (const auto& element : Split(name, *text))
    {
        // HexToBytes has no failure result to test, so unlike the number vectors this load has no
        // all-or-nothing check.
        value.push_back(Format::HexToBytes(element));
    }
    return value;
}

// Names are returned without the prefix, so they can be passed straight back to the other methods,
// which add it again. With prefix "App.", the entries "App.Size" and "Other" give just "Size".
std::vector<std::wstring> StorageTextfile::GetValueNames()
{
    std::vector<std::wstring> names = m_backend->GetValueNames();
    if (m_keyPrefix.empty())
    {
        return names;
    }
    std::vector<std::wstring> mine;
    for (auto& name : names)
    {
        // A name shorter than the prefix compares unequal and is left out; one equal to the prefix
        // is returned as an empty name.
        if (name.compare(0, m_keyPrefix.size(), m_keyPrefix) == 0)
        {
            mine.push_back(name.substr(m_keyPrefix.size()));
        }
    }
    return mine;
}

// In read-only mode the answer is false without asking the backend, whether or not the value
// exists.
bool StorageTextfile::DeleteValue(const std::wstring& name)
{
    if (m_mode == ModeReadOnly)
    {
        return false;
    }
    return m_backend->DeleteValue(m_keyPrefix + name);
}

bool StorageTextfile::HasValue(const std::wstring& name)
{
    return m_backend->HasValue(m_keyPrefix + name);
}

// The backend answers, not the configuration: a StorageKindMachineAtPath storage that joined the
// live machine backend reports that backend's kind.
int StorageTextfile::GetStorageKind()
{
    return m_backend->GetStorageKind();
}

}  // namespace qvsettings
