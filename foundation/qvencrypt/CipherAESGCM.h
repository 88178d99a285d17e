/*
 * Describes GCM to the authenticated base class, which does the message handling with the nonce
 * length and cipher objects supplied here.
 */
#pragma once

#include "foundation/qvencrypt/CipherAESAuthenticatedBase.h"

namespace qvencrypt
{

// AES-GCM (NIST SP 800-38D) with 2 KB tables: 12-byte nonce, 16-byte tag.
class CipherAESGCM : public CipherAESAuthenticatedBase
{
public:
    explicit CipherAESGCM(std::shared_ptr<ICryptoKey> key) : CipherAESAuthenticatedBase(std::move(key)) {}

    // The base class draws random nonces of this length and refuses to encrypt with a supplied
    // nonce of another length.
    std::uint32_t GetNonceLength() const override { return 12; }
    std::uint32_t GetTagLength() const override { return 16; }
    std::string GetName() const override { return "CipherAESGCM"; }
    std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateEncryption() const override;
    std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateDecryption() const override;
};

}  // namespace qvencrypt
