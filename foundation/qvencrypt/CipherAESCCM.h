#pragma once

#include "foundation/qvencrypt/CipherAESAuthenticatedBase.h"

namespace qvencrypt
{

// AES-CCM (NIST SP 800-38C): 13-byte nonce (so a 2-byte length field: at most 65,535
// bytes of plaintext per message), 16-byte tag. It needs the message length
// before the data, so it has no decrypting stream (std::runtime_error "Not
// supported") and no encrypting ones (CryptoException, code 6).
class CipherAESCCM : public CipherAESAuthenticatedBase
{
public:
    explicit CipherAESCCM(std::shared_ptr<ICryptoKey> key) : CipherAESAuthenticatedBase(std::move(key)) {}

    std::uint32_t GetNonceLength() const override { return 13; }
    std::uint32_t GetTagLength() const override { return 16; }
    std::string GetName() const override { return "CipherAESCCM"; }
    std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateEncryption() const override;
    std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateDecryption() const override;
};

}  // namespace qvencrypt
