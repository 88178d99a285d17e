#pragma once

#include <cstdint>
#include <string>

#include "foundation/qvencrypt/EncryptionError.h"

namespace qvencrypt
{

// The one exception type of this namespace: a fixed text and a crypto error
// code, separate from the program error code (5) of the base.
class CryptoException : public EncryptionError
{
public:
    // Malformed or unauthentic input data.
    static constexpr std::int32_t kInvalidData = 2;
    // A bad key or argument.
    static constexpr std::int32_t kInvalidKey = 3;
    // A data key where a wrapping key is needed.
    static constexpr std::int32_t kDataKeyUsed = 4;
    // A wrapping key where a data key is needed.
    static constexpr std::int32_t kWrappingKeyUsed = 5;
    // A key of the wrong kind for a cipher, a library failure while
    // encrypting or decrypting, a reused key id.
    static constexpr std::int32_t kCipherError = 6;
    static constexpr std::int32_t kKeyTooLarge = 8;
    // An authentication tag that does not verify.
    static constexpr std::int32_t kVerificationFailed = 11;

    CryptoException(std::string message, std::int32_t cryptoErrorCode)
        : EncryptionError(std::move(message)), m_cryptoErrorCode(cryptoErrorCode)
    {
    }

    std::int32_t GetCryptoErrorCode() const noexcept { return m_cryptoErrorCode; }

private:
    std::int32_t m_cryptoErrorCode;
};

// "<text>\"<detail>\"": the form of the messages that carry a library's text.
inline std::string QuotedDetail(const std::string& text, const std::string& detail)
{
    return text + "\"" + detail + "\"";
}

}  // namespace qvencrypt
