/*
 * Builds parameter values and turns them back into byte arrays. The length alone decides where the
 * bytes live: up to 8 inline, more in a shared block, so each factory must fill the place that its
 * length selects.
 */
#include "ipc/qvbcommand/ParamValue.h"

#include <cstring>
#include <utility>

namespace qvbcommand
{

ParamValue ParamValue::CopyOf(const void* bytes, std::size_t length)
{
    ParamValue value;
    value.m_length = length;
    // Returning before the copy means `bytes` may be null when the length is 0.
    if (length == 0)
    {
        return value;
    }
    if (length <= kInlineCapacity)
    {
        std::memcpy(value.m_inline.data(), bytes, length);
    }
    else
    {
        value.m_buffer = qvstd::ByteArray::CopyBytes(bytes, length);
    }
    return value;
}

ParamValue ParamValue::ShareOf(const qvstd::ByteArray& bytes)
{
    if (bytes.IsEmpty())
    {
        return ParamValue();
    }
    if (bytes.Size() <= kInlineCapacity)
    {
        return CopyOf(bytes.Data(), bytes.size());
    }
    return Adopt(bytes.Size(), bytes.GetBlock());
}

ParamValue ParamValue::Adopt(std::uint64_t length, qvstd::ByteArray::Block block)
{
    ParamValue value;
    // A length of 8 or less would make Data() read the zeroed inline array and ignore the block.
    value.m_length = length;
    value.m_buffer = std::move(block);
    return value;
}

qvstd::ByteArray ParamValue::ToByteArray() const
{
    if (m_length == 0)
    {
        return {};
    }
    if (IsInline())
    {
        return qvstd::ByteArray(m_inline.data(), static_cast<std::size_t>(m_length));
    }
    // Hands out another reference to the same block, so the array stays valid after this value is
    // gone.
    return qvstd::ByteArray::Adopt(m_length, m_buffer);
}

qvstd::ByteArray ParamValue::ToByteArrayCopy() const
{
    if (m_length == 0)
    {
        return {};
    }
    return qvstd::ByteArray(Data(), static_cast<std::size_t>(m_length));
}

}  // namespace qvbcommand
