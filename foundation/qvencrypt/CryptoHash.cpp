/*
 * Feeds bytes to a Crypto++ hash and keeps the digest once it is finished. The Update overloads
 * end in the pointer-and-length one, and both Verify overloads reach the vector Finalize, which
 * alone finishes the hash. From then on the stored digest is what counts: later updates are
 * ignored and further calls return the same bytes.
 */
#include "foundation/qvencrypt/CryptoHash.h"

#include <utility>

namespace qvencrypt
{

CryptoHash::CryptoHash(std::unique_ptr<CryptoPP::HashTransformation> hash) : m_hash(std::move(hash)) {}

void CryptoHash::Update(const std::string& text)
{
    Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void CryptoHash::Update(std::size_t length, const std::uint8_t* bytes)
{
    Update(bytes, length);
}

void CryptoHash::Update(const qvstd::ByteArray& bytes)
{
    Update(bytes.Data(), bytes.size());
}

void CryptoHash::Update(const std::uint8_t* bytes, std::size_t length)
{
    if (!m_digest.IsEmpty() || bytes == nullptr || length == 0)
    {
        return;
    }
    m_hash->Update(bytes, length);
}

void CryptoHash::Finalize(std::vector<std::uint8_t>& digest)
{
    // Final restarts a Crypto++ hash, so a second call to it would give the digest of no input.
    if (m_digest.IsEmpty())
    {
        qvstd::ByteArray finished(m_hash->DigestSize(), qvstd::ByteArray::Uninitialized);
        m_hash->Final(finished.Data());
        m_digest = std::move(finished);
    }
    digest.assign(m_digest.begin(), m_digest.end());
}

qvstd::ByteArray CryptoHash::Finalize()
{
    std::vector<std::uint8_t> digest;
    Finalize(digest);
    return qvstd::ByteArray(digest);
}

bool CryptoHash::Verify(const qvstd::ByteArrayWrapper& expected)
{
    return Verify(qvstd::ByteArray::Share(expected.GetByteArray()));
}

bool CryptoHash::Verify(const qvstd::ByteArray& expected)
{
    return Finalize().Equals(expected);
}

}  // namespace qvencrypt
