#pragma once

// AES-CBC with a random initialisation vector (format V): the 16-byte
// vector, then the ciphertext with PKCS #7 padding (p bytes of plaintext
// give 16 + (p / 16 + 1) * 16 bytes). An empty plaintext gives an empty
// array. No authentication: a wrong key shows as a padding error or, rarely,
// as wrong plaintext.

#include <memory>

#include <cryptopp/secblock.h>

#include "foundation/qvencrypt/CipherBase.h"
#include "foundation/qvencrypt/ICryptoKey.h"

namespace qvencrypt
{

class CipherAESCBC : public CipherBase
{
public:
    static constexpr std::size_t kBlockSize = 16;

    // Takes AES keys (types 2, 6, 8); others raise CryptoException (code 6).
    explicit CipherAESCBC(std::shared_ptr<ICryptoKey> key);

    using CipherBase::Decrypt;
    using CipherBase::Encrypt;
    qvstd::ByteArray Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random) override;
    // The random source is not used.
    qvstd::ByteArray Decrypt(const qvstd::ByteArray& ciphertext, IRandomSource& random) override;

    virtual qvstd::ByteArray EncryptWithKey(const qvstd::ByteArray& plaintext, const CryptoPP::SecByteBlock& key,
                                            IRandomSource& random);
    virtual qvstd::ByteArray DecryptWithKey(const qvstd::ByteArray& ciphertext, const CryptoPP::SecByteBlock& key);

protected:
    struct WithoutKey
    {
    };
    // For ciphers that bring their own key and use only the two operations
    // above.
    explicit CipherAESCBC(WithoutKey) {}

private:
    const std::shared_ptr<ICryptoKey> m_key;
};

}  // namespace qvencrypt
