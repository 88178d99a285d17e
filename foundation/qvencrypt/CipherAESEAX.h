/*
 * Describes EAX to the authenticated base class, which does the message handling with the nonce
 * length and cipher objects supplied here.
 */
#pragma once

#include "foundation/qvencrypt/CipherAESAuthenticatedBase.h"

namespace qvencrypt
{

// AES-EAX: 16-byte nonce, 16-byte tag; announces no tag length in advance.
class CipherAESEAX : public CipherAESAuthenticatedBase
{
public:
    explicit CipherAESEAX(std::shared_ptr<ICryptoKey> key) : CipherAESAuthenticatedBase(std::move(key)) {}

    std::uint32_t GetNonceLength() const override { return 16; }
    // The 0 does not switch the tag off: the base class writes and checks kTagLength bytes without
    // asking this method.
    std::uint32_t GetTagLength() const override { return 0; }
    std::string GetName() const override { return "CipherAESEAX"; }
    std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateEncryption() const override;
    std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateDecryption() const override;
};

}  // namespace qvencrypt
