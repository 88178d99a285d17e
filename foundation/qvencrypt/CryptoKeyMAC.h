#pragma once

#include "foundation/qvencrypt/CryptoKey.h"

namespace qvencrypt
{

// A MAC key of any length. No cipher takes it.
class CryptoKeyMAC : public CryptoKey
{
public:
    // From a packed key of type 7; raises CryptoException (code 3) for a
    // malformed one.
    explicit CryptoKeyMAC(const qvstd::ByteArray& packed);

    bool IsSymmetric() const override { return false; }
    qvstd::ByteArray PackKey() const override;
    qvstd::ByteArray PackPublicKey() const override { return {}; }
    std::uint32_t GetKeySize() const override { return static_cast<std::uint32_t>(m_keyBytes.size()); }
};

}  // namespace qvencrypt
