#pragma once

#include <cstddef>
#include <cstdint>

#include <cryptopp/osrng.h>

namespace qvencrypt
{

// An auto-seeded random pool that reseeds itself from the operating system
// before a request would take the bytes drawn since the last seeding beyond
// 100 MiB. No lock and no system call on the ordinary path.
//
// Thread safety: one object belongs to one thread (see
// ThreadLocalRandomNumberGenerator).
class ReseedingRandomNumberGenerator : public CryptoPP::RandomNumberGenerator
{
public:
    static constexpr std::uint64_t kReseedLimit = 104857600;
    static constexpr unsigned int kSeedSize = 32;

    // Seeds at once with 32 bytes from the non-blocking device.
    ReseedingRandomNumberGenerator();

    void GenerateBlock(CryptoPP::byte* output, std::size_t size) override;
    bool CanIncorporateEntropy() const override { return true; }
    void IncorporateEntropy(const CryptoPP::byte* input, std::size_t length) override;

    std::uint64_t GetBytesSinceSeeding() const { return m_bytesSinceSeeding; }

private:
    CryptoPP::AutoSeededRandomPool m_pool;
    std::uint64_t m_bytesSinceSeeding = 0;
};

}  // namespace qvencrypt
