#pragma once

#include "foundation/qvencrypt/CryptoKey.h"
#include "foundation/qvencrypt/IRandomSource.h"

namespace qvencrypt
{

// An AES key of 16, 24 or 32 bytes (AES-128, -192, -256).
class CryptoKeyAES : public CryptoKey
{
public:
    static constexpr std::size_t kGeneratedKeyLength = 32;

    // From a packed key of type 2; raises CryptoException (code 3) for a
    // malformed one.
    explicit CryptoKeyAES(const qvstd::ByteArray& packed);
    // A new key of 32 random bytes.
    CryptoKeyAES(bool isWrapping, IRandomSource& random);

    bool IsSymmetric() const override { return true; }
    qvstd::ByteArray PackKey() const override;
    qvstd::ByteArray PackPublicKey() const override { return {}; }
    std::uint32_t GetKeySize() const override { return static_cast<std::uint32_t>(m_keyBytes.size()); }
};

}  // namespace qvencrypt
