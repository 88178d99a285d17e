#pragma once

// A handle of a key in the process-wide key store. Copies share one id; the
// key stays in the store exactly as long as some copy exists, and ids are
// never reused. An empty handle holds no key.
//
// Thread safety: handles may be used and copied from any thread.
// GenerateKey(true, ...) makes a 4096-bit RSA key pair and takes seconds:
// never call it on a strand or an I/O pool worker.

#include <cstdint>
#include <memory>

#include "foundation/qvencrypt/ICipher.h"

namespace qvencrypt
{

class StoredDataKeyHandle
{
public:
    // Removes its id from the store when the last handle copy goes.
    class ScopedKeyID
    {
    public:
        explicit ScopedKeyID(std::uint64_t id) : m_id(id) {}
        ~ScopedKeyID();
        ScopedKeyID(const ScopedKeyID&) = delete;
        ScopedKeyID& operator=(const ScopedKeyID&) = delete;

        std::uint64_t GetId() const { return m_id; }

    private:
        const std::uint64_t m_id;
    };

    // kSymmetric: a 32-byte AES key; kAsymmetric: a 4096-bit RSA key pair.
    enum class Kind
    {
        kSymmetric,
        kAsymmetric
    };
    // kWrapping makes a key that only wraps other keys.
    enum class Use
    {
        kData,
        kWrapping
    };

    StoredDataKeyHandle() = default;

    static StoredDataKeyHandle GenerateKey(Kind kind = Kind::kSymmetric, Use use = Use::kData);
    // A packed RSA public key marked as wrapping key (flags 1); raises
    // CryptoException (code 3) for anything else.
    static StoredDataKeyHandle ImportPublicKey(const qvstd::ByteArray& packed);

    // The plaintext encrypted with this handle's data key (GCM, mode 4:
    // nonce length, nonce, ciphertext, tag). Raises CryptoException: code 3
    // for an empty handle, code 5 for a wrapping key.
    qvstd::ByteArray Encrypt(const qvstd::ByteArray& plaintext, BlockCipherMode mode) const;
    // This handle's key, packed with all its material and encrypted with the
    // wrapping handle's key (RSA: OAEP blocks, the mode is ignored). Raises
    // CryptoException: code 3 for an empty handle, code 4 when the wrapping
    // handle holds a data key.
    qvstd::ByteArray ExportWrapped(const StoredDataKeyHandle& wrappingKey, BlockCipherMode mode) const;

    bool IsEmpty() const { return !m_id; }
    // 0 for an empty handle.
    std::uint64_t GetId() const { return m_id ? m_id->GetId() : 0; }

private:
    explicit StoredDataKeyHandle(std::uint64_t id) : m_id(std::make_shared<ScopedKeyID>(id)) {}

    std::shared_ptr<ScopedKeyID> m_id;
};

}  // namespace qvencrypt
