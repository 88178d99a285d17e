/*
 * Wraps ids of the shared key store in copyable handles and forwards each operation to the store's
 * single instance. Generating or importing yields an id owned by a ScopedKeyID, whose destructor
 * takes the key out of the store. Encrypt and ExportWrapped test for an empty handle first,
 * because without an id there is nothing to look up.
 */
#include "foundation/qvencrypt/StoredDataKeyHandle.h"

#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/StoredDataEncryptionLowLevel.h"

namespace qvencrypt
{

StoredDataKeyHandle::ScopedKeyID::~ScopedKeyID()
{
    StoredDataEncryptionLowLevel::Instance()->GetStore().RemoveKey(m_id);
}

StoredDataKeyHandle StoredDataKeyHandle::GenerateKey(Kind kind, Use use)
{
    const auto instance = StoredDataEncryptionLowLevel::Instance();
    const bool wrapping = use == Use::kWrapping;
    return StoredDataKeyHandle(kind == Kind::kAsymmetric ? instance->GenerateKeyPair(wrapping)
                                                         : instance->GenerateSymmetricKey(wrapping));
}

StoredDataKeyHandle StoredDataKeyHandle::ImportPublicKey(const qvstd::ByteArray& packed)
{
    return StoredDataKeyHandle(StoredDataEncryptionLowLevel::Instance()->ImportPublicKey(packed));
}

qvstd::ByteArray StoredDataKeyHandle::Encrypt(const qvstd::ByteArray& plaintext, BlockCipherMode mode) const
{
    if (!m_id)
    {
        throw CryptoException("StoredDataKeyHandle: no key set", CryptoException::kInvalidKey);
    }
    // This handle holds its id during the call, so other copies going away do not remove the key.
    return StoredDataEncryptionLowLevel::Instance()->EncryptData(m_id->GetId(), plaintext, mode);
}

qvstd::ByteArray StoredDataKeyHandle::ExportWrapped(const StoredDataKeyHandle& wrappingKey, BlockCipherMode mode) const
{
    if (!m_id)
    {
        throw CryptoException("StoredDataKeyHandle: no key set", CryptoException::kInvalidKey);
    }
    // Tested apart from this handle's own key, so the message tells which of the two is empty.
    // ExportSecretKey decides whether the key may wrap.
    if (!wrappingKey.m_id)
    {
        throw CryptoException("StoredDataKeyHandle: invalid wrapping key", CryptoException::kInvalidKey);
    }
    return StoredDataEncryptionLowLevel::Instance()->ExportSecretKey(wrappingKey.m_id->GetId(), m_id->GetId(), mode);
}

}  // namespace qvencrypt
