/*
 * Feeds bytes through a Crypto++ filter chain and hands back what has reached a shared string
 * stream. Put and Finish push data or the end of the message into the filter, then both drain the
 * buffer through TakeOutput.
 */
#include "foundation/qvencrypt/CryptoStream.h"

#include "foundation/qvencrypt/CryptoException.h"

namespace qvencrypt
{

CryptoStream::CryptoStream(std::shared_ptr<CryptoPP::BufferedTransformation> sink,
                           std::shared_ptr<CryptoPP::BufferedTransformation> filter,
                           std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher,
                           std::shared_ptr<std::stringstream> buffer)
    : m_sink(std::move(sink)), m_cipher(std::move(cipher)), m_buffer(std::move(buffer)), m_filter(std::move(filter))
{
}

CryptoStream::~CryptoStream()
{
    m_filter.reset();
}

qvstd::ByteArray CryptoStream::TakeOutput()
{
    const std::string bytes = m_buffer->str();
    // Must follow the copy above, since this empties the contents; clear() below only resets the
    // stream's state flags.
    m_buffer->str(std::string());
    m_buffer->clear();
    return qvstd::ByteArray::FromString(bytes);
}

qvstd::ByteArray CryptoStream::Put(const qvstd::ByteArray& data)
{
    try
    {
        if (!data.IsEmpty())
        {
            m_filter->Put(data.Data(), data.size());
        }
        // Runs for empty data too, so a Put without bytes can still return pending output.
        m_filter->Flush(false);
    }
    catch (const CryptoPP::Exception& error)
    {
        throw CryptoException(QuotedDetail("CryptoStream::Put(): Error: ", error.what()),
                              CryptoException::kCipherError);
    }
    return TakeOutput();
}

qvstd::ByteArray CryptoStream::Finish()
{
    try
    {
        // If this throws, for example on a failed tag check, TakeOutput is not reached and this
        // call returns no bytes.
        m_filter->MessageEnd();
    }
    catch (const CryptoPP::Exception& error)
    {
        throw CryptoException(QuotedDetail("CryptoStream::Finish(): Error: ", error.what()),
                              CryptoException::kCipherError);
    }
    return TakeOutput();
}

}  // namespace qvencrypt
