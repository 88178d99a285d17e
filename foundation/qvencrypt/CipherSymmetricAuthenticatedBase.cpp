/*
 * Carries the message handling shared by the authenticated ciphers, while derived classes supply
 * the name, the nonce length and cipher objects without a key. Whole messages go through
 * EncryptInto and the pointer form of DecryptWithNonce; the other forms add or parse a header of
 * nonce length and nonce around them. Streams instead build a chain of library filters and hand it
 * to a CryptoStream. Each operation keys a new cipher object, so the only state shared between
 * calls is the key.
 */
#include "foundation/qvencrypt/CipherSymmetricAuthenticatedBase.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <boost/format.hpp>

#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/CryptoStream.h"
#include "foundation/qvencrypt/StoredDataKey.h"

namespace qvencrypt
{
namespace
{

// Fills %1% with the cipher name and %2% with the detail in double quotes, as in CipherAESGCM:
// Invalid Ciphertext, error: "Ciphertext too short".
std::string Text(const char* format, const std::string& name, const std::string& detail)
{
    return (boost::format(format) % name % ("\"" + detail + "\"")).str();
}

constexpr const char* kInvalidCiphertext = "%1%: Invalid Ciphertext, error: %2%";
constexpr const char* kEncryptError = "%1%: Error Encrypting plaintext, error: %2%";
constexpr const char* kVerificationFailed = "%1%: Verification Failed!, error: %2%";
constexpr const char* kDecryptError = "%1%: Error Decrypting ciphertext, error: %2%";
// What the library's verifying filter says when a tag does not verify.
constexpr const char* kTagMismatch = "HashVerificationFilter: message hash or MAC not valid";

}  // namespace

CipherSymmetricAuthenticatedBase::CipherSymmetricAuthenticatedBase(std::shared_ptr<ICryptoKey> key)
    : m_key(std::move(key))
{
    // The null test comes first because the second test calls through the pointer; later methods
    // use m_key without testing it again.
    if (!m_key || !m_key->IsSymmetric())
    {
        throw CryptoException("CipherSymmetricAuthenticatedBase: Non symmetric key in symmetrtic cipher",
                              CryptoException::kCipherError);
    }
}

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherSymmetricAuthenticatedBase::CreateKeyedEncryptor(
    const qvstd::ByteArray& nonce) const
{
    // A wrong nonce length is reported as kInvalidKey, not kCipherError; the callers rethrow
    // CryptoException untouched so that this code survives.
    if (nonce.Size() != GetNonceLength())
    {
        throw CryptoException(Text(kEncryptError, GetName(), "Invalid nonce length"), CryptoException::kInvalidKey);
    }
    auto cipher = CreateEncryption();
    const CryptoPP::SecByteBlock& key = m_key->GetKeyBytes();
    cipher->SetKeyWithIV(key.data(), key.size(), nonce.Data(), nonce.size());
    return cipher;
}

// Unlike the encrypting side, this does not compare the nonce with GetNonceLength(). A length the
// library refuses surfaces as a library exception, which the callers turn into CryptoException.
std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherSymmetricAuthenticatedBase::CreateKeyedDecryptor(
    const qvstd::ByteArray& nonce) const
{
    auto cipher = CreateDecryption();
    const CryptoPP::SecByteBlock& key = m_key->GetKeyBytes();
    // A nonce read from received data may be empty; the library wants a
    // pointer all the same.
    static const std::uint8_t kNoNonce = 0;
    cipher->SetKeyWithIV(key.data(), key.size(), nonce.IsEmpty() ? &kNoNonce : nonce.Data(), nonce.size());
    return cipher;
}

// Writes the ciphertext and then the tag, so output must have room for length + kTagLength bytes.
void CipherSymmetricAuthenticatedBase::EncryptInto(const std::uint8_t* plaintext, std::size_t length,
                                                   const qvstd::ByteArray& nonce, std::uint8_t* output) const
{
    try
    {
        auto cipher = CreateKeyedEncryptor(nonce);
        // CCM works the message length into its first block, so it must be told after the key and
        // nonce are set and before any data. The zeros stand for no header and no footer data.
        if (cipher->NeedsPrespecifiedDataLengths())
        {
            cipher->SpecifyDataLengths(0, length, 0);
        }
        // An empty message skips the data step but still gets its tag below.
        if (length > 0)
        {
            cipher->ProcessData(output, plaintext, length);
        }
        cipher->TruncatedFinal(output + length, kTagLength);
    }
    catch (const CryptoException&)
    {
        throw;
    }
    catch (const CryptoPP::Exception& error)
    {
        throw CryptoException(Text(kEncryptError, GetName(), error.what()), CryptoException::kCipherError);
    }
}

qvstd::ByteArray CipherSymmetricAuthenticatedBase::Encrypt(const qvstd::ByteArray& plaintext, IRandomSource& random)
{
    // Empty input gives empty output with no nonce or tag, and Decrypt maps empty back to empty;
    // such a message therefore carries no authentication.
    if (plaintext.IsEmpty())
    {
        return {};
    }
    const std::uint32_t nonceLength = GetNonceLength();
    qvstd::ByteArray nonce(nonceLength, qvstd::ByteArray::Uninitialized);
    random.CreateGenerator()->GenerateBlock(nonce.Data(), nonceLength);
    // Written in place: one allocation at the final size.
    qvstd::ByteArray output(kNonceLengthField + nonceLength + plaintext.size() + kTagLength,
                            qvstd::ByteArray::Uninitialized);
    // With GCM, 20 bytes of plaintext give 4 + 12 + 20 + 16 = 52 bytes, and the length field reads
    // 0C 00 00 00.
    WriteUInt32LE(output.Data(), nonceLength);
    std::memcpy(output.Data() + kNonceLengthField, nonce.Data(), nonceLength);
    EncryptInto(plaintext.Data(), plaintext.size(), nonce, output.Data() + kNonceLengthField + nonceLength);
    return output;
}

// The nonce is not part of the output, so the caller has to keep it for decryption and must not
// use it twice under one key. Empty plaintext has no shortcut here and gives the tag alone.
qvstd::ByteArray CipherSymmetricAuthenticatedBase::EncryptWithNonce(const qvstd::ByteArray& plaintext,
                                                                    const qvstd::ByteArray& nonce)
{
    qvstd::ByteArray output(plaintext.size() + kTagLength, qvstd::ByteArray::Uninitialized);
    EncryptInto(plaintext.Data(), plaintext.size(), nonce, output.Data());
    return output;
}

void CipherSymmetricAuthenticatedBase::ThrowTooShort() const
{
    throw CryptoException(Text(kInvalidCiphertext, GetName(), "Ciphertext too short"), CryptoException::kInvalidData);
}

qvstd::ByteArray CipherSymmetricAuthenticatedBase::Decrypt(const qvstd::ByteArray& ciphertext, IRandomSource&)
{
    if (ciphertext.IsEmpty())
    {
        return {};
    }
    const std::uint64_t size = ciphertext.Size();
    if (size < kNonceLengthField)
    {
        ThrowTooShort();
    }
    // Held in 64 bits so that the sum below cannot wrap: a stored length of 0xFFFFFFFF gives
    // 4294967299, which fails the size test.
    const std::uint64_t nonceLength = ReadUInt32LE(ciphertext.Data());
    // A nonce that ends exactly at the end of the data passes here; the empty rest is then refused
    // by DecryptWithNonce, which wants a whole tag.
    if (kNonceLengthField + nonceLength > size)
    {
        ThrowTooShort();
    }
    // Uses the length stored in the message, not GetNonceLength().
    const qvstd::ByteArray nonce(ciphertext.Data() + kNonceLengthField, static_cast<std::size_t>(nonceLength));
    const std::uint64_t bodyOffset = kNonceLengthField + nonceLength;
    return DecryptWithNonce(ciphertext.Data() + bodyOffset, static_cast<std::size_t>(size - bodyOffset), nonce);
}

qvstd::ByteArray CipherSymmetricAuthenticatedBase::DecryptWithNonce(const qvstd::ByteArray& ciphertextAndTag,
                                                                    const qvstd::ByteArray& nonce)
{
    return DecryptWithNonce(ciphertextAndTag.Data(), ciphertextAndTag.size(), nonce);
}

qvstd::ByteArray CipherSymmetricAuthenticatedBase::DecryptWithNonce(const std::uint8_t* input, std::size_t length,
                                                                    const qvstd::ByteArray& nonce) const
{
    // Without a whole tag there is nothing to verify.
    if (length < kTagLength)
    {
        ThrowTooShort();
    }
    // The tag takes the last kTagLength bytes: 36 bytes of input with a 16-byte tag hold a 20-byte
    // message.
    const std::size_t messageLength = length - kTagLength;
    qvstd::ByteArray plain(messageLength, qvstd::ByteArray::Uninitialized);
    bool verified = false;
    try
    {
        auto cipher = CreateKeyedDecryptor(nonce);
        if (cipher->NeedsPrespecifiedDataLengths())
        {
            cipher->SpecifyDataLengths(0, messageLength, 0);
        }
        if (messageLength > 0)
        {
            cipher->ProcessData(plain.Data(), input, messageLength);
        }
        // The tag can be checked only after all data has been processed. The result comes back as
        // a bool, so a mismatch does not take the catch path below but the test after it.
        verified = cipher->TruncatedVerify(input + messageLength, kTagLength);
    }
    catch (const CryptoPP::Exception& error)
    {
        // An integrity error thrown by the library gets the same code as a failed check below, so
        // callers can tell altered data from other failures by kVerificationFailed.
        if (error.GetErrorType() == CryptoPP::Exception::DATA_INTEGRITY_CHECK_FAILED)
        {
            throw CryptoException(Text(kVerificationFailed, GetName(), error.what()),
                                  CryptoException::kVerificationFailed);
        }
        throw CryptoException(Text(kDecryptError, GetName(), error.what()), CryptoException::kCipherError);
    }
    if (!verified)
    {
        // Nothing of an unauthentic message stays behind.
        CryptoPP::SecureWipeBuffer(plain.Data(), plain.size());
        throw CryptoException(Text(kVerificationFailed, GetName(), kTagMismatch), CryptoException::kVerificationFailed);
    }
    return plain;
}

// Builds the chain filter, redirector, sink, buffer, and with writeHeader puts the nonce header in
// front. The cipher is keyed first, so a wrong nonce length is reported before a missing stream
// support.
std::unique_ptr<ICryptoStream> CipherSymmetricAuthenticatedBase::BeginEncryptionStream(const qvstd::ByteArray& nonce,
                                                                                       bool writeHeader)
{
    try
    {
        auto cipher = CreateKeyedEncryptor(nonce);
        if (cipher->NeedsPrespecifiedDataLengths())
        {
            // The lengths are not known before the stream ends.
            throw CryptoException(Text(kEncryptError, GetName(), "Not supported"), CryptoException::kCipherError);
        }
        auto buffer = std::make_shared<std::stringstream>();
        if (writeHeader)
        {
            // The header goes directly into the buffer, past the filter, so it stays unencrypted
            // and comes before the first ciphertext byte. It has the layout that Decrypt parses.
            std::uint8_t length[kNonceLengthField];
            WriteUInt32LE(length, static_cast<std::uint32_t>(nonce.size()));
            buffer->write(reinterpret_cast<const char*>(length), sizeof(length));
            buffer->write(reinterpret_cast<const char*>(nonce.Data()), static_cast<std::streamsize>(nonce.size()));
        }
        auto sink = std::make_shared<CryptoPP::FileSink>(*buffer);
        // The filter owns the redirector but only refers to the cipher, as the redirector does to
        // the sink and the sink to the buffer. The false keeps the tag as the only addition to the
        // ciphertext.
        auto filter = std::make_shared<CryptoPP::AuthenticatedEncryptionFilter>(
            *cipher, new CryptoPP::Redirector(*sink), false, static_cast<int>(kTagLength));
        // All four objects move into the stream together because they refer to each other;
        // releasing one early would leave a dangling reference in the chain.
        return std::make_unique<CryptoStream>(std::move(sink), std::move(filter), std::move(cipher), std::move(buffer));
    }
    catch (const CryptoException&)
    {
        throw;
    }
    catch (const CryptoPP::Exception& error)
    {
        throw CryptoException(Text(kEncryptError, GetName(), error.what()), CryptoException::kCipherError);
    }
}

// Draws its own nonce and writes it into the stream, so the finished output can be passed to
// Decrypt as it is.
std::unique_ptr<ICryptoStream> CipherSymmetricAuthenticatedBase::BeginEncryption(IRandomSource& random)
{
    qvstd::ByteArray nonce(GetNonceLength(), qvstd::ByteArray::Uninitialized);
    random.CreateGenerator()->GenerateBlock(nonce.Data(), nonce.size());
    return BeginEncryptionStream(nonce, true);
}

// Writes no header: the output is ciphertext and tag, the form that DecryptWithNonce takes with
// the same nonce.
std::unique_ptr<ICryptoStream> CipherSymmetricAuthenticatedBase::BeginEncryptionWithNonce(const qvstd::ByteArray& nonce)
{
    return BeginEncryptionStream(nonce, false);
}

std::unique_ptr<ICryptoStream> CipherSymmetricAuthenticatedBase::BeginDecryption(const qvstd::ByteArray& nonce)
{
    // A throwaway cipher object answers this without a key, so the unsupported case is reported
    // before the nonce is looked at.
    if (CreateDecryption()->NeedsPrespecifiedDataLengths())
    {
        throw std::runtime_error("Not supported");
    }
    try
    {
        auto cipher = CreateKeyedDecryptor(nonce);
        auto buffer = std::make_shared<std::stringstream>();
        auto sink = std::make_shared<CryptoPP::FileSink>(*buffer);
        // MAC_AT_END makes the filter hold back the last kTagLength bytes of input as the tag.
        // Decrypted bytes reach the buffer before that tag is compared, unlike in
        // DecryptWithNonce, so they count as verified only once the message has ended without an
        // exception.
        auto filter = std::make_shared<CryptoPP::AuthenticatedDecryptionFilter>(
            *cipher, new CryptoPP::Redirector(*sink),
            CryptoPP::AuthenticatedDecryptionFilter::MAC_AT_END |
                CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION,
            static_cast<int>(kTagLength));
        return std::make_unique<CryptoStream>(std::move(sink), std::move(filter), std::move(cipher), std::move(buffer));
    }
    catch (const CryptoPP::Exception& error)
    {
        // Covers only the setup of the chain; a tag mismatch is thrown later, when the stream's
        // message ends, and does not pass through here.
        throw CryptoException(Text(kDecryptError, GetName(), error.what()), CryptoException::kCipherError);
    }
}

}  // namespace qvencrypt
