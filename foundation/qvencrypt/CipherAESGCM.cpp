/*
 * Supplies GCM objects without a key, which the base class keys for each message. The table size
 * trades memory for speed and does not change the output.
 */
#include "foundation/qvencrypt/CipherAESGCM.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

namespace qvencrypt
{

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESGCM::CreateEncryption() const
{
    return std::make_shared<CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Encryption>();
}

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESGCM::CreateDecryption() const
{
    return std::make_shared<CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Decryption>();
}

}  // namespace qvencrypt
