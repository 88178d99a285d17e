/*
 * Wraps the CBC format in a header that records how its key was derived from a password.
 * Encrypting draws a new salt, derives a key from it and joins header, salt and body in one array.
 * Decrypting reads the header back and repeats the same derivation before it hands the body to the
 * CBC code.
 */
#include "foundation/qvencrypt/CipherPassword.h"

#include <cstring>
#include <limits>

#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/StoredDataKey.h"

namespace qvencrypt
{

CryptoPP::SecByteBlock StoredDataKeyPassword(const ICryptoKey& password, const qvstd::ByteArray& salt,
                                             std::uint64_t length, std::uint32_t iterations)
{
    if (length == 0 || length > std::numeric_limits<std::uint32_t>::max())
    {
        throw CryptoException("StoredDataKeyPassword:: invalid requested keylength", CryptoException::kInvalidData);
    }
    CryptoPP::SecByteBlock derived(static_cast<std::size_t>(length));
    const CryptoPP::SecByteBlock& secret = password.GetKeyBytes();
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512> pbkdf2;
    // The time limit of 0.0 leaves the iteration count to set the work; the 0 after the output
    // size is a purpose byte that PBKDF2 does not use.
    pbkdf2.DeriveKey(derived.data(), derived.size(), 0, secret.data(), secret.size(), salt.Data(), salt.size(),
                     iterations, 0.0);
    return derived;
}

// The WithoutKey constructor leaves the base class's own m_key null, so this class must go through
// EncryptWithKey and DecryptWithKey, not the base's Encrypt and Decrypt, which read that key.
CipherPassword::CipherPassword(std::shared_ptr<ICryptoKey> key)
    : CipherAESCBC(WithoutKey{}), m_passwordKey(std::move(key))
{
    if (!m_passwordKey || m_passwordKey->GetKeyType() != KeyType::kPassword)
    {
        throw CryptoException("StoredDataCipherPassword: Non Password key in Password crypto",
                              CryptoException::kCipherError);
    }
}

qvstd::ByteArray CipherPassword::Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random)
{
    qvstd::ByteArray salt(kSaltLength, qvstd::ByteArray::Uninitialized);
    random.CreateGenerator()->GenerateBlock(salt.Data(), salt.size());
    const CryptoPP::SecByteBlock key = StoredDataKeyPassword(*m_passwordKey, salt, kKeyLength, kIterations);
    const qvstd::ByteArray body = EncryptWithKey(plaintext, key, random);

    // For 20 bytes of plaintext the body has 48 bytes, so the output has 8 + 16 + 48 = 72.
    qvstd::ByteArray output(kHeaderLength + kSaltLength + body.size(), qvstd::ByteArray::Uninitialized);
    std::uint8_t* bytes = output.Data();
    WriteUInt16LE(bytes, kHeaderLength);
    WriteUInt16LE(bytes + 2, kIterations);
    WriteUInt16LE(bytes + 4, kKeyLength);
    WriteUInt16LE(bytes + 6, kSaltLength);
    std::memcpy(bytes + kHeaderLength, salt.Data(), kSaltLength);
    if (!body.IsEmpty())
    {
        std::memcpy(bytes + kHeaderLength + kSaltLength, body.Data(), body.size());
    }
    return output;
}

qvstd::ByteArray CipherPassword::Decrypt(const qvstd::ByteArray& data, IRandomSource&)
{
    if (data.Size() < kHeaderLength)
    {
        throw CryptoException("StoredDataCipherPassword::Decrypt: invalid ciphertext", CryptoException::kInvalidData);
    }
    const std::uint8_t* bytes = data.Data();
    const std::uint64_t headerLength = ReadUInt16LE(bytes);
    const std::uint32_t iterations = ReadUInt16LE(bytes + 2);
    const std::uint64_t keyLength = ReadUInt16LE(bytes + 4);
    const std::uint64_t saltLength = ReadUInt16LE(bytes + 6);
    // The sum of two 16-bit values cannot wrap in 64 bits, and this test keeps the subtraction for
    // the body length below from going under zero.
    if (data.Size() < headerLength + saltLength)
    {
        throw CryptoException("StoredDataCipherPassword::Decrypt: invalid ciphertext (too small)",
                              CryptoException::kInvalidData);
    }
    const qvstd::ByteArray salt(bytes + headerLength, static_cast<std::size_t>(saltLength));
    const std::uint64_t bodyOffset = headerLength + saltLength;
    const qvstd::ByteArray body(bytes + bodyOffset, static_cast<std::size_t>(data.Size() - bodyOffset));
    // The stored key length is passed on as read: 0 is refused by the derivation, and a length AES
    // does not have, such as 20, by the cipher's key setup once there is a body to decrypt.
    const CryptoPP::SecByteBlock key = StoredDataKeyPassword(*m_passwordKey, salt, keyLength, iterations);
    return DecryptWithKey(body, key);
}

}  // namespace qvencrypt
