/*
 * Creates, imports and uses keys that live in one shared store, naming them by id. Generating and
 * importing put a key into m_store and return its id. Encryption and export look keys up through
 * GetExistingKey, check that the encrypting key's wrapping flag suits the operation, and only then
 * build a cipher for that one call.
 */
#include "foundation/qvencrypt/StoredDataEncryptionLowLevel.h"

#include <mutex>

#include <cryptopp/misc.h>

#include "foundation/qvencrypt/CreateCipher.h"
#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvencrypt/StoredDataKeyFactory.h"

namespace qvencrypt
{

std::shared_ptr<StoredDataEncryptionLowLevel> StoredDataEncryptionLowLevel::Instance()
{
    static std::mutex mutex;
    static std::shared_ptr<StoredDataEncryptionLowLevel> instance;
    // Covers both the creation check and the copy of the pointer, so threads racing on the first
    // call get the same object.
    std::lock_guard lock(mutex);
    if (!instance)
    {
        instance = std::make_shared<StoredDataEncryptionLowLevel>();
    }
    return instance;
}

std::uint64_t StoredDataEncryptionLowLevel::GenerateSymmetricKey(bool wrapping)
{
    RandomSource random;
    return m_store.AddKey(std::make_shared<CryptoKeyAES>(wrapping, random));
}

std::uint64_t StoredDataEncryptionLowLevel::GenerateKeyPair(bool wrapping)
{
    RandomSource random;
    return m_store.AddKey(std::make_shared<CryptoKeyRSA>(wrapping, random, CryptoKeyRSA::kGeneratedModulusBits));
}

std::uint64_t StoredDataEncryptionLowLevel::ImportPublicKey(const qvstd::ByteArray& packed)
{
    auto key = StoredDataKeyFactory::ImportKey(packed);
    // The wrapping flag alone is not enough: a key with private material is refused too, before it
    // gets an id.
    if (!key->IsWrappingKey() || key->IsPrivate())
    {
        throw CryptoException("StoredDataEncryptionLowLevel::ImportPublicKey: not a valid key to import!",
                              CryptoException::kInvalidKey);
    }
    return m_store.AddKey(std::move(key));
}

// Turns the store's null result into an exception, so callers can dereference at once. The
// returned shared pointer keeps the key alive even if its id is removed meanwhile.
std::shared_ptr<ICryptoKey> StoredDataEncryptionLowLevel::GetExistingKey(std::uint64_t id) const
{
    auto key = m_store.GetKey(id);
    if (!key)
    {
        throw CryptoException("StoredDataKeyHandle: no key set", CryptoException::kInvalidKey);
    }
    return key;
}

qvstd::ByteArray StoredDataEncryptionLowLevel::EncryptData(std::uint64_t keyId, const qvstd::ByteArray& plaintext,
                                                           BlockCipherMode mode)
{
    auto key = GetExistingKey(keyId);
    if (key->IsWrappingKey())
    {
        throw CryptoException("StoredDataEncryptionLowLevel::EncryptData: wrapping key used!",
                              CryptoException::kWrappingKeyUsed);
    }
    RandomSource random;
    return CreateCipher(std::move(key), mode)->Encrypt(plaintext, random);
}

qvstd::ByteArray StoredDataEncryptionLowLevel::ExportSecretKey(std::uint64_t wrappingKeyId, std::uint64_t keyId,
                                                               BlockCipherMode mode)
{
    auto wrappingKey = GetExistingKey(wrappingKeyId);
    if (!wrappingKey->IsWrappingKey())
    {
        throw CryptoException("StoredDataEncryptionLowLevel::ExportSecretKey: Data key used for Export!",
                              CryptoException::kDataKeyUsed);
    }
    // Only the encrypting key's use is checked; the key being exported may be a data key or itself
    // a wrapping key.
    const auto key = GetExistingKey(keyId);
    // This array holds the key material unencrypted, so the normal path and the catch block both
    // wipe it. The wipe has to come after Encrypt has read it.
    qvstd::ByteArray packed = key->PackKey();
    RandomSource random;
    try
    {
        qvstd::ByteArray wrapped = CreateCipher(std::move(wrappingKey), mode)->Encrypt(packed, random);
        CryptoPP::SecureWipeBuffer(packed.Data(), packed.size());
        return wrapped;
    }
    catch (...)
    {
        CryptoPP::SecureWipeBuffer(packed.Data(), packed.size());
        throw;
    }
}

}  // namespace qvencrypt
