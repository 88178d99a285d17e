#pragma once

// A growable byte queue that stores bytes as they are.
//
// Unread bytes live from a read offset on; consuming only advances the
// offset, and the unread bytes are moved to the front only when a write
// needs the room, so feeding and consuming stay linear in the bytes passed.
// A write grows the block to half again of what it needs; Reserve grows it
// to exactly what its caller knows will come (a frame whose length was
// announced), and ReleaseSpare shrinks it once a large block is mostly
// empty, so one large frame does not keep its memory for the rest of the
// link. With a maximum, a growth beyond it throws qvstd::CException and
// leaves the stream unchanged; the owner decides what that means (the IPC
// link closes its connection).
//
// Thread safety: every operation takes the object's mutex, so one thread may
// write while another reads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/qvdatacompression/IStreamData.h"

namespace qvdatacompression
{

class StreamDataBase : public IStreamData
{
public:
    static constexpr std::size_t kInitialCapacity = 32768;

    StreamDataBase(bool hasMaximum, std::size_t maximum);
    StreamDataBase(const StreamDataBase&) = delete;
    StreamDataBase& operator=(const StreamDataBase&) = delete;

    void Write(const std::uint8_t* data, std::size_t length, bool flush = false) override;
    void Flush() override;
    bool Read(std::uint8_t* out, std::size_t length) override;
    bool Skip(std::size_t length) override;
    bool Peek(std::uint8_t* out, std::size_t length) const override;
    // The reader runs under the stream's lock.
    bool Consume(std::size_t length, const Reader& reader) override;
    void Reserve(std::size_t unread) override;
    std::size_t ReleaseSpare(std::size_t keep) override;
    std::size_t GetAvailable() const override;
    bool IsEmpty() const override;
    void Clear() override;
    std::uint64_t GetBytesIn() const override;
    std::uint64_t GetBytesStored() const override;
    std::uint64_t GetBytesOut() const override;
    // Logs and clears when the stream is not empty.
    void ResetCompression() override;
    int GetCompressionType() const override { return 0; }
    void SetCompressionLevel(int /*level*/) override {}
    double GetCompressionRatio() const override { return 1.0; }

    std::size_t GetCapacity() const;

private:
    // Under m_mutex: room for `length` more bytes behind the unread ones.
    void ReOrganizeBuffer(std::size_t length);
    void MoveToFront();
    // Under m_mutex: the unread bytes into a new block of `capacity` bytes.
    void Reallocate(std::size_t capacity);

    mutable std::mutex m_mutex;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_capacity = kInitialCapacity;
    std::size_t m_available = 0;
    std::size_t m_readOffset = 0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_bytesStored = 0;
    std::uint64_t m_bytesOut = 0;
    const bool m_hasMaximum;
    const std::size_t m_maximum;
};

}  // namespace qvdatacompression
