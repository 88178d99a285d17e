/*
 * Encrypts and decrypts single settings values with one of three schemes picked by the flag word.
 * Encrypt and Decrypt test the same bits in the same order, so a value has to be loaded with the
 * scheme flags it was saved with. The name-key path hashes the value's name into a key, hands it
 * to the static AES helpers and turns their EncryptionError into an empty result. The built-in and
 * external paths obtain their cipher anew on each call. An object therefore holds just a path and
 * a factory, both fixed at construction.
 */
#include "settings/qvsettings/StorageEncrypter.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <mutex>
#include <set>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvencrypt/CryptoHashSHA2_256.h"
#include "foundation/qvencrypt/QVAutoSeededRandomPool.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvhelper/StorageConfigurationLin.h"
#include "settings/qvsettings/CEncryption.h"

namespace qvsettings
{
namespace
{

// Length of the IV stored in front of the ciphertext. It equals the AES block size, so
// DecryptWithPadding can also use it to check the whole length.
constexpr std::size_t kIvSize = 16;

// One line per key file and run, however many storages use it.
void ReportUnusableKeyFile(const std::string& path, const std::string& whyNot)
{
    static std::mutex mutex;
    // Keyed by the path's text and shared by the whole process, so two spellings of one file are
    // reported once each.
    static std::set<std::string> reported;
    {
        // The lock covers the set alone; the log line is written after it is released, so other
        // threads do not wait for logging.
        std::lock_guard lock(mutex);
        if (!reported.insert(path).second)
        {
            return;
        }
    }
    QV_LOG(qvapplog::LogLevel::Error,
           L"StorageEncrypter: key file '%1%' %2%; values encrypted with the built-in key are not read or "
           L"written",
           qvstd::Utf8ToWide(path), qvstd::Utf8ToWide(whyNot));
}

// Nothing is cached here: a key file that becomes usable later can serve the next value without a
// new StorageEncrypter.
std::optional<CEncryption> LoadBuiltInScheme(const std::string& path)
{
    std::string whyNot;
    auto scheme = CEncryption::FromKeyFile(path, whyNot);
    if (!scheme)
    {
        ReportUnusableKeyFile(path, whyNot);
    }
    return scheme;
}

}  // namespace

// The optional is tested, not the string, because an empty path is a setting of its own and must
// not be replaced by the default.
StorageEncrypter::StorageEncrypter(StorageEncryptionSettings settings)
    : m_builtInKeyFile(settings.builtInKeyFile ? *settings.builtInKeyFile : qvhelper::GetDefaultSettingsKeyFilePath()),
      m_externalCipherFactory(std::move(settings.externalCipherFactory))
{
}

// The digest has 32 bytes, just the key size AES-256 needs. Shifting the bytes out one by one
// keeps the result independent of the machine's byte order: "A" is hashed as 41 00 00 00. Any
// change to this layout changes the keys and makes stored name-key values unreadable.
qvstd::ByteArray StorageEncrypter::HashStorageKey(const std::wstring& name)
{
    std::string units;
    units.reserve(name.size() * 4);
    for (wchar_t c : name)
    {
        const auto unit = static_cast<std::uint32_t>(c);
        units += static_cast<char>(unit & 0xff);
        units += static_cast<char>((unit >> 8) & 0xff);
        units += static_cast<char>((unit >> 16) & 0xff);
        units += static_cast<char>((unit >> 24) & 0xff);
    }
    qvencrypt::CryptoHashSHA2_256 hash;
    hash.Update(reinterpret_cast<const std::uint8_t*>(units.data()), units.size());
    return hash.Finalize();
}

// PKCS#7 adds 1 to 16 bytes, so the result is longer than the input by the IV and the padding: 5
// plain bytes give 16 + 16 = 32, and 16 plain bytes give 16 + 32 = 48.
qvstd::ByteArray StorageEncrypter::EncryptByteArrayWithPadding(const qvstd::ByteArray& plain,
                                                               const qvstd::ByteArray& key)
{
    try
    {
        // The key depends on the name alone, so the new IV is what makes two saves of the same
        // value differ.
        unsigned char iv[kIvSize];
        qvencrypt::QVAutoSeededRandomPool pool(false, 32);
        pool.GenerateBlock(iv, sizeof(iv));
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.Data(), key.size(), iv);
        // The sink appends to this string, so starting it with the IV puts the IV in front.
        std::string encrypted(reinterpret_cast<const char*>(iv), sizeof(iv));
        // The "true" pumps all input through within the constructor, so the ciphertext is complete
        // after this statement. The source owns the filter and the filter owns the sink, hence no
        // delete.
        CryptoPP::StringSource source(
            plain.Data(), plain.size(), true,
            new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(encrypted),
                                                     CryptoPP::StreamTransformationFilter::PKCS_PADDING));
        return qvstd::ByteArray::FromString(encrypted);
    }
    catch (const CryptoPP::Exception& e)
    {
        throw qvencrypt::EncryptionError(std::string("StoredDataCipherAES: Encryption failed, error: \"") + e.what() +
                                         "\"");
    }
}

qvstd::ByteArray StorageEncrypter::DecryptByteArrayWithPadding(const qvstd::ByteArray& encrypted,
                                                               const qvstd::ByteArray& key)
{
    // The shortest possible result is the IV plus one block of padding, 32 bytes. This check also
    // keeps the IV read and the size subtraction below within the data.
    if (encrypted.size() < 2 * kIvSize)
    {
        throw qvencrypt::EncryptionError("DecryptByteArrayWithPadding: Invalid Ciphertext, ciphertext too short");
    }
    try
    {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.Data(), key.size(), encrypted.Data());
        std::string plain;
        // The filter throws when the padding does not fit or the rest is not whole blocks.
        CryptoPP::StringSource source(
            encrypted.Data() + kIvSize, encrypted.size() - kIvSize, true,
            new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(plain),
                                                     CryptoPP::StreamTransformationFilter::PKCS_PADDING));
        return qvstd::ByteArray::FromString(plain);
    }
    catch (const CryptoPP::Exception& e)
    {
        throw qvencrypt::EncryptionError(std::string("StoredDataCipherAES: Invalid Ciphertext, error: \"") + e.what() +
                                         "\"");
    }
}

std::optional<qvstd::ByteArray> StorageEncrypter::EncryptWithPadding(const std::wstring& name,
                                                                     const qvstd::ByteArray& plain) const
{
    // Empty stays empty and unencrypted, which keeps it distinct from the failure result;
    // DecryptWithPadding mirrors this.
    if (plain.IsEmpty())
    {
        return qvstd::ByteArray();
    }
    try
    {
        return EncryptByteArrayWithPadding(plain, HashStorageKey(name));
    }
    catch (const qvencrypt::EncryptionError& e)
    {
        QV_LOG_EXCEPTION(L"StorageEncrypter::EncryptWithPadding", e);
        return std::nullopt;
    }
}

std::optional<qvstd::ByteArray> StorageEncrypter::DecryptWithPadding(const std::wstring& name,
                                                                     const qvstd::ByteArray& encrypted) const
{
    if (encrypted.IsEmpty())
    {
        return qvstd::ByteArray();
    }
    // IV and padded ciphertext are both multiples of 16. A length of 40 raises here and reaches
    // the caller; 16 passes, is refused as too short by the helper and ends as no value.
    if (encrypted.size() % kIvSize != 0)
    {
        throw qvstd::CException("StorageEncrypter::DecryptWithPadding(): invalid length");
    }
    try
    {
        return DecryptByteArrayWithPadding(encrypted, HashStorageKey(name));
    }
    catch (const qvencrypt::EncryptionError& e)
    {
        QV_LOG_EXCEPTION(L"StorageEncrypter::DecryptWithPadding", e);
        return std::nullopt;
    }
}

std::optional<qvstd::ByteArray> StorageEncrypter::EncryptBuiltIn(const qvstd::ByteArray& plain) const
{
    // With the scheme off the caller gets no result, not the plain bytes.
    const auto scheme = LoadBuiltInScheme(m_builtInKeyFile);
    if (!scheme)
    {
        return std::nullopt;
    }
    return scheme->EnCryptByteArray(plain);
}

// Empty input and a bad length are settled before the key file is needed, so they give the same
// outcome with the scheme on or off.
std::optional<qvstd::ByteArray> StorageEncrypter::DecryptWithoutPadding(const qvstd::ByteArray& encrypted) const
{
    if (encrypted.IsEmpty())
    {
        return qvstd::ByteArray();
    }
    if (encrypted.size() % CEncryption::kBlockSize != 0)
    {
        throw qvstd::CException("StorageEncrypter::DecryptWithoutPadding(): invalid length");
    }
    const auto scheme = LoadBuiltInScheme(m_builtInKeyFile);
    if (!scheme)
    {
        return std::nullopt;
    }
    return scheme->DeCryptByteArray(encrypted);
}

std::optional<qvstd::ByteArray> StorageEncrypter::Encrypt(const std::wstring& name, const qvstd::ByteArray& plain,
                                                          PropertyFlags flags) const
{
    // With both bits set the name key wins. It is the one scheme that uses the name, so such a
    // value cannot be moved to another name by copying its bytes.
    if ((flags & PropertyFlag::EncryptedNameKey) != 0)
    {
        return EncryptWithPadding(name, plain);
    }
    if ((flags & PropertyFlag::EncryptedExternal) != 0)
    {
        // Calling an empty std::function would throw, so the factory is tested before it is asked.
        const auto cipher = m_externalCipherFactory ? m_externalCipherFactory() : nullptr;
        if (!cipher)
        {
            // There is no fallback to the built-in scheme: Decrypt would look for the external
            // cipher and not find the value's real scheme.
            return std::nullopt;
        }
        return cipher->Encrypt(plain);
    }
    return EncryptBuiltIn(plain);
}

// The scheme is taken from the flags and not from the stored bytes. The CException for a bad
// length passes through to the caller.
std::optional<qvstd::ByteArray> StorageEncrypter::Decrypt(const std::wstring& name, const qvstd::ByteArray& encrypted,
                                                          PropertyFlags flags) const
{
    if ((flags & PropertyFlag::EncryptedNameKey) != 0)
    {
        return DecryptWithPadding(name, encrypted);
    }
    if ((flags & PropertyFlag::EncryptedExternal) != 0)
    {
        const auto cipher = m_externalCipherFactory ? m_externalCipherFactory() : nullptr;
        if (!cipher)
        {
            return std::nullopt;
        }
        return cipher->Decrypt(encrypted);
    }
    return DecryptWithoutPadding(encrypted);
}

}  // namespace qvsettings
