/*
 * Loads a MAC key from its packed form and packs it back, both through StoredDataKey.
 */
#include "foundation/qvencrypt/CryptoKeyMAC.h"

#include "foundation/qvencrypt/StoredDataKey.h"

namespace qvencrypt
{

CryptoKeyMAC::CryptoKeyMAC(const qvstd::ByteArray& packed) : CryptoKey(KeyType::kMAC, false)
{
    const StoredDataKey::Header header = StoredDataKey::ReadHeader(packed, KeyType::kMAC);
    m_isPrivate = header.IsPrivate();
    m_isWrapping = header.IsWrapping();
    // Takes whatever length the header gives, unlike the AES key with its three sizes.
    m_keyBytes.Assign(packed.Data() + header.headerLength, header.dataLength);
}

qvstd::ByteArray CryptoKeyMAC::PackKey() const
{
    return StoredDataKey::Pack(m_keyType, m_isPrivate, m_isWrapping, m_keyBytes.data(), m_keyBytes.size());
}

}  // namespace qvencrypt
