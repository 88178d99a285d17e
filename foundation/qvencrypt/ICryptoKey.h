#pragma once

// A key of this namespace. Keys do not change after construction and may be
// shared between threads and ciphers. Secret bytes live in wiped memory and
// never reach a log line.

#include <cstdint>

#include <cryptopp/secblock.h>

#include "foundation/qvstd/ByteArray.h"

namespace qvencrypt
{

// The values of ICryptoKey::GetKeyType.
namespace KeyType
{
inline constexpr std::int32_t kRSA = 1;
inline constexpr std::int32_t kAES = 2;
inline constexpr std::int32_t kPassword = 3;
inline constexpr std::int32_t kRSAOther = 5;
inline constexpr std::int32_t kAESOther = 6;
inline constexpr std::int32_t kMAC = 7;
// Accepted by the AES cipher constructors, refused by CreateCipher.
inline constexpr std::int32_t kAESConstructorOnly = 8;

inline bool IsAES(std::int32_t type)
{
    return type == kAES || type == kAESOther || type == kAESConstructorOnly;
}
inline bool IsRSA(std::int32_t type)
{
    return type == kRSA || type == kRSAOther;
}
}  // namespace KeyType

class ICryptoKey
{
public:
    virtual ~ICryptoKey() = default;

    virtual std::int32_t GetKeyType() const = 0;
    // Holds private or secret material.
    virtual bool IsPrivate() const = 0;
    virtual bool IsSymmetric() const = 0;
    // Used only to protect other keys.
    virtual bool IsWrappingKey() const = 0;
    // The packed key with all its material.
    virtual qvstd::ByteArray PackKey() const = 0;
    // The packed public part; empty for symmetric keys.
    virtual qvstd::ByteArray PackPublicKey() const = 0;
    // The key length in bytes.
    virtual std::uint32_t GetKeySize() const = 0;
    // The secret bytes of AES, MAC and password keys; empty for RSA keys.
    virtual const CryptoPP::SecByteBlock& GetKeyBytes() const = 0;
};

}  // namespace qvencrypt
