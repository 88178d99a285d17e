/*
 * Keeps a byte sequence as a size and a reference-counted block. Copying duplicates the bytes,
 * while Share and the sharing form of CopyFrom hand out the same block. The size is stored apart
 * from the pointer, so operations that move or drop a block must update both. SecretByteArray
 * wraps a ByteArray and adds wiping before release and a comparison that reads all bytes.
 */
#include "foundation/qvstd/ByteArray.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "foundation/qvstd/StringConversion.h"

namespace qvstd
{

namespace
{

// Zero length gives a null block, which is why callers test for emptiness before touching memory.
// Otherwise the bytes are uninitialised and must be written before they are read.
ByteArray::Block NewBlock(std::size_t n)
{
    return n == 0 ? ByteArray::Block() : ByteArray::Block(new unsigned char[n]);
}

}  // namespace

ByteArray::ByteArray(const void* bytes, std::size_t length) : m_size(length), m_block(CopyBytes(bytes, length)) {}

ByteArray::ByteArray(const std::vector<unsigned char>& bytes) : ByteArray(bytes.data(), bytes.size()) {}

ByteArray::ByteArray(std::size_t n, UninitializedTag) : m_size(n), m_block(NewBlock(n)) {}

ByteArray::ByteArray(std::size_t n, ZeroFilledTag) : m_size(n), m_block(NewBlock(n))
{
    if (n != 0)
    {
        std::memset(m_block.get(), 0, n);
    }
}

ByteArray::ByteArray(const ByteArray& other) : ByteArray(other.Data(), other.size()) {}

ByteArray::ByteArray(ByteArray&& other) noexcept : m_size(other.m_size), m_block(std::move(other.m_block))
{
    // Moving empties the source's pointer but not its plain size; without this the source would
    // claim bytes it no longer has.
    other.m_size = 0;
}

ByteArray& ByteArray::operator=(const ByteArray& other)
{
    return DeepCopy(other);
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept
{
    // Without this test a self-move would reach the two resets below and empty the array.
    if (this != &other)
    {
        m_size = other.m_size;
        m_block = std::move(other.m_block);
        other.m_size = 0;
        other.m_block.reset();
    }
    return *this;
}

ByteArray ByteArray::FromBytes(const void* bytes, std::size_t length)
{
    return ByteArray(bytes, length);
}

ByteArray ByteArray::FromString(std::string_view bytes)
{
    return ByteArray(bytes.data(), bytes.size());
}

ByteArray ByteArray::Share(const ByteArray& other)
{
    ByteArray shared;
    shared.m_size = other.Size();
    shared.m_block = other.m_block;
    return shared;
}

ByteArray ByteArray::Adopt(std::uint64_t size, Block block)
{
    ByteArray adopted;
    // A null block or a zero size yields an empty array, so the two can't disagree. The size isn't
    // checked against the allocation; the caller must pass one that fits.
    if (block && size != 0)
    {
        adopted.m_size = size;
        adopted.m_block = std::move(block);
    }
    return adopted;
}

ByteArray::Block ByteArray::CopyBytes(const void* bytes, std::size_t length)
{
    if (length == 0)
    {
        return Block();
    }
    Block block = NewBlock(length);
    std::memcpy(block.get(), bytes, length);
    return block;
}

ByteArray ByteArray::Concat(const ByteArray& a, const ByteArray& b)
{
    // Can start uninitialised because the two copies fill it completely: with sizes 3 and 2, `a`
    // fills bytes 0 to 2 and `b` bytes 3 and 4.
    ByteArray result(a.size() + b.size(), Uninitialized);
    if (!a.IsEmpty())
    {
        std::memcpy(result.Data(), a.Data(), a.size());
    }
    if (!b.IsEmpty())
    {
        std::memcpy(result.Data() + a.size(), b.Data(), b.size());
    }
    return result;
}

void ByteArray::Allocate(std::size_t n)
{
    // Allocates before changing the size, so a failed allocation leaves the array as it was. The
    // old contents are dropped, not carried over.
    m_block = NewBlock(n);
    m_size = n;
}

void ByteArray::Assign(const void* bytes, std::size_t length)
{
    // Copy first: `bytes` may point into our own block.
    Block block = CopyBytes(bytes, length);
    // Swaps in a new block instead of writing into the old one, so arrays sharing the old block
    // keep their bytes.
    m_block = std::move(block);
    m_size = length;
}

void ByteArray::AssignFrom(const ByteArray& other)
{
    Assign(other.Data(), other.size());
}

void ByteArray::CopyFrom(const ByteArray& other, bool share)
{
    if (share)
    {
        m_block = other.m_block;
        m_size = other.Size();
    }
    else
    {
        AssignFrom(other);
    }
}

void ByteArray::CopyFrom(const ByteArray& other, int share)
{
    // Only 1 shares; other values, such as 2 or -1, make a deep copy.
    CopyFrom(other, share == 1);
}

ByteArray& ByteArray::DeepCopy(const ByteArray& other)
{
    if (this != &other)
    {
        AssignFrom(other);
    }
    return *this;
}

// The joined block is complete before the old one is let go, so appending an array to itself
// works: "ab" becomes "abab". Every call copies the existing bytes again, which adds up in a loop.
void ByteArray::Append(const ByteArray& other)
{
    *this = Concat(*this, other);
}

void ByteArray::Clear() noexcept
{
    m_block.reset();
    m_size = 0;
}

bool ByteArray::Equals(const ByteArray& other) const noexcept
{
    if (m_size != other.m_size)
    {
        return false;
    }
    // Settles the null cases so that memcmp gets two real blocks.
    if (!m_block && !other.m_block)
    {
        return true;
    }
    if (!m_block || !other.m_block)
    {
        return false;
    }
    return std::memcmp(m_block.get(), other.m_block.get(), static_cast<std::size_t>(m_size)) == 0;
}

// Orders by the first differing byte, and a prefix sorts first: {1, 2} comes before {1, 2, 0}, and
// both before {2}.
bool operator<(const ByteArray& a, const ByteArray& b) noexcept
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<unsigned char> ByteArray::ToVector() const
{
    return std::vector<unsigned char>(begin(), end());
}

std::string ByteArray::ToString() const
{
    return std::string(begin(), end());
}

void ByteArray::Print(std::ostream& os) const
{
    // An array of exactly kMaxPrintedBytes is still printed in hex; one byte more and only the
    // length appears.
    if (Size() > kMaxPrintedBytes)
    {
        PrintLengthOnly(os);
        return;
    }
    os << '{' << WideToUtf8(ToHexString(Data(), size(), false)) << '}';
}

void ByteArray::PrintLengthOnly(std::ostream& os) const
{
    os << '{' << Size() << " bytes}";
}

std::ostream& operator<<(std::ostream& os, const ByteArray& bytes)
{
    bytes.Print(os);
    return os;
}

ByteArray ByteArrayFromBase64(std::string_view text)
{
    return ByteArray(Base64Decode(text));
}

std::ostream& operator<<(std::ostream& os, const ByteArrayWrapper& bytes)
{
    bytes.Print(os);
    return os;
}

SecretByteArray& SecretByteArray::operator=(const SecretByteArray& other)
{
    if (this != &other)
    {
        // Copied before the old secret is cleared, so a failed allocation leaves that secret in
        // place.
        ByteArray copy(other.m_bytes);
        Clear();
        m_bytes = std::move(copy);
    }
    return *this;
}

SecretByteArray& SecretByteArray::operator=(SecretByteArray&& other) noexcept
{
    if (this != &other)
    {
        // Wipes the old bytes first, since the move alone would release their block unwiped. The
        // self test above keeps this from destroying the value being moved.
        Clear();
        m_bytes = std::move(other.m_bytes);
    }
    return *this;
}

void SecretByteArray::Clear() noexcept
{
    // Wipes only as the sole holder, because zeroing a shared block would destroy the other
    // holders' bytes; in that case the block is just let go.
    if (m_bytes.m_block && m_bytes.m_block.use_count() == 1)
    {
        // Not optimised away, unlike a memset before the free.
        explicit_bzero(m_bytes.m_block.get(), m_bytes.size());
    }
    m_bytes = ByteArray();
}

bool SecretByteArray::Equals(const SecretByteArray& other) const noexcept
{
    if (Size() != other.Size())
    {
        return false;
    }
    // Gathers differences without an early exit, so the time doesn't show where the first mismatch
    // is. A differing bit stays set: 0x41 ^ 0x43 leaves 0x02 in `diff` whatever follows. Only
    // unequal lengths return early.
    unsigned char diff = 0;
    const unsigned char* a = Data();
    const unsigned char* b = other.Data();
    for (std::size_t i = 0; i < m_bytes.size(); ++i)
    {
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const SecretByteArray& bytes)
{
    bytes.Print(os);
    return os;
}

}  // namespace qvstd
