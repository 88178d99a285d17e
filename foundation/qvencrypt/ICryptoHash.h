#pragma once

// A hash object: open (accepting Update) until the first Finalize, finished
// afterwards; Update on a finished hash does nothing, and every Finalize
// returns the same digest.
//
// Thread safety: one object belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"

namespace qvencrypt
{

class ICryptoHash
{
public:
    virtual ~ICryptoHash() = default;

    virtual void Update(const std::string& text) = 0;
    virtual void Update(std::size_t length, const std::uint8_t* bytes) = 0;
    virtual void Update(const qvstd::ByteArray& bytes) = 0;
    // The form the others call.
    virtual void Update(const std::uint8_t* bytes, std::size_t length) = 0;
    virtual qvstd::ByteArray Finalize() = 0;
    virtual void Finalize(std::vector<std::uint8_t>& digest) = 0;
    // Finalizes, then compares with the expected digest.
    virtual bool Verify(const qvstd::ByteArrayWrapper& expected) = 0;
    virtual bool Verify(const qvstd::ByteArray& expected) = 0;
};

}  // namespace qvencrypt
