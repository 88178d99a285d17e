/*
 * Supplies a new EAX object without a key per call; the base class sets key and nonce, so messages
 * share no cipher state.
 */
#include "foundation/qvencrypt/CipherAESEAX.h"

#include <cryptopp/aes.h>
#include <cryptopp/eax.h>

namespace qvencrypt
{

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESEAX::CreateEncryption() const
{
    return std::make_shared<CryptoPP::EAX<CryptoPP::AES>::Encryption>();
}

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESEAX::CreateDecryption() const
{
    return std::make_shared<CryptoPP::EAX<CryptoPP::AES>::Decryption>();
}

}  // namespace qvencrypt
