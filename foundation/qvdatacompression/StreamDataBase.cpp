/*
 * Keeps raw bytes in one heap block and hands them out in the order they came. Write asks
 * ReOrganizeBuffer for room, which keeps the block, moves the unread bytes to the front or has
 * Reallocate copy them into a new one; Read, Skip and Consume then advance the read offset. Offset
 * plus unread count never exceeds the capacity. The private helpers expect the mutex to be held,
 * and it is not recursive, so a method holding it must not call a public one.
 */
#include "foundation/qvdatacompression/StreamDataBase.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"

namespace qvdatacompression
{

StreamDataBase::StreamDataBase(bool hasMaximum, std::size_t maximum)
    : m_buffer(new std::uint8_t[kInitialCapacity]), m_hasMaximum(hasMaximum), m_maximum(maximum)
{
}

// A null pointer or a zero length is ignored, which also makes Flush a call without effect.
void StreamDataBase::Write(const std::uint8_t* data, std::size_t length, bool /*flush*/)
{
    if (data == nullptr || length == 0)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Comes before any counter changes, so an exception from here leaves the stream as it was.
    ReOrganizeBuffer(length);
    m_bytesIn += length;
    std::memcpy(m_buffer.get() + m_readOffset + m_available, data, length);
    m_available += length;
    m_bytesStored += length;
}

void StreamDataBase::Flush()
{
    Write(nullptr, 0, true);
}

void StreamDataBase::MoveToFront()
{
    if (m_readOffset != 0)
    {
        // Source and target may overlap, so memcpy would not do here.
        std::memmove(m_buffer.get(), m_buffer.get() + m_readOffset, m_available);
        m_readOffset = 0;
    }
}

void StreamDataBase::ReOrganizeBuffer(std::size_t length)
{
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (length > kMax - m_available)
    {
        throw std::length_error("StreamDataBase::ReOrganizeBuffer(): length too large");
    }
    const std::size_t needed = m_available + length;
    // The offset is compared by subtraction so that nothing can overflow. With capacity 32768,
    // offset 30000, 1000 unread and 2000 to come, needed is 3000 and 30000 exceeds 29768, so the
    // unread bytes move to the front instead.
    if (needed <= m_capacity && m_readOffset <= m_capacity - needed)
    {
        return;
    }
    if (needed <= m_capacity)
    {
        MoveToFront();
        return;
    }
    // 40000 needed bytes give a block of 60000; near the top of size_t the extra half is left out
    // because the sum would wrap. The limit below is compared with the grown size, so a maximum of
    // 50000 refuses this growth.
    const std::size_t grown = needed <= kMax / 3 * 2 ? needed + needed / 2 : needed;
    if (m_hasMaximum && grown > m_maximum)
    {
        throw qvstd::CException(
            "ReOrganizeBuffer(): failed to increase buffer size, maximum allowed limit is exceeded, limit: " +
            std::to_string(m_maximum));
    }
    Reallocate(grown);
}

void StreamDataBase::Reallocate(std::size_t capacity)
{
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[capacity]);
    if (m_available != 0)
    {
        std::memcpy(block.get(), m_buffer.get() + m_readOffset, m_available);
    }
    m_buffer = std::move(block);
    m_capacity = capacity;
    m_readOffset = 0;
}

void StreamDataBase::Reserve(std::size_t unread)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (unread <= m_capacity)
    {
        return;
    }
    if (m_hasMaximum && unread > m_maximum)
    {
        throw qvstd::CException(
            "ReOrganizeBuffer(): failed to increase buffer size, maximum allowed limit is exceeded, limit: " +
            std::to_string(m_maximum));
    }
    Reallocate(unread);
}

// Returns the number of bytes given back. With capacity 400000, keep 100000 and 50000 unread, a
// quarter of the block is above the unread count, so it shrinks to 50000 and 350000 is returned.
std::size_t StreamDataBase::ReleaseSpare(std::size_t keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A quarter, not all: a stream that holds several frames and gives one
    // back at a time copies what is left only a few times over.
    if (m_capacity <= keep || m_capacity / 4 <= m_available)
    {
        return 0;
    }
    const std::size_t before = m_capacity;
    Reallocate(std::max(kInitialCapacity, m_available));
    return before - m_capacity;
}

bool StreamDataBase::Read(std::uint8_t* out, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // All or nothing: a short stream gives no partial data. A zero length succeeds even with a
    // null pointer.
    if (length > m_available || (out == nullptr && length != 0))
    {
        return false;
    }
    if (length != 0)
    {
        std::memcpy(out, m_buffer.get() + m_readOffset, length);
    }
    m_readOffset += length;
    m_available -= length;
    m_bytesOut += length;
    return true;
}

bool StreamDataBase::Skip(std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Unlike Read, a zero length is refused here.
    if (length == 0 || length > m_available)
    {
        return false;
    }
    m_readOffset += length;
    m_available -= length;
    m_bytesOut += length;
    return true;
}

bool StreamDataBase::Peek(std::uint8_t* out, std::size_t length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (length > m_available || (out == nullptr && length != 0))
    {
        return false;
    }
    if (length != 0)
    {
        std::memcpy(out, m_buffer.get() + m_readOffset, length);
    }
    return true;
}

bool StreamDataBase::Consume(std::size_t length, const Reader& reader)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (length > m_available)
    {
        return false;
    }
    if (reader)
    {
        // Runs before the offset advances, so the bytes stay unread if the reader throws.
        reader(m_buffer.get() + m_readOffset, length);
    }
    m_readOffset += length;
    m_available -= length;
    m_bytesOut += length;
    return true;
}

std::size_t StreamDataBase::GetAvailable() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_available;
}

bool StreamDataBase::IsEmpty() const
{
    return GetAvailable() == 0;
}

void StreamDataBase::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The block and the byte totals stay; discarded bytes are not counted as passed out.
    m_available = 0;
    m_readOffset = 0;
}

std::uint64_t StreamDataBase::GetBytesIn() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesIn;
}

std::uint64_t StreamDataBase::GetBytesStored() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesStored;
}

std::uint64_t StreamDataBase::GetBytesOut() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesOut;
}

void StreamDataBase::ResetCompression()
{
    if (!IsEmpty())
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"stream was not empty!");
        Clear();
    }
}

std::size_t StreamDataBase::GetCapacity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity;
}

}  // namespace qvdatacompression
