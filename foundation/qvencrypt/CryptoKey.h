#pragma once

#include <cstdint>

#include "foundation/qvencrypt/ICryptoKey.h"

namespace qvencrypt
{

// The fields every key has; the secret bytes of the symmetric keys live in a
// SecByteBlock, which wipes them when the key dies.
class CryptoKey : public ICryptoKey
{
public:
    std::int32_t GetKeyType() const override { return m_keyType; }
    bool IsPrivate() const override { return m_isPrivate; }
    bool IsWrappingKey() const override { return m_isWrapping; }
    const CryptoPP::SecByteBlock& GetKeyBytes() const override { return m_keyBytes; }

protected:
    CryptoKey(std::int32_t keyType, bool isWrapping) : m_keyType(keyType), m_isWrapping(isWrapping) {}

    bool m_isPrivate = true;
    std::int32_t m_keyType;
    bool m_isWrapping;
    CryptoPP::SecByteBlock m_keyBytes;
};

}  // namespace qvencrypt
