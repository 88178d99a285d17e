/*
 * Supplies CCM objects without a key; the base class sets key, nonce and message length on each.
 * The 16 fixes the tag size in bytes.
 */
#include "foundation/qvencrypt/CipherAESCCM.h"

#include <cryptopp/aes.h>
#include <cryptopp/ccm.h>

namespace qvencrypt
{

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESCCM::CreateEncryption() const
{
    return std::make_shared<CryptoPP::CCM<CryptoPP::AES, 16>::Encryption>();
}

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESCCM::CreateDecryption() const
{
    return std::make_shared<CryptoPP::CCM<CryptoPP::AES, 16>::Decryption>();
}

}  // namespace qvencrypt
