/*
 * Imports, generates and packs RSA keys. Import reads the outer header, then the inner one with
 * the lengths of n, e and d, and builds Crypto++ functions from the integers. The packed form
 * holds no primes, so for a private key they are first recovered from n, e and d. A function is
 * stored in the key only after validation, and public keys that pass go into a process-wide cache
 * behind a mutex. Packing writes the same inner layout back.
 */
#include "foundation/qvencrypt/CryptoKeyRSA.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include <cryptopp/nbtheory.h>

#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/StoredDataKey.h"

namespace qvencrypt
{
namespace
{

constexpr std::size_t kInnerHeaderLength = 8;
constexpr unsigned int kValidationLevel = 3;
constexpr CryptoPP::word32 kPublicExponent = 17;

// Public keys that passed the thorough validation, by their packed form
// (the lengths of n and e, then n and e). Bounded: the oldest entry goes
// first.
class ValidatedPublicKeys
{
public:
    static constexpr std::size_t kCapacity = 64;

    bool Contains(const std::string& keyData)
    {
        std::lock_guard lock(m_mutex);
        return m_keys.count(keyData) != 0;
    }

    void Add(const std::string& keyData)
    {
        std::lock_guard lock(m_mutex);
        // A key already present keeps its place in m_order, so the set and the queue hold the same
        // entries and an eviction removes exactly one.
        if (!m_keys.insert(keyData).second)
        {
            return;
        }
        m_order.push_back(keyData);
        // The 65th key is added first, then the oldest goes, which brings the size back to 64.
        if (m_order.size() > kCapacity)
        {
            m_keys.erase(m_order.front());
            m_order.pop_front();
        }
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_keys;
    std::deque<std::string> m_order;
};

ValidatedPublicKeys& ValidatedKeys()
{
    // Initialized once, even when several threads arrive here together.
    static ValidatedPublicKeys keys;
    return keys;
}

[[noreturn]] void ThrowPrivateKeyError(const std::string& detail)
{
    throw CryptoException(QuotedDetail("Could not load PrivateKey, error: ", detail), CryptoException::kInvalidKey);
}

// The prime factors of n from (n, e, d), as the standard method finds them:
// e*d - 1 = 2^s * r; for some base g, a square root of 1 modulo n other
// than +-1 shows up in the sequence g^r, g^2r, ... and splits n. A valid key
// fails for a base with probability at most 1/2, so the number of bases is
// bounded instead of trying until success, as garbage input would make us.
void RecoverPrimes(const CryptoPP::Integer& n, const CryptoPP::Integer& e, const CryptoPP::Integer& d,
                   CryptoPP::Integer& p, CryptoPP::Integer& q)
{
    using CryptoPP::Integer;
    const Integer one = Integer::One();
    // With e and d at least 2, e*d - 1 is at least 3, so the halving loop below cannot spin on
    // zero.
    if (n <= one || n.IsEven() || e <= one || e >= n || d <= one || d >= n)
    {
        ThrowPrivateKeyError("input is not a valid RSA private key");
    }
    Integer r = e * d - one;
    if (r.IsOdd())
    {
        ThrowPrivateKeyError("input is not a valid RSA private key");
    }
    // Afterwards r is the odd part and s the number of halvings: n = 55, e = 3, d = 27 give 80 =
    // 2^4 * 5, so s = 4 and r = 5.
    unsigned int s = 0;
    while (r.IsEven())
    {
        r >>= 1;
        ++s;
    }
    // d must undo e: one exponentiation turns away most wrong keys before
    // the search below spends its bases on them.
    const Integer two(2);
    if (a_exp_b_mod_c(a_exp_b_mod_c(two, e, n), d, n) != two % n)
    {
        ThrowPrivateKeyError("input is not a valid RSA private key");
    }
    const Integer minusOne = n - one;
    constexpr unsigned long kBases = 64;
    for (unsigned long base = 2; base < 2 + kBases; ++base)
    {
        Integer x = a_exp_b_mod_c(Integer(base), r, n);
        // From 1 or -1, squaring gives only 1, so this base cannot show a useful root.
        if (x == one || x == minusOne)
        {
            continue;
        }
        for (unsigned int i = 0; i < s; ++i)
        {
            const Integer y = a_times_b_mod_c(x, x, n);
            // x squares to 1 but is neither 1 nor -1, since those were sorted out before, so x - 1
            // shares a proper factor with n. With the numbers above, base 2 starts at 32, which
            // squares to 34 and then to 1; GCD(33, 55) = 11, and q = 5.
            if (y == one)
            {
                p = CryptoPP::GCD(x - one, n);
                q = n / p;
                // Checks the split only. Whether p and q are prime is left to the constructor's
                // validation.
                if (p > one && q > one && p * q == n)
                {
                    return;
                }
                ThrowPrivateKeyError("input is not a valid RSA private key");
            }
            // The next square would be 1 with the trivial root -1, so the next base is tried.
            if (y == minusOne)
            {
                break;
            }
            x = y;
        }
    }
    ThrowPrivateKeyError("input is not a valid RSA private key");
}

CryptoPP::Integer DecodeUnsigned(const std::uint8_t* bytes, std::size_t length)
{
    // UNSIGNED keeps a first byte of 0x80 or more from being read as a minus sign.
    return CryptoPP::Integer(bytes, length, CryptoPP::Integer::UNSIGNED, CryptoPP::BIG_ENDIAN_ORDER);
}

}  // namespace

CryptoKeyRSA::CryptoKeyRSA(const qvstd::ByteArray& packed, IRandomSource& random) : CryptoKey(KeyType::kRSA, false)
{
    if (packed.IsEmpty())
    {
        throw CryptoException("StoredDataKeyRSA: empty key import", CryptoException::kInvalidKey);
    }
    const StoredDataKey::Header header = StoredDataKey::ReadHeader(packed, KeyType::kRSA);
    m_isPrivate = header.IsPrivate();
    m_isWrapping = header.IsWrapping();

    const std::uint8_t* data = packed.Data() + header.headerLength;
    const std::uint64_t dataLength = header.dataLength;
    // The four field reads below need these 8 bytes.
    if (dataLength < kInnerHeaderLength)
    {
        throw CryptoException("UnpackKey: not enought data", CryptoException::kInvalidKey);
    }
    const std::uint64_t h = ReadUInt16LE(data);
    const std::uint64_t a = ReadUInt16LE(data + 2);
    const std::uint64_t b = ReadUInt16LE(data + 4);
    const std::uint64_t c = ReadUInt16LE(data + 6);
    // The fields are widened to 64 bits, so the sum cannot wrap, and the exact match keeps the
    // reads of n, e and d inside the data. For example, 8 + 512 + 1 + 512 must equal a data length
    // of 1033.
    if (h < kInnerHeaderLength || h + a + b + c != dataLength)
    {
        throw CryptoException("UnpackKey: wrong length", CryptoException::kInvalidKey);
    }
    // The private flag and the presence of d must agree: c = 0 with the flag set is refused, and
    // so is c > 0 without it.
    if ((c == 0) == m_isPrivate)
    {
        throw CryptoException("UnpackKey: invalid header", CryptoException::kInvalidKey);
    }
    const CryptoPP::Integer n = DecodeUnsigned(data + h, a);
    const CryptoPP::Integer e = DecodeUnsigned(data + h + a, b);
    // Counts the bits of the value, not the field length a, so leading zero bytes do not matter.
    if (n.BitCount() > kMaxModulusBits)
    {
        throw CryptoException(QuotedDetail("Could not load PublicKey, error: ", "modulus too large"),
                              CryptoException::kInvalidKey);
    }

    auto generator = random.CreateGenerator();
    if (m_isPrivate)
    {
        const CryptoPP::Integer d = DecodeUnsigned(data + h + a + b, c);
        auto privateFunction = std::make_shared<CryptoPP::InvertibleRSAFunction>();
        try
        {
            CryptoPP::Integer p;
            CryptoPP::Integer q;
            RecoverPrimes(n, e, d, p, q);
            // The last three arguments are the CRT values: d mod (p - 1), d mod (q - 1) and the
            // inverse of q modulo p. For p = 11, q = 5, d = 27 they are 7, 3 and 9.
            privateFunction->Initialize(n, e, d, p, q, d % (p - CryptoPP::Integer::One()),
                                        d % (q - CryptoPP::Integer::One()), q.InverseMod(p));
        }
        catch (const CryptoException&)
        {
            throw;
        }
        catch (const CryptoPP::Exception& error)
        {
            ThrowPrivateKeyError(error.what());
        }
        bool valid = false;
        try
        {
            valid = privateFunction->Validate(*generator, kValidationLevel);
        }
        catch (const CryptoPP::Exception&)
        {
            // A library exception during the check counts as a failed validation, so callers see a
            // CryptoException.
            valid = false;
        }
        if (!valid)
        {
            throw CryptoException("StoredDataKeyRSA: invalid private key", CryptoException::kInvalidKey);
        }
        m_privateFunction = std::move(privateFunction);
    }

    auto publicFunction = std::make_shared<CryptoPP::RSAFunction>();
    publicFunction->Initialize(n, e);
    // A private key skips this step, as its own validation above already covered n and e.
    if (!m_isPrivate)
    {
        // n and e with their lengths: the same bytes split in another place
        // are another key.
        std::string keyData(reinterpret_cast<const char*>(data + 2), 4);
        // The 4 bytes above are the fields a and b. h is left out, so the same n and e behind a
        // longer inner header still match.
        keyData.append(reinterpret_cast<const char*>(data + h), static_cast<std::size_t>(a + b));
        // Validation runs outside the cache's lock, so two threads importing the same new key may
        // both do it; Add then ignores the second.
        if (!ValidatedKeys().Contains(keyData))
        {
            bool valid = false;
            try
            {
                valid = publicFunction->Validate(*generator, kValidationLevel);
            }
            catch (const CryptoPP::Exception&)
            {
                valid = false;
            }
            if (!valid)
            {
                throw CryptoException("StoredDataKeyRSA: invalid public key", CryptoException::kInvalidKey);
            }
            ValidatedKeys().Add(keyData);
        }
    }
    m_publicFunction = std::move(publicFunction);
}

CryptoKeyRSA::CryptoKeyRSA(bool isWrapping, IRandomSource& random, unsigned int modulusBits)
    : CryptoKey(KeyType::kRSA, isWrapping)
{
    auto generator = random.CreateGenerator();
    auto privateFunction = std::make_shared<CryptoPP::InvertibleRSAFunction>();
    // Each pass generates new primes, so a failed validation does not repeat with the same pair.
    do
    {
        privateFunction->Initialize(*generator, modulusBits, CryptoPP::Integer(kPublicExponent));
    } while (!privateFunction->Validate(*generator, kValidationLevel));
    auto publicFunction = std::make_shared<CryptoPP::RSAFunction>();
    publicFunction->Initialize(privateFunction->GetModulus(), privateFunction->GetPublicExponent());
    m_privateFunction = std::move(privateFunction);
    m_publicFunction = std::move(publicFunction);
}

std::uint32_t CryptoKeyRSA::GetKeySize() const
{
    // In bytes, not bits: a 4096-bit modulus gives 512.
    return static_cast<std::uint32_t>(m_publicFunction->GetModulus().ByteCount());
}

qvstd::ByteArray CryptoKeyRSA::PackKey() const
{
    return Pack(m_privateFunction != nullptr);
}

qvstd::ByteArray CryptoKeyRSA::PackPublicKey() const
{
    return Pack(false);
}

// withPrivateExponent needs a private function to be present; PackKey tests for one and
// PackPublicKey passes false.
qvstd::ByteArray CryptoKeyRSA::Pack(bool withPrivateExponent) const
{
    const CryptoPP::Integer& n = m_publicFunction->GetModulus();
    const CryptoPP::Integer& e = m_publicFunction->GetPublicExponent();
    const std::size_t a = n.MinEncodedSize();
    const std::size_t b = e.MinEncodedSize();
    const std::size_t c = withPrivateExponent ? m_privateFunction->GetPrivateExponent().MinEncodedSize() : 0;
    // The length fields have 16 bits; without this check the casts below would turn a length of
    // 65536 into 0.
    if (a > 65535 || b > 65535 || c > 65535)
    {
        throw CryptoException("Key too large to pack (>65kb)", CryptoException::kInvalidKey);
    }
    // SecByteBlock: the private exponent passes through it.
    CryptoPP::SecByteBlock data(kInnerHeaderLength + a + b + c);
    WriteUInt16LE(data.data(), kInnerHeaderLength);
    WriteUInt16LE(data.data() + 2, static_cast<std::uint16_t>(a));
    WriteUInt16LE(data.data() + 4, static_cast<std::uint16_t>(b));
    WriteUInt16LE(data.data() + 6, static_cast<std::uint16_t>(c));
    n.Encode(data.data() + kInnerHeaderLength, a);
    e.Encode(data.data() + kInnerHeaderLength + a, b);
    if (withPrivateExponent)
    {
        m_privateFunction->GetPrivateExponent().Encode(data.data() + kInnerHeaderLength + a + b, c);
    }
    // The private flag follows what was written: the public form of a private key clears it,
    // matching c = 0 as the import demands.
    return StoredDataKey::Pack(m_keyType, m_isPrivate && withPrivateExponent, m_isWrapping, data.data(), data.size());
}

}  // namespace qvencrypt
