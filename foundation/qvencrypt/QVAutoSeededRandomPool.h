#pragma once

#include <cryptopp/randpool.h>

namespace qvencrypt
{

// A random pool seeded once, at construction, with `seedSize` bytes from the
// operating system (the blocking device when `blocking` is true, else the
// non-blocking one); never reseeded. Device failures raise Crypto++'s
// exceptions.
//
// Thread safety: one object belongs to one thread at a time.
class QVAutoSeededRandomPool : public CryptoPP::RandomPool
{
public:
    explicit QVAutoSeededRandomPool(bool blocking = false, unsigned int seedSize = 32);
};

}  // namespace qvencrypt
