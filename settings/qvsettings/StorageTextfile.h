#pragma once

// IStorage over a shared settings text file. A storage adds a key prefix
// (put before every name, so components keep their values apart in one
// file; log lines name values without it) and a mode: read-only storages
// drop every save and delete.
//
// Backends are shared: every kind-1 storage uses the live machine backend,
// every kind-2 storage the live user backend, a kind-3 (kind-4) storage the
// machine (user) backend only when its path names the same file (the same
// name in the same folder, however the folder is reached: an installation
// folder behind a link is one file, not two); other storages get their own. Storages over one backend see each other's
// writes at once.
//
// Empty vectors and byte arrays are written as an empty text and read back
// as empty, so clearing a value survives a restart.
//
// Thread safety: members are fixed at construction; all file access goes
// through the backend's lock.

#include <memory>
#include <string>

#include "settings/qvsettings/IStorageTextfileConfiguration.h"
#include "settings/qvsettings/StorageEncrypted.h"
#include "settings/qvsettings/StorageTextfileBackend.h"

namespace qvsettings
{

class StorageTextfile : public StorageEncrypted
{
public:
    enum Mode : int
    {
        ModeReadWrite = 0,
        ModeReadOnly = 1,
    };

    // Opens the storage (the first open of a file parses it).
    StorageTextfile(const IStorageTextfileConfiguration& configuration, int mode, std::wstring keyPrefix,
                    StorageEncryptionSettings encryption = {});
    StorageTextfile(const IStorageTextfileConfiguration& configuration, int mode, std::wstring keyPrefix,
                    std::shared_ptr<const IStorageEncrypter> encrypter);

    void Open() override;
    void Close() override {}
    bool CheckAccess() override;

    void SaveInt(const std::wstring& name, std::int32_t value) override;
    std::optional<std::int32_t> LoadInt(const std::wstring& name) override;
    void SaveInt64(const std::wstring& name, std::int64_t value) override;
    std::optional<std::int64_t> LoadInt64(const std::wstring& name) override;
    void SaveDouble(const std::wstring& name, double value) override;
    std::optional<double> LoadDouble(const std::wstring& name) override;
    void SaveString(const std::wstring& name, const std::wstring& value) override;
    std::optional<std::wstring> LoadString(const std::wstring& name) override;
    void SaveBinary(const std::wstring& name, const qvstd::ByteArray& value) override;
    std::optional<qvstd::ByteArray> LoadBinary(const std::wstring& name) override;
    void SaveStringVector(const std::wstring& name, const std::vector<std::wstring>& value) override;
    void SaveIntVector(const std::wstring& name, const std::vector<std::int32_t>& value) override;
    void SaveInt64Vector(const std::wstring& name, const std::vector<std::int64_t>& value) override;
    void SaveBoolVector(const std::wstring& name, const std::vector<bool>& value) override;
    void SaveBinaryVector(const std::wstring& name, const std::vector<qvstd::ByteArray>& value) override;
    std::optional<std::vector<std::wstring>> LoadStringVector(const std::wstring& name) override;
    std::optional<std::vector<std::int32_t>> LoadIntVector(const std::wstring& name) override;
    std::optional<std::vector<std::int64_t>> LoadInt64Vector(const std::wstring& name) override;
    std::optional<std::vector<bool>> LoadBoolVector(const std::wstring& name) override;
    std::optional<std::vector<qvstd::ByteArray>> LoadBinaryVector(const std::wstring& name) override;
    std::vector<std::wstring> GetValueNames() override;
    bool DeleteValue(const std::wstring& name) override;
    void Flush() override {}
    bool HasValue(const std::wstring& name) override;
    int GetStorageKind() override;

    const std::shared_ptr<StorageTextfileBackend>& GetBackend() const { return m_backend; }
    const std::wstring& GetKeyPrefix() const { return m_keyPrefix; }
    int GetMode() const { return m_mode; }

    // The backend for a file, shared as described above.
    static std::shared_ptr<StorageTextfileBackend> AttachBackend(const std::string& path, int kind);
    // The last saves of the live machine and user backends
    // (StorageTextfileBackend::Stop), for the stop of a process that must
    // say what it lost: false when a change of a value could not be saved.
    static bool StopSharedBackends();

private:
    void Store(const std::wstring& name, const std::string& text, std::uint64_t type);
    // The text of the prefixed name; none when absent.
    std::optional<std::string> Fetch(const std::wstring& name) const;
    // Splits a vector text; logs a splitting error and keeps what came
    // before it.
    std::vector<std::string> Split(const std::wstring& name, const std::string& text) const;

    const std::wstring m_keyPrefix;
    const int m_mode;
    const std::shared_ptr<StorageTextfileBackend> m_backend;
};

}  // namespace qvsettings
