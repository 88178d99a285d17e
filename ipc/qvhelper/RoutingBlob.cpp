/*
 * Moves a command's routing fields and nested command into one byte-array parameter and back. The
 * writer first adds up the exact size, then fills a buffer of that size under the same conditions
 * in the same order, so the two passes have to change together. The reader walks the records by
 * position, stores each complete one in the command and finally removes the parameter. Numbers
 * pass through two little-endian helpers, so the layout does not depend on the host's byte order.
 */
#include "ipc/qvhelper/RoutingBlob.h"

#include <cstring>
#include <limits>
#include <memory>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "ipc/qvbcommand/IPCParameterImpl.h"

namespace qvhelper
{

namespace
{

enum Tag : std::uint8_t
{
    TagPair = 0,
    TagValue1 = 1,
    TagValue2 = 2,
    TagValue3 = 3,
    TagValue4 = 4,
    TagValue5 = 5,
    TagNested = 6,
};

// The size sum, the memset and the reader's skip share this constant and so stay in step.
constexpr std::size_t kNestedTrailer = 4;

// Moves the caller's pointer forward, so consecutive calls append. Only the low bytes are written:
// 0x1234 with width 2 gives 34 12. The caller must have room for them.
void PutLe(std::uint8_t*& out, std::uint64_t value, std::size_t width) noexcept
{
    for (std::size_t i = 0; i < width; ++i)
    {
        *out++ = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t GetLe(const std::uint8_t* in, std::size_t width) noexcept
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
    {
        // The byte is widened before the shift; left as an int, a byte of 0x80 or more shifted by
        // 24 would reach the sign bit.
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

}  // namespace

void WriteRoutingBlob(qvbcommand::BCommand& command)
{
    // Used when the command has no parameter object, so the tests below need no null check. It
    // must live as long as the reference to it.
    const qvbcommand::IPCParameterImpl empty;
    const qvbcommand::IPCParameterImpl* found = qvbcommand::FindIPCParameter(command);
    const qvbcommand::IPCParameterImpl& fields = found != nullptr ? *found : empty;
    const qvbcommand::BCommandPtr& nested = command.GetNestedCommand();

    const bool pairDue = fields.pairFirst != 0 || fields.pairSecond != 0;
    // Each figure is one tag byte plus the body, so value 1 and value 2 alone give 5 + 3 = 8. The
    // sum is 64 bits wide so that a large nested length cannot wrap it.
    std::uint64_t size = 0;
    size += pairDue ? 9 : 0;
    size += fields.value1 != 0 ? 5 : 0;
    size += fields.value2 != 0 ? 3 : 0;
    size += fields.value3 != 0 ? 5 : 0;
    // Values 4 and 5 are tested for presence, so a present 0 still gets a record, unlike in values
    // 1 to 3.
    size += fields.value4 ? 5 : 0;
    size += fields.value5 ? 5 : 0;
    std::uint64_t nestedSize = 0;
    if (nested)
    {
        nestedSize = nested->GetSerializedSize();
        // The length field has four bytes, and PutLe would silently cut a larger number.
        if (nestedSize > std::numeric_limits<std::uint32_t>::max())
        {
            throw qvstd::CException("qvhelper::WriteRoutingBlob(): nested command too long");
        }
        size += 1 + 4 + nestedSize + kNestedTrailer;
    }
    // Returns before the parameter is set, so one that already exists stays as it is.
    if (size == 0)
    {
        return;
    }
    // The limit itself is already too long. The test comes before the allocation and the narrowing
    // to size_t.
    if (size >= qvbcommand::BCommand::kMaxParamLength)
    {
        throw qvstd::CException("parameter too long");
    }

    // The buffer starts with undefined content, so the branches below have to write every byte
    // that was counted.
    qvstd::ByteArray blob(static_cast<std::size_t>(size), qvstd::ByteArray::Uninitialized);
    std::uint8_t* out = blob.Data();
    if (pairDue)
    {
        *out++ = TagPair;
        PutLe(out, static_cast<std::uint32_t>(fields.pairSecond), 4);
        // A first part of 0x100000005 is written as 0; cutting it would give 5, a different but
        // plausible value.
        const std::uint64_t first =
            fields.pairFirst <= std::numeric_limits<std::uint32_t>::max() ? fields.pairFirst : 0;
        PutLe(out, first, 4);
    }
    if (fields.value1 != 0)
    {
        *out++ = TagValue1;
        PutLe(out, static_cast<std::uint32_t>(fields.value1), 4);
    }
    if (fields.value2 != 0)
    {
        *out++ = TagValue2;
        PutLe(out, fields.value2, 2);
    }
    if (fields.value3 != 0)
    {
        *out++ = TagValue3;
        PutLe(out, static_cast<std::uint32_t>(fields.value3), 4);
    }
    if (fields.value4)
    {
        *out++ = TagValue4;
        PutLe(out, static_cast<std::uint32_t>(*fields.value4), 4);
    }
    if (fields.value5)
    {
        *out++ = TagValue5;
        PutLe(out, static_cast<std::uint32_t>(*fields.value5), 4);
    }
    if (nested)
    {
        *out++ = TagNested;
        PutLe(out, nestedSize, 4);
        // The trailer goes where SerializeTo reports it stopped, so it fits the buffer only if
        // that is at most nestedSize bytes.
        out += nested->SerializeTo(out, 0, static_cast<std::size_t>(nestedSize));
        std::memset(out, 0, kNestedTrailer);
    }
    command.SetParamByteArray(qvbcommand::ParamId::RoutingBlob, blob);
}

void ReadRoutingBlob(qvbcommand::BCommand& command)
{
    // A shared reference keeps the bytes alive while the command changes.
    const qvstd::ByteArray blob = command.GetParamByteArray(qvbcommand::ParamId::RoutingBlob);
    if (blob.IsEmpty())
    {
        return;
    }
    const std::uint8_t* data = blob.Data();
    const std::uint64_t size = blob.Size();
    std::uint64_t pos = 0;
    bool walking = true;
    // A cut-off last record can push pos past size. Testing this first keeps the subtraction for
    // left from wrapping.
    while (walking && pos < size)
    {
        const std::uint8_t tag = data[pos];
        // When the tag is the last byte, this points one past the end and left is 0, so each case
        // checks left before it reads.
        const std::uint8_t* body = data + pos + 1;
        const std::uint64_t left = size - pos - 1;
        switch (tag)
        {
            case TagPair:
                if (left >= 8)
                {
                    qvbcommand::IPCParameterImpl& fields = qvbcommand::EnsureIPCParameter(command);
                    fields.pairSecond = static_cast<std::int32_t>(GetLe(body, 4));
                    fields.pairFirst = GetLe(body + 4, 4);
                }
                // Added for a short record too, which ends the walk: with 6 bytes in all, left is
                // 5 and pos becomes 9.
                pos += 9;
                break;
            case TagValue1:
            case TagValue3:
            case TagValue4:
            case TagValue5:
                if (left >= 4)
                {
                    const auto value = static_cast<std::int32_t>(GetLe(body, 4));
                    qvbcommand::IPCParameterImpl& fields = qvbcommand::EnsureIPCParameter(command);
                    if (tag == TagValue1)
                    {
                        fields.value1 = value;
                    }
                    else if (tag == TagValue3)
                    {
                        fields.value3 = value;
                    }
                    else if (tag == TagValue4)
                    {
                        fields.value4 = value;
                    }
                    else
                    {
                        fields.value5 = value;
                    }
                }
                pos += 5;
                break;
            case TagValue2:
                if (left >= 2)
                {
                    qvbcommand::EnsureIPCParameter(command).value2 = static_cast<std::uint16_t>(GetLe(body, 2));
                }
                pos += 3;
                break;
            case TagNested:
            {
                if (left < 4)
                {
                    walking = false;
                    break;
                }
                const std::uint64_t length = GetLe(body, 4);
                // The sum is 64 bits wide; in 32 bits a length of 0xFFFFFFFF plus 4 would wrap to
                // 3 and pass. The trailer is not counted, so a blob that ends right after the
                // nested command is accepted.
                if (left < 4 + length)
                {
                    walking = false;
                    break;
                }
                auto nested = std::make_shared<qvbcommand::BCommand>();
                // The nested command has to use up exactly its declared length. Zero is excluded
                // separately, because a return value of 0 would match it.
                if (nested->TryDeserialize(body + 4, static_cast<std::size_t>(length)) == length && length != 0)
                {
                    command.SetNestedCommand(std::move(nested));
                }
                else
                {
                    QV_LOG(qvapplog::LogLevel::Error,
                           L"qvhelper::ReadRoutingBlob(): dropped a nested command of %1% bytes that does not "
                           L"parse, %2%",
                           length, command.ToString());
                }
                // Skipped by its declared length and the zero trailer.
                pos += 1 + 4 + length + kNestedTrailer;
                break;
            }
            default:
                // An unknown record has no known length, so the start of the next one cannot be
                // found.
                walking = false;
                break;
        }
    }
    // Also reached when the walk stops early; records stored up to that point stay in the command.
    command.RemoveParam(qvbcommand::ParamId::RoutingBlob);
}

}  // namespace qvhelper
