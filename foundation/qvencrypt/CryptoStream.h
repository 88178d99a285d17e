#pragma once

#include <memory>
#include <sstream>

#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>

#include "foundation/qvencrypt/ICryptoStream.h"

namespace qvencrypt
{

// A library filter writing through a sink into an in-memory buffer; each
// call hands out and clears what the buffer holds. Library failures raise
// CryptoException (code 6).
class CryptoStream : public ICryptoStream
{
public:
    CryptoStream(std::shared_ptr<CryptoPP::BufferedTransformation> sink,
                 std::shared_ptr<CryptoPP::BufferedTransformation> filter,
                 std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher,
                 std::shared_ptr<std::stringstream> buffer);
    ~CryptoStream() override;

    qvstd::ByteArray Put(const qvstd::ByteArray& data) override;
    qvstd::ByteArray Finish() override;

private:
    qvstd::ByteArray TakeOutput();

    // The filter refers to sink and cipher: it goes first.
    std::shared_ptr<CryptoPP::BufferedTransformation> m_sink;
    std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> m_cipher;
    std::shared_ptr<std::stringstream> m_buffer;
    std::shared_ptr<CryptoPP::BufferedTransformation> m_filter;
};

}  // namespace qvencrypt
