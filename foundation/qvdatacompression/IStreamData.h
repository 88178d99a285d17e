#pragma once

// A byte queue: one side appends, the other looks at, takes or skips bytes
// from the front. The compression operations are hooks for streams that
// compress their content.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qvdatacompression
{

class IStreamData
{
public:
    virtual ~IStreamData() = default;

    // Appends; null data or length 0 does nothing.
    virtual void Write(const std::uint8_t* data, std::size_t length, bool flush = false) = 0;
    virtual void Flush() = 0;
    // Copies and consumes `length` bytes when that many are available; else
    // false and nothing changes.
    virtual bool Read(std::uint8_t* out, std::size_t length) = 0;
    // Consumes `length` (not 0) bytes without copying when that many are available.
    virtual bool Skip(std::size_t length) = 0;
    // Copies `length` bytes without consuming them when that many are available.
    virtual bool Peek(std::uint8_t* out, std::size_t length) const = 0;
    // Hands the first `length` bytes to `reader` where they lie, then
    // consumes them; false and nothing changes when fewer are available.
    // The reader must not use the stream.
    using Reader = std::function<void(const std::uint8_t* data, std::size_t length)>;
    virtual bool Consume(std::size_t length, const Reader& reader) = 0;
    // Makes room for `unread` unread bytes in all with a block of that size,
    // not half again more, so a frame announced in advance costs its size.
    // Throws where a write that needs that room would.
    virtual void Reserve(std::size_t unread) = 0;
    // Gives a block larger than `keep` bytes back when the unread bytes use
    // less than a quarter of it: they move to a block their size; the bytes
    // given back.
    virtual std::size_t ReleaseSpare(std::size_t keep) = 0;
    virtual std::size_t GetAvailable() const = 0;
    virtual bool IsEmpty() const = 0;
    // Drops all unread bytes.
    virtual void Clear() = 0;
    virtual std::uint64_t GetBytesIn() const = 0;
    virtual std::uint64_t GetBytesStored() const = 0;
    virtual std::uint64_t GetBytesOut() const = 0;
    virtual void ResetCompression() = 0;
    virtual int GetCompressionType() const = 0;
    virtual void SetCompressionLevel(int level) = 0;
    // Stored bytes per byte written.
    virtual double GetCompressionRatio() const = 0;
};

}  // namespace qvdatacompression
