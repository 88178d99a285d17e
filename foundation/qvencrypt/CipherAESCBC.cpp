/*
 * Turns a byte array into a CBC message led by its vector, and back. The two overrides only supply
 * the stored key's bytes; the work sits in the WithKey pair, which a derived cipher can call with
 * a key of its own. Each call builds its own cipher object, and library errors leave as
 * CryptoException: kCipherError when encrypting, kInvalidData when decrypting.
 */
#include "foundation/qvencrypt/CipherAESCBC.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include "foundation/qvencrypt/CryptoException.h"

namespace qvencrypt
{

CipherAESCBC::CipherAESCBC(std::shared_ptr<ICryptoKey> key) : m_key(std::move(key))
{
    if (!m_key || !KeyType::IsAES(m_key->GetKeyType()))
    {
        throw CryptoException("StoredDataCipherAES: Non AES key in AES crypto", CryptoException::kCipherError);
    }
}

qvstd::ByteArray CipherAESCBC::Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random)
{
    return EncryptWithKey(plaintext, m_key->GetKeyBytes(), random);
}

qvstd::ByteArray CipherAESCBC::Decrypt(const qvstd::ByteArray& ciphertext, IRandomSource&)
{
    return DecryptWithKey(ciphertext, m_key->GetKeyBytes());
}

qvstd::ByteArray CipherAESCBC::EncryptWithKey(const qvstd::ByteArray& plaintext, const CryptoPP::SecByteBlock& key,
                                              IRandomSource& random)
{
    if (plaintext.IsEmpty())
    {
        return {};
    }
    // The + 1 makes room for padding, which takes a whole block when the plaintext ends on a block
    // boundary: 20 bytes give 16 + 2 * 16 = 48, and so do 16 bytes.
    const std::size_t length = kBlockSize + (plaintext.size() / kBlockSize + 1) * kBlockSize;
    qvstd::ByteArray output(length, qvstd::ByteArray::Uninitialized);
    try
    {
        // The vector is generated in the output's first block, where the cipher reads it, so this
        // must come before the cipher is built.
        random.CreateGenerator()->GenerateBlock(output.Data(), kBlockSize);
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), output.Data());
        CryptoPP::ArraySink* sink = new CryptoPP::ArraySink(output.Data() + kBlockSize, length - kBlockSize);
        // The true pumps all input through inside the constructor, so the output is filled once it
        // returns. The source owns the filter, and the filter owns the sink.
        CryptoPP::StringSource source(
            plaintext.Data(), plaintext.size(), true,
            new CryptoPP::StreamTransformationFilter(cipher, sink, CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    }
    catch (const CryptoPP::Exception& error)
    {
        throw CryptoException(QuotedDetail("StoredDataCipherAES: Encryption failed, error: ", error.what()),
                              CryptoException::kCipherError);
    }
    return output;
}

qvstd::ByteArray CipherAESCBC::DecryptWithKey(const qvstd::ByteArray& ciphertext, const CryptoPP::SecByteBlock& key)
{
    if (ciphertext.IsEmpty())
    {
        return {};
    }
    // The shortest message is the vector and one padded block, 32 bytes.
    if (ciphertext.Size() < 2 * kBlockSize)
    {
        throw CryptoException("StoredDataCipherAES: Invalid Ciphertext, ciphertext too short",
                              CryptoException::kInvalidData);
    }
    if (ciphertext.Size() % kBlockSize != 0)
    {
        throw CryptoException("StoredDataCipherAES: Invalid Ciphertext length, not multiple of blocksize : " +
                                  std::to_string(ciphertext.Size()),
                              CryptoException::kInvalidData);
    }
    const std::size_t bodyLength = ciphertext.size() - kBlockSize;
    qvstd::ByteArray plain(bodyLength, qvstd::ByteArray::Uninitialized);
    std::size_t plainLength = 0;
    try
    {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size(), ciphertext.Data());
        CryptoPP::ArraySink* sink = new CryptoPP::ArraySink(plain.Data(), bodyLength);
        CryptoPP::StringSource source(
            ciphertext.Data() + kBlockSize, bodyLength, true,
            new CryptoPP::StreamTransformationFilter(cipher, sink, CryptoPP::StreamTransformationFilter::PKCS_PADDING));
        // Read while source is alive, since it owns the sink. The padding is already removed: a
        // 48-byte message has a 32-byte body and may yield 20 bytes.
        plainLength = static_cast<std::size_t>(sink->TotalPutLength());
    }
    catch (const CryptoPP::Exception& error)
    {
        throw CryptoException(QuotedDetail("StoredDataCipherAES: Invalid Ciphertext, error: ", error.what()),
                              CryptoException::kInvalidData);
    }
    return qvstd::ByteArray(plain.Data(), plainLength);
}

}  // namespace qvencrypt
