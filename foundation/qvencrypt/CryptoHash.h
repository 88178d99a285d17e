/*
 * Declares a hash object that works in two phases: input through Update, then a digest that stays
 * fixed from the first Finalize or Verify on.
 */
#pragma once

#include <memory>

#include <cryptopp/cryptlib.h>

#include "foundation/qvencrypt/ICryptoHash.h"

namespace qvencrypt
{

// ICryptoHash over a Crypto++ hash.
class CryptoHash : public ICryptoHash
{
public:
    explicit CryptoHash(std::unique_ptr<CryptoPP::HashTransformation> hash);

    void Update(const std::string& text) override;
    void Update(std::size_t length, const std::uint8_t* bytes) override;
    void Update(const qvstd::ByteArray& bytes) override;
    void Update(const std::uint8_t* bytes, std::size_t length) override;
    qvstd::ByteArray Finalize() override;
    void Finalize(std::vector<std::uint8_t>& digest) override;
    bool Verify(const qvstd::ByteArrayWrapper& expected) override;
    bool Verify(const qvstd::ByteArray& expected) override;

private:
    // Must not be null: Update and Finalize use it without a check. It is not used again once
    // m_digest is filled.
    std::unique_ptr<CryptoPP::HashTransformation> m_hash;
    // Empty until the first Finalize.
    qvstd::ByteArray m_digest;
};

}  // namespace qvencrypt
