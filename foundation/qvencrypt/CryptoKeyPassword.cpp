/*
 * Copies the password's bytes, unhashed, into the key's self-wiping block.
 */
#include "foundation/qvencrypt/CryptoKeyPassword.h"

namespace qvencrypt
{

CryptoKeyPassword::CryptoKeyPassword(std::string_view password) : CryptoKey(KeyType::kPassword, false)
{
    m_keyBytes.Assign(reinterpret_cast<const CryptoPP::byte*>(password.data()), password.size());
}

}  // namespace qvencrypt
