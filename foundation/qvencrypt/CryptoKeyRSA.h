#pragma once

// An RSA key: the public function (n, e) and, for a private key, the
// private function (n, e, d and the prime factors).
//
// Key data of the packed form (16-bit fields little-endian, integers
// unsigned big-endian in their shortest encoding):
//   0  16 bits  inner header length h (written as 8, never below 8 when read)
//   2  16 bits  modulus length a
//   4  16 bits  public exponent length b
//   6  16 bits  private exponent length c (0 in the public form)
//   h           n (a bytes), e (b bytes), d (c bytes)
//
// Building a key validates it thoroughly (the library's level 3). A public
// key that passed once is remembered by its bytes, so importing the same
// public key again (one per notification) skips the check.
//
// Generating a key pair takes seconds: never do it on a strand or an I/O
// pool worker, only on a thread of its own or a caller's that may block.

#include <cstddef>
#include <memory>

#include <cryptopp/rsa.h>

#include "foundation/qvencrypt/CryptoKey.h"
#include "foundation/qvencrypt/IRandomSource.h"

namespace qvencrypt
{

class CryptoKeyRSA : public CryptoKey
{
public:
    static constexpr unsigned int kGeneratedModulusBits = 4096;
    // Larger moduli are refused on import: their arithmetic would let one
    // received key occupy a thread for minutes.
    static constexpr unsigned int kMaxModulusBits = 16384;

    // From a packed key of type 1, public or private by flag bit 1; raises
    // CryptoException (code 3) for a malformed or invalid one. `random`
    // serves the validation.
    CryptoKeyRSA(const qvstd::ByteArray& packed, IRandomSource& random);
    // A new key pair with the public exponent 17, repeated until valid.
    CryptoKeyRSA(bool isWrapping, IRandomSource& random, unsigned int modulusBits);

    bool IsSymmetric() const override { return false; }
    // The private form; for a key without private part the public form.
    qvstd::ByteArray PackKey() const override;
    qvstd::ByteArray PackPublicKey() const override;
    std::uint32_t GetKeySize() const override;

    const CryptoPP::RSAFunction& GetPublicFunction() const { return *m_publicFunction; }
    // Null for a public key.
    const std::shared_ptr<const CryptoPP::InvertibleRSAFunction>& GetPrivateFunction() const
    {
        return m_privateFunction;
    }

private:
    qvstd::ByteArray Pack(bool withPrivateExponent) const;

    std::shared_ptr<const CryptoPP::InvertibleRSAFunction> m_privateFunction;
    std::shared_ptr<const CryptoPP::RSAFunction> m_publicFunction;
};

}  // namespace qvencrypt
