#pragma once

#include <string_view>

#include "foundation/qvencrypt/CryptoKey.h"

namespace qvencrypt
{

// A password for CipherPassword: its key bytes are the password's bytes;
// none stand for the empty password. Kept in memory only, never packed.
class CryptoKeyPassword : public CryptoKey
{
public:
    explicit CryptoKeyPassword(std::string_view password);

    bool IsSymmetric() const override { return true; }
    qvstd::ByteArray PackKey() const override { return {}; }
    qvstd::ByteArray PackPublicKey() const override { return {}; }
    std::uint32_t GetKeySize() const override { return static_cast<std::uint32_t>(m_keyBytes.size()); }
};

}  // namespace qvencrypt
