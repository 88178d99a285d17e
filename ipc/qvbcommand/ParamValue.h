#pragma once

// One parameter value of a command. Up to 8 bytes live inline (no
// allocation); longer values live in a reference-counted block that is never
// written after it was filled, so copies of a value, of its command and the
// byte arrays handed out for it may share the block on any thread.

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundation/qvstd/ByteArray.h"

namespace qvbcommand
{

class ParamValue
{
public:
    static constexpr std::size_t kInlineCapacity = 8;

    // A present value of length 0.
    ParamValue() noexcept = default;

    // A copy of the bytes: inline when short, else one new block.
    static ParamValue CopyOf(const void* bytes, std::size_t length);
    // Short arrays are copied inline; longer ones share the array's block.
    static ParamValue ShareOf(const qvstd::ByteArray& bytes);
    // Takes a block already filled with `length` bytes (length > 8).
    static ParamValue Adopt(std::uint64_t length, qvstd::ByteArray::Block block);

    std::uint64_t Length() const noexcept { return m_length; }
    bool IsInline() const noexcept { return m_length <= kInlineCapacity; }
    // Never null, also for a value of length 0.
    const std::uint8_t* Data() const noexcept { return IsInline() ? m_inline.data() : m_buffer.get(); }
    // The shared block of a long value; null for inline values.
    const qvstd::ByteArray::Block& Buffer() const noexcept { return m_buffer; }

    // Shares the block of a long value, copies a short one.
    qvstd::ByteArray ToByteArray() const;
    // Always a private copy.
    qvstd::ByteArray ToByteArrayCopy() const;

private:
    std::uint64_t m_length = 0;
    qvstd::ByteArray::Block m_buffer;
    std::array<std::uint8_t, kInlineCapacity> m_inline{};
};

}  // namespace qvbcommand
