#pragma once

// The universal binary value: a size and a reference-counted block of exactly
// that many bytes (no block for size 0).
//
// Thread safety: copies of one array may be used from different threads (the
// block's count is atomic). No operation writes into an existing block; every
// changing operation allocates a new one, so a shared block never changes
// under a reader. Data() on a non-const array is meant for filling a block the
// caller has just allocated.
//
// Copy construction and copy assignment copy the bytes. Sharing is explicit:
// Share() and CopyFrom(other, true).

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvstd
{

class ByteArray
{
public:
    using Block = boost::shared_ptr<unsigned char[]>;

    struct UninitializedTag
    {
    };
    struct ZeroFilledTag
    {
    };
    static constexpr UninitializedTag Uninitialized{};
    static constexpr ZeroFilledTag ZeroFilled{};

    // Arrays up to this size print every byte; larger ones print their size.
    static constexpr std::uint64_t kMaxPrintedBytes = 32;

    ByteArray() noexcept = default;
    // Copies `length` bytes from `bytes`.
    ByteArray(const void* bytes, std::size_t length);
    explicit ByteArray(const std::vector<unsigned char>& bytes);
    // `n` bytes, content undefined until the caller fills Data().
    ByteArray(std::size_t n, UninitializedTag);
    // `n` zero bytes.
    ByteArray(std::size_t n, ZeroFilledTag);

    ByteArray(const ByteArray& other);
    ByteArray(ByteArray&& other) noexcept;
    ByteArray& operator=(const ByteArray& other);
    // Takes the other's block; the other is left empty.
    ByteArray& operator=(ByteArray&& other) noexcept;
    ~ByteArray() = default;

    static ByteArray FromBytes(const void* bytes, std::size_t length);
    static ByteArray FromString(std::string_view bytes);
    // Another reference to the same block.
    static ByteArray Share(const ByteArray& other);
    // Takes over `block`, which must hold at least `size` bytes. A null block
    // gives an empty array.
    static ByteArray Adopt(std::uint64_t size, Block block);
    // A new block holding a copy of the bytes; 0 bytes give no block.
    static Block CopyBytes(const void* bytes, std::size_t length);
    // A new array holding a's bytes followed by b's.
    static ByteArray Concat(const ByteArray& a, const ByteArray& b);

    // Size n and a new block of n uninitialised bytes.
    void Allocate(std::size_t n);
    void Assign(const void* bytes, std::size_t length);
    void AssignFrom(const ByteArray& other);
    // The other's size and, when `share` is true, its block; otherwise a copy.
    void CopyFrom(const ByteArray& other, bool share);
    // Integer form of the flag: only 1 means share.
    void CopyFrom(const ByteArray& other, int share);
    // A private copy of the other's bytes; assigning to itself changes nothing.
    ByteArray& DeepCopy(const ByteArray& other);
    // Replaces the block by a new one holding this array's bytes, then the other's.
    void Append(const ByteArray& other);
    void Clear() noexcept;

    bool Equals(const ByteArray& other) const noexcept;
    bool IsEmpty() const noexcept { return m_size == 0 || !m_block; }

    std::uint64_t Size() const noexcept { return m_block ? m_size : 0; }
    const unsigned char* Data() const noexcept { return m_block.get(); }
    unsigned char* Data() noexcept { return m_block.get(); }
    const Block& GetBlock() const noexcept { return m_block; }
    // True when both arrays refer to the same block.
    bool SharesBlockWith(const ByteArray& other) const noexcept { return m_block && m_block == other.m_block; }

    // Range access, so a ByteArray works with std::span and algorithms.
    std::size_t size() const noexcept { return static_cast<std::size_t>(Size()); }
    const unsigned char* data() const noexcept { return Data(); }
    const unsigned char* begin() const noexcept { return Data(); }
    const unsigned char* end() const noexcept { return Data() + size(); }

    std::vector<unsigned char> ToVector() const;
    std::string ToString() const;

    // "{0x0102...}" for up to 32 bytes ("{}" when empty), else "{N bytes}".
    // Not for keys or secrets: use PrintLengthOnly or SecretByteArray.
    void Print(std::ostream& os) const;
    // Always "{N bytes}": never shows the content.
    void PrintLengthOnly(std::ostream& os) const;

    friend bool operator==(const ByteArray& a, const ByteArray& b) noexcept { return a.Equals(b); }
    friend bool operator!=(const ByteArray& a, const ByteArray& b) noexcept { return !a.Equals(b); }
    // Lexicographic byte order, so arrays can key ordered containers.
    friend bool operator<(const ByteArray& a, const ByteArray& b) noexcept;

private:
    // Wipes a block it alone holds.
    friend class SecretByteArray;

    std::uint64_t m_size = 0;
    Block m_block;
};

std::ostream& operator<<(std::ostream& os, const ByteArray& bytes);

// Decodes Base64 text (see Base64Decode) into a new array.
ByteArray ByteArrayFromBase64(std::string_view text);

// The class form in which a byte array is handed between components.
class ByteArrayWrapper
{
public:
    ByteArrayWrapper() = default;
    explicit ByteArrayWrapper(ByteArray bytes) : m_bytes(std::move(bytes)) {}
    ByteArrayWrapper(const void* bytes, std::size_t length) : m_bytes(bytes, length) {}

    const ByteArray& GetByteArray() const noexcept { return m_bytes; }
    ByteArray& GetByteArray() noexcept { return m_bytes; }
    void SetByteArray(ByteArray bytes) { m_bytes = std::move(bytes); }

    std::uint64_t Size() const noexcept { return m_bytes.Size(); }
    const unsigned char* Data() const noexcept { return m_bytes.Data(); }
    bool IsEmpty() const noexcept { return m_bytes.IsEmpty(); }
    bool Equals(const ByteArrayWrapper& other) const noexcept { return m_bytes.Equals(other.m_bytes); }
    void Print(std::ostream& os) const { m_bytes.Print(os); }

private:
    ByteArray m_bytes;
};

std::ostream& operator<<(std::ostream& os, const ByteArrayWrapper& bytes);

// Holder for keys, passwords and other secrets: its text form shows only the
// length, so a secret cannot reach a log line by accident, and its comparison
// takes the same time wherever the first difference is. A block it alone
// holds is overwritten with zeros before it is let go (destruction,
// assignment, Clear), so the secret does not linger in freed memory; a block
// shared with a ByteArray elsewhere is left to that holder.
class SecretByteArray
{
public:
    SecretByteArray() = default;
    explicit SecretByteArray(ByteArray bytes) : m_bytes(std::move(bytes)) {}
    SecretByteArray(const SecretByteArray& other) = default;
    SecretByteArray(SecretByteArray&& other) noexcept = default;
    SecretByteArray& operator=(const SecretByteArray& other);
    SecretByteArray& operator=(SecretByteArray&& other) noexcept;
    ~SecretByteArray() { Clear(); }

    // Wipes (when held alone) and lets go of the secret.
    void Clear() noexcept;

    const ByteArray& Get() const noexcept { return m_bytes; }
    std::uint64_t Size() const noexcept { return m_bytes.Size(); }
    const unsigned char* Data() const noexcept { return m_bytes.Data(); }
    bool IsEmpty() const noexcept { return m_bytes.IsEmpty(); }
    bool Equals(const SecretByteArray& other) const noexcept;
    void Print(std::ostream& os) const { m_bytes.PrintLengthOnly(os); }

    friend bool operator==(const SecretByteArray& a, const SecretByteArray& b) noexcept { return a.Equals(b); }
    friend bool operator!=(const SecretByteArray& a, const SecretByteArray& b) noexcept { return !a.Equals(b); }

private:
    ByteArray m_bytes;
};

std::ostream& operator<<(std::ostream& os, const SecretByteArray& bytes);

}  // namespace qvstd
