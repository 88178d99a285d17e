#pragma once

// The process-wide key store and what can be done with its keys without
// handing the key material out: generate, import a public key, encrypt
// data, export a key wrapped by another. Data keys encrypt data, wrapping
// keys (IsWrappingKey) only wrap other keys; each refuses the other's use.
// Reached through StoredDataKeyHandle.
//
// Thread safety: any thread. Encryption and export run outside the store's
// mutex on keys that no longer change. GenerateKeyPair takes seconds: never
// call it on a strand or an I/O pool worker.

#include <cstdint>
#include <memory>

#include "foundation/qvencrypt/ICipher.h"
#include "foundation/qvencrypt/StoredDataKeyStore.h"

namespace qvencrypt
{

class StoredDataEncryptionLowLevel
{
public:
    // Created on first use, kept until the process ends.
    static std::shared_ptr<StoredDataEncryptionLowLevel> Instance();

    // A new 32-byte AES key.
    std::uint64_t GenerateSymmetricKey(bool wrapping);
    // A new 4096-bit RSA key pair.
    std::uint64_t GenerateKeyPair(bool wrapping);
    // A packed wrapping key without private part (an RSA public key);
    // anything else raises CryptoException (code 3).
    std::uint64_t ImportPublicKey(const qvstd::ByteArray& packed);
    // Raises CryptoException: code 5 for a wrapping key, code 3 for an id
    // that is not in the store.
    qvstd::ByteArray EncryptData(std::uint64_t keyId, const qvstd::ByteArray& plaintext, BlockCipherMode mode);
    // The key's packed form encrypted with the wrapping key. Raises
    // CryptoException: code 4 when the wrapping key is a data key, code 3 for
    // an id that is not in the store.
    qvstd::ByteArray ExportSecretKey(std::uint64_t wrappingKeyId, std::uint64_t keyId, BlockCipherMode mode);

    StoredDataKeyStore& GetStore() { return m_store; }

private:
    std::shared_ptr<ICryptoKey> GetExistingKey(std::uint64_t id) const;

    StoredDataKeyStore m_store;
};

}  // namespace qvencrypt
