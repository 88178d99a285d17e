#pragma once

// Encryption under a password: PBKDF2-HMAC-SHA-512 turns the password and a
// random salt into an AES-128 key for the CBC format. 16-bit fields
// little-endian:
//   0  header length h (8)       4  derived key length (16)
//   2  iteration count (2048)    6  salt length s (16)
//   h      salt
//   h + s  the CBC format (vector, ciphertext)
// Decryption uses the header's values as they stand. Each call runs the full
// key derivation; nothing is cached.

#include <cstdint>
#include <memory>

#include "foundation/qvencrypt/CipherAESCBC.h"

namespace qvencrypt
{

class CipherPassword : public CipherAESCBC
{
public:
    static constexpr std::uint16_t kHeaderLength = 8;
    static constexpr std::uint16_t kIterations = 2048;
    static constexpr std::uint16_t kKeyLength = 16;
    static constexpr std::uint16_t kSaltLength = 16;

    // Takes password keys (type 3); others raise CryptoException (code 6).
    explicit CipherPassword(std::shared_ptr<ICryptoKey> key);

    using CipherAESCBC::Decrypt;
    using CipherAESCBC::Encrypt;
    // An empty plaintext gives the header and the salt only.
    qvstd::ByteArray Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random) override;
    qvstd::ByteArray Decrypt(const qvstd::ByteArray& data, IRandomSource& random) override;

private:
    const std::shared_ptr<ICryptoKey> m_passwordKey;
};

// `length` bytes derived with PBKDF2-HMAC-SHA-512 from the password key's
// bytes; a length of 0 or beyond 32 bits raises CryptoException (code 2).
CryptoPP::SecByteBlock StoredDataKeyPassword(const ICryptoKey& password, const qvstd::ByteArray& salt,
                                             std::uint64_t length, std::uint32_t iterations);

}  // namespace qvencrypt
