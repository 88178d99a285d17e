#pragma once

// The encrypted operations of a storage, built on its plain binary ones:
// the value is turned into bytes, encrypted with the scheme the flag word
// selects, and stored as a "[bin  ]" hexadecimal entry (a vector as the
// blank-joined hexadecimal texts of its encrypted elements).
//
// Plain bytes per value: a string is EF BB BF, its UTF-8 and one zero byte;
// an int vector its count and elements as 32-bit little-endian integers; the
// elements of a string vector their UTF-16LE code units; a string for the
// external cipher its characters as 4-byte little-endian units.
//
// Failures never reach the caller: a value that cannot be encrypted is not
// stored, one that cannot be decrypted reads as no value; both are logged
// without the value.

#include <memory>

#include "settings/qvsettings/IStorage.h"
#include "settings/qvsettings/StorageEncrypter.h"

namespace qvsettings
{

class StorageEncrypted : public IStorage
{
public:
    void SaveCryptedString(const std::wstring& name, const std::wstring& value, PropertyFlags flags) override;
    std::optional<std::wstring> LoadCryptedString(const std::wstring& name, PropertyFlags flags) override;
    void SaveCryptedByteArray(const std::wstring& name, const qvstd::ByteArray& value, PropertyFlags flags) override;
    std::optional<qvstd::ByteArray> LoadCryptedByteArray(const std::wstring& name, PropertyFlags flags) override;
    std::optional<std::vector<std::int32_t>> LoadCryptedIntVector(const std::wstring& name,
                                                                  PropertyFlags flags) override;
    void SaveCryptedIntVector(const std::wstring& name, const std::vector<std::int32_t>& value,
                              PropertyFlags flags) override;
    std::optional<std::vector<std::wstring>> LoadCryptedStringVector(const std::wstring& name,
                                                                     PropertyFlags flags) override;
    void SaveCryptedStringVector(const std::wstring& name, const std::vector<std::wstring>& value,
                                 PropertyFlags flags) override;
    std::optional<std::wstring> LoadExternalCryptedString(const std::wstring& name, PropertyFlags flags) override;
    void SaveExternalCryptedString(const std::wstring& name, const std::wstring& value, PropertyFlags flags) override;
    std::optional<std::vector<qvstd::ByteArray>> LoadExternalCryptedBinaryVector(const std::wstring& name,
                                                                                 PropertyFlags flags) override;
    void SaveExternalCryptedBinaryVector(const std::wstring& name, const std::vector<qvstd::ByteArray>& value,
                                         PropertyFlags flags) override;
    std::optional<std::vector<qvstd::ByteArray>> LoadCryptedBinaryVector(const std::wstring& name,
                                                                         PropertyFlags flags) override;
    void SaveCryptedBinaryVector(const std::wstring& name, const std::vector<qvstd::ByteArray>& value,
                                 PropertyFlags flags) override;

    // The string forms, exposed for tests of stored data.
    static qvstd::ByteArray StringToPlainBytes(const std::wstring& value);
    static std::wstring PlainBytesToString(const qvstd::ByteArray& bytes);
    static qvstd::ByteArray IntVectorToPlainBytes(const std::vector<std::int32_t>& value);

protected:
    explicit StorageEncrypted(std::shared_ptr<const IStorageEncrypter> encrypter);

private:
    // Each element encrypted; none when one of them fails (then nothing is
    // stored).
    std::optional<std::vector<qvstd::ByteArray>> EncryptEach(const std::wstring& name,
                                                             const std::vector<qvstd::ByteArray>& plain,
                                                             PropertyFlags flags, const wchar_t* context);
    // Each element decrypted; none when one of them fails.
    std::optional<std::vector<qvstd::ByteArray>> DecryptEach(const std::wstring& name,
                                                             const std::vector<qvstd::ByteArray>& encrypted,
                                                             PropertyFlags flags, const wchar_t* context);

    const std::shared_ptr<const IStorageEncrypter> m_encrypter;
};

}  // namespace qvsettings
