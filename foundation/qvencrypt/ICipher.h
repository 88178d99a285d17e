#pragma once

// Encrypts and decrypts byte arrays with one key. A cipher keeps no state
// between calls (each call builds its own library objects over a key that no
// longer changes), so one cipher may serve several threads at once.
// Every failure raises CryptoException; a decryption that fails never
// returns data.

#include <cstdint>

#include "foundation/qvencrypt/IRandomSource.h"
#include "foundation/qvstd/ByteArray.h"

namespace qvencrypt
{

// Used by AES keys only.
enum class BlockCipherMode : std::uint32_t
{
    CBC = 1,
    CCM = 2,
    EAX = 3,
    GCM = 4,
};

class ICipher
{
public:
    virtual ~ICipher() = default;

    // The random source serves nonces, initialisation vectors, salts and RSA
    // padding; decryptions other than RSA ignore it.
    virtual qvstd::ByteArray Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random) = 0;
    // The same bytes; the result is the caller's own copy.
    virtual qvstd::ByteArrayWrapper Encrypt(const qvstd::ByteArrayWrapper& plaintext, IRandomSource& random) = 0;
    virtual qvstd::ByteArray Decrypt(const qvstd::ByteArray& ciphertext, IRandomSource& random) = 0;
    virtual qvstd::ByteArrayWrapper Decrypt(const qvstd::ByteArrayWrapper& ciphertext, IRandomSource& random) = 0;
};

}  // namespace qvencrypt
