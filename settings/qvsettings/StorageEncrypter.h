#pragma once

// The ciphers of encrypted settings values, chosen per call from the
// property's flag word (bit 40 first, then bit 41):
// - bit 40, name key: AES-256-CBC, key = SHA-256 over the value's name as
//   UTF-32LE, a fresh random IV written before the ciphertext, PKCS#7;
// - bit 41, external cipher: whatever the external-cipher factory gives
//   (none in this program: such values are not stored);
// - otherwise the built-in-key scheme (CEncryption), whose key blob comes
//   from a key file; without a usable file that scheme is off.
//
// A value that cannot be encrypted gives no result, so nothing is stored; a
// value that cannot be decrypted gives no result, never an empty value.
// Failures are logged without the value.
//
// Thread safety: const operations; safe from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/qvencrypt/EncryptionError.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/CException.h"
#include "settings/qvsettings/PropertyFlags.h"

namespace qvsettings
{

class IExternalCipher
{
public:
    virtual ~IExternalCipher() = default;
    virtual std::optional<qvstd::ByteArray> Encrypt(const qvstd::ByteArray& plain) = 0;
    virtual std::optional<qvstd::ByteArray> Decrypt(const qvstd::ByteArray& encrypted) = 0;
};

// Gives the external cipher, or null when there is none.
using ExternalCipherFactory = std::function<std::shared_ptr<IExternalCipher>()>;

struct StorageEncryptionSettings
{
    // The key blob file of the built-in-key scheme; none: the installation's
    // default ("config/settings.key" in the installation directory). An
    // empty path turns the scheme off.
    std::optional<std::string> builtInKeyFile;
    ExternalCipherFactory externalCipherFactory;
};

// What the storage needs of the ciphers. Decrypt may also raise
// qvstd::CException for a length that no scheme can have produced.
class IStorageEncrypter
{
public:
    virtual ~IStorageEncrypter() = default;
    virtual std::optional<qvstd::ByteArray> Encrypt(const std::wstring& name, const qvstd::ByteArray& plain,
                                                    PropertyFlags flags) const = 0;
    virtual std::optional<qvstd::ByteArray> Decrypt(const std::wstring& name, const qvstd::ByteArray& encrypted,
                                                    PropertyFlags flags) const = 0;
};

class StorageEncrypter : public IStorageEncrypter
{
public:
    explicit StorageEncrypter(StorageEncryptionSettings settings = {});

    std::optional<qvstd::ByteArray> Encrypt(const std::wstring& name, const qvstd::ByteArray& plain,
                                            PropertyFlags flags) const override;
    std::optional<qvstd::ByteArray> Decrypt(const std::wstring& name, const qvstd::ByteArray& encrypted,
                                            PropertyFlags flags) const override;

    // Name-key scheme; none on failure (logged).
    std::optional<qvstd::ByteArray> EncryptWithPadding(const std::wstring& name, const qvstd::ByteArray& plain) const;
    // Raises qvstd::CException for a length that is not a multiple of 16;
    // none for damaged data (logged).
    std::optional<qvstd::ByteArray> DecryptWithPadding(const std::wstring& name,
                                                       const qvstd::ByteArray& encrypted) const;
    // Built-in-key scheme, inverse. Raises qvstd::CException for a length
    // that is not a multiple of 16; none while the scheme is off.
    std::optional<qvstd::ByteArray> DecryptWithoutPadding(const qvstd::ByteArray& encrypted) const;

    const std::string& GetBuiltInKeyFile() const { return m_builtInKeyFile; }

    // SHA-256 over the name's characters as 4-byte little-endian units.
    static qvstd::ByteArray HashStorageKey(const std::wstring& name);
    // AES-CBC with a random IV written first, PKCS#7; raises
    // qvencrypt::EncryptionError.
    static qvstd::ByteArray EncryptByteArrayWithPadding(const qvstd::ByteArray& plain, const qvstd::ByteArray& key);
    // The IV from the first 16 bytes, PKCS#7 removed; raises
    // qvencrypt::EncryptionError for damaged or foreign data.
    static qvstd::ByteArray DecryptByteArrayWithPadding(const qvstd::ByteArray& encrypted, const qvstd::ByteArray& key);

private:
    std::optional<qvstd::ByteArray> EncryptBuiltIn(const qvstd::ByteArray& plain) const;

    const std::string m_builtInKeyFile;
    const ExternalCipherFactory m_externalCipherFactory;
};

}  // namespace qvsettings
