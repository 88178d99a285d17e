#pragma once

// The authenticated ciphers (GCM, CCM, EAX). No associated data; the tag is
// always the full 16 bytes.
//
// Format N (Encrypt, BeginEncryption):
//   0      4 bytes  nonce length L, little-endian
//   4      L bytes  nonce, random
//   4 + L  p bytes  ciphertext
//   then  16 bytes  tag
// An empty plaintext gives an empty array. Format T (EncryptWithNonce and
// the streams that take a nonce) is the ciphertext and the tag only.
//
// The operations that differ between the modes are the last seven virtual
// ones.

#include <cstdint>
#include <memory>
#include <string>

#include <cryptopp/cryptlib.h>

#include "foundation/qvencrypt/CipherBase.h"
#include "foundation/qvencrypt/ICryptoKey.h"
#include "foundation/qvencrypt/IPutableCipher.h"
#include "foundation/qvencrypt/SimpleCipher.h"

namespace qvencrypt
{

class CipherSymmetricAuthenticatedBase : public CipherBase, public SimpleCipher, public IPutableCipher
{
public:
    static constexpr std::size_t kTagLength = 16;
    static constexpr std::size_t kNonceLengthField = 4;

    using CipherBase::Decrypt;
    using CipherBase::Encrypt;
    qvstd::ByteArray Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random) override;
    // Raises CryptoException: code 2 for data too short for their own
    // header, 11 when the tag does not verify, 6 for other failures.
    qvstd::ByteArray Decrypt(const qvstd::ByteArray& ciphertext, IRandomSource& random) override;
    // The nonce must be GetNonceLength bytes, else CryptoException (code 3).
    qvstd::ByteArray EncryptWithNonce(const qvstd::ByteArray& plaintext, const qvstd::ByteArray& nonce) override;
    std::unique_ptr<ICryptoStream> BeginEncryption(IRandomSource& random) override;
    std::unique_ptr<ICryptoStream> BeginEncryptionWithNonce(const qvstd::ByteArray& nonce) override;
    std::unique_ptr<ICryptoStream> BeginDecryption(const qvstd::ByteArray& nonce) override;
    qvstd::ByteArray DecryptWithNonce(const qvstd::ByteArray& ciphertextAndTag, const qvstd::ByteArray& nonce) override;

    virtual std::uint32_t GetNonceLength() const = 0;
    // The tag length the mode announces in advance (0 for EAX, which
    // announces none); the tag written is always 16 bytes.
    virtual std::uint32_t GetTagLength() const = 0;
    virtual std::string GetName() const = 0;
    virtual std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateKeyedEncryptor(
        const qvstd::ByteArray& nonce) const;
    virtual std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateKeyedDecryptor(
        const qvstd::ByteArray& nonce) const;
    virtual std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateEncryption() const = 0;
    virtual std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateDecryption() const = 0;

protected:
    // Takes any key whose IsSymmetric is true; others raise CryptoException
    // (code 6).
    explicit CipherSymmetricAuthenticatedBase(std::shared_ptr<ICryptoKey> key);

    const ICryptoKey& GetKey() const { return *m_key; }

private:
    // Format T of `length` plaintext bytes into `output` (length + 16 bytes).
    void EncryptInto(const std::uint8_t* plaintext, std::size_t length, const qvstd::ByteArray& nonce,
                     std::uint8_t* output) const;
    qvstd::ByteArray DecryptWithNonce(const std::uint8_t* input, std::size_t length,
                                      const qvstd::ByteArray& nonce) const;
    [[noreturn]] void ThrowTooShort() const;
    std::unique_ptr<ICryptoStream> BeginEncryptionStream(const qvstd::ByteArray& nonce, bool writeHeader);

    const std::shared_ptr<ICryptoKey> m_key;
};

}  // namespace qvencrypt
