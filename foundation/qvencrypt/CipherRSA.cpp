/*
 * Encrypts data longer than one RSA block by looping over pieces, and joins the pieces again on
 * decryption. Encrypt works from the key's public function and Decrypt from its private one. Both
 * create their generator and library object per call, so no message state stays in the cipher.
 * Library errors become CryptoException, with kCipherError for encryption and kInvalidData for
 * decryption.
 */
#include "foundation/qvencrypt/CipherRSA.h"

#include <cryptopp/oaep.h>
#include <cryptopp/sha.h>

#include "foundation/qvencrypt/CryptoException.h"

namespace qvencrypt
{
namespace
{

using Encryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor;
using Decryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Decryptor;

}  // namespace

CipherRSA::CipherRSA(std::shared_ptr<ICryptoKey> key) : m_key(std::move(key))
{
    if (m_key && KeyType::IsRSA(m_key->GetKeyType()))
    {
        // Points into the object that m_key owns, so it stays valid as long as this cipher. A key
        // with an RSA type but another class gives null and is refused below.
        m_rsaKey = dynamic_cast<const CryptoKeyRSA*>(m_key.get());
    }
    if (m_rsaKey == nullptr)
    {
        throw CryptoException("StoredDataCipherRSA: Non RSA key in RSA crypto", CryptoException::kCipherError);
    }
}

qvstd::ByteArray CipherRSA::Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random)
{
    if (plaintext.IsEmpty())
    {
        return {};
    }
    try
    {
        auto generator = random.CreateGenerator();
        const Encryptor encryptor(m_rsaKey->GetPublicFunction());
        const std::size_t blockLength = encryptor.FixedCiphertextLength();
        const std::size_t pieceLength = encryptor.FixedMaxPlaintextLength();
        // A modulus too short for the OAEP overhead leaves no room for data; without this test the
        // division below would be by zero.
        if (pieceLength == 0)
        {
            throw CryptoException(QuotedDetail("StoredDataCipherRSA: Invalid Key, error: ", "modulus too short"),
                                  CryptoException::kInvalidKey);
        }
        // Rounds up: a 256-byte modulus has 214-byte pieces, so 500 bytes give (500 + 213) / 214 =
        // 3 pieces and 768 bytes of output, the last piece holding 72 bytes.
        const std::uint64_t pieces = (plaintext.Size() + pieceLength - 1) / pieceLength;
        qvstd::ByteArray output(static_cast<std::size_t>(pieces * blockLength), qvstd::ByteArray::Uninitialized);
        for (std::uint64_t i = 0; i < pieces; ++i)
        {
            const std::uint64_t offset = i * pieceLength;
            const std::size_t length =
                static_cast<std::size_t>(std::min<std::uint64_t>(pieceLength, plaintext.Size() - offset));
            encryptor.Encrypt(*generator, plaintext.Data() + offset, length, output.Data() + i * blockLength);
        }
        return output;
    }
    catch (const CryptoException&)
    {
        // Lets the kInvalidKey raised above leave with its own code.
        throw;
    }
    catch (const CryptoPP::Exception& error)
    {
        throw CryptoException(QuotedDetail("StoredDataCipherRSA: Encryption failed, error: ", error.what()),
                              CryptoException::kCipherError);
    }
}

qvstd::ByteArray CipherRSA::Decrypt(const qvstd::ByteArray& ciphertext, IRandomSource& random)
{
    const auto& privateFunction = m_rsaKey->GetPrivateFunction();
    // Tested before the shortcut for empty input, so a public key is refused whatever the input.
    if (!m_key->IsPrivate() || !privateFunction)
    {
        throw CryptoException("StoredDataCipherRSA: key is not decryption key!", CryptoException::kInvalidKey);
    }
    if (ciphertext.IsEmpty())
    {
        return {};
    }
    try
    {
        auto generator = random.CreateGenerator();
        const Decryptor decryptor(*privateFunction);
        const std::size_t blockLength = decryptor.FixedCiphertextLength();
        const std::size_t pieceLength = decryptor.FixedMaxPlaintextLength();
        if (pieceLength == 0)
        {
            throw CryptoException(QuotedDetail("StoredDataCipherRSA: Invalid Key, error: ", "modulus too short"),
                                  CryptoException::kInvalidKey);
        }
        // Rounds up so that a trailing part of a block still reaches the decryptor and is not
        // dropped. The 768 bytes from the example in Encrypt give 3 pieces and a 642-byte buffer.
        const std::uint64_t pieces = (ciphertext.Size() + blockLength - 1) / blockLength;
        qvstd::ByteArray plain(static_cast<std::size_t>(pieces * pieceLength), qvstd::ByteArray::Uninitialized);
        std::size_t plainLength = 0;
        for (std::uint64_t i = 0; i < pieces; ++i)
        {
            const std::uint64_t offset = i * blockLength;
            const std::size_t length =
                static_cast<std::size_t>(std::min<std::uint64_t>(blockLength, ciphertext.Size() - offset));
            // Writing at plainLength packs the pieces without gaps, since a piece may hold fewer
            // than pieceLength bytes: 214 + 214 + 72 = 500.
            const CryptoPP::DecodingResult result =
                decryptor.Decrypt(*generator, ciphertext.Data() + offset, length, plain.Data() + plainLength);
            if (!result.isValidCoding)
            {
                // Pieces decrypted earlier already lie in this buffer, so it is wiped before the
                // exception leaves.
                CryptoPP::SecureWipeBuffer(plain.Data(), plain.size());
                throw CryptoException(QuotedDetail("StoredDataCipherRSA: Invalid Ciphertext, error: ",
                                                   "invalid OAEP block " + std::to_string(i)),
                                      CryptoException::kInvalidData);
            }
            plainLength += result.messageLength;
        }
        // Copies only the used bytes, 500 of 642 in the example; this must happen before the wipe.
        qvstd::ByteArray result(plain.Data(), plainLength);
        CryptoPP::SecureWipeBuffer(plain.Data(), plain.size());
        return result;
    }
    catch (const CryptoException&)
    {
        throw;
    }
    catch (const CryptoPP::Exception& error)
    {
        throw CryptoException(QuotedDetail("StoredDataCipherRSA: Invalid Ciphertext, error: ", error.what()),
                              CryptoException::kInvalidData);
    }
}

}  // namespace qvencrypt
