/*
 * Builds an AES key from its packed form or from fresh random bytes, and packs it again through
 * StoredDataKey.
 */
#include "foundation/qvencrypt/CryptoKeyAES.h"

#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/StoredDataKey.h"

namespace qvencrypt
{

CryptoKeyAES::CryptoKeyAES(const qvstd::ByteArray& packed) : CryptoKey(KeyType::kAES, false)
{
    const StoredDataKey::Header header = StoredDataKey::ReadHeader(packed, KeyType::kAES);
    // The header's flags replace the values the base constructor set, private and not wrapping.
    m_isPrivate = header.IsPrivate();
    m_isWrapping = header.IsWrapping();
    if (header.dataLength != 16 && header.dataLength != 24 && header.dataLength != 32)
    {
        throw CryptoException("CryptoKeyAES: Invalid Keylength for AES Key: " + std::to_string(header.dataLength),
                              CryptoException::kInvalidKey);
    }
    // Copies the bytes, so the key does not depend on packed afterwards.
    m_keyBytes.Assign(packed.Data() + header.headerLength, header.dataLength);
}

CryptoKeyAES::CryptoKeyAES(bool isWrapping, IRandomSource& random) : CryptoKey(KeyType::kAES, isWrapping)
{
    auto generator = random.CreateGenerator();
    // New only sizes the block; GenerateBlock then fills all 32 bytes.
    m_keyBytes.New(kGeneratedKeyLength);
    generator->GenerateBlock(m_keyBytes.data(), m_keyBytes.size());
}

qvstd::ByteArray CryptoKeyAES::PackKey() const
{
    return StoredDataKey::Pack(m_keyType, m_isPrivate, m_isWrapping, m_keyBytes.data(), m_keyBytes.size());
}

}  // namespace qvencrypt
