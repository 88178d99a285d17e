/*
 * Rebuilds a typed settings value from two command parameters, one holding the type flags and one
 * the data. Without the vector flag the matching typed getter of the command reads the value. With
 * it, the data is a byte array that is split into records and converted item by item, except for
 * 64-bit integers, which are packed without records.
 */
#include "ipc/qvhelper/BCommandPropertyVariantHelper.h"

#include <string>
#include <vector>

#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"

namespace qvhelper
{

namespace
{

// The vector bit is combined with an element bit: a list of int32 is bit 38 plus bit 33,
// 0x4200000000. The ULL suffix is needed, as these shifts do not fit a 32-bit int.
constexpr std::uint64_t kTypeDouble = 1ULL << 32;
constexpr std::uint64_t kTypeInt32 = 1ULL << 33;
constexpr std::uint64_t kTypeInt64 = 1ULL << 34;
constexpr std::uint64_t kTypeString = 1ULL << 35;
constexpr std::uint64_t kTypeBool = 1ULL << 36;
constexpr std::uint64_t kTypeByteArray = 1ULL << 37;
constexpr std::uint64_t kTypeVector = 1ULL << 38;

// UTF-16LE without terminator.
std::wstring Utf16ItemToWide(const qvstd::ByteArray& item)
{
    if (item.size() % 2 != 0)
    {
        throw qvstd::CException("BCommandPropertyVariantHelper: odd length of a UTF-16 list item");
    }
    std::u16string text(item.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // The low byte comes first: the bytes AC 20 give 0x20AC. The shift binds tighter than the
        // OR.
        text[i] = static_cast<char16_t>(item.Data()[2 * i] | item.Data()[2 * i + 1] << 8);
    }
    return qvstd::Utf16ToWide(text);
}

// Converts each record with the converter and gathers the results as T, which the caller names
// because it selects the list type held by the variant.
template <typename T, typename Converter>
std::pair<std::size_t, qvsettings::PropertyVariant> ReadList(const qvstd::ByteArray& list, Converter&& converter)
{
    auto [bytesRead, items] = qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(list, converter);
    (void)bytesRead;
    std::vector<T> values(items.begin(), items.end());
    // Taken before the move in the next line, which leaves the vector's contents unspecified.
    const std::size_t count = values.size();
    return {count, qvsettings::PropertyVariant(std::move(values))};
}

}  // namespace

std::pair<std::size_t, qvsettings::PropertyVariant> BCommandPropertyVariantHelper::GetParamVariant(
    const qvbcommand::BCommand& command, std::uint8_t valueId, std::uint8_t typeId)
{
    using PropertyValue = qvsettings::PropertyVariant;
    // Only the flag word is tested here; whether the value itself is present is left to the
    // getters.
    if (!command.HasParam(typeId))
    {
        return {0, PropertyValue()};
    }
    const std::uint64_t flags = command.GetParamUInt64(typeId).second;

    // In both halves the first matching test wins, so if several type bits are set, the order of
    // the tests decides. For a single value, int32 comes before string.
    if ((flags & kTypeVector) == 0)
    {
        if (flags & kTypeInt32)
        {
            const auto [size, value] = command.GetParamInt32(valueId);
            // Naming the type fixes which alternative the variant holds, so no conversion between
            // the number types or bool can choose another.
            return {size, PropertyValue(std::in_place_type<std::int32_t>, value)};
        }
        if (flags & kTypeString)
        {
            auto [size, value] = command.GetParamString(valueId, false);
            return {size, PropertyValue(std::in_place_type<std::wstring>, std::move(value))};
        }
        if (flags & kTypeBool)
        {
            const auto [size, value] = command.GetParamBool(valueId);
            return {size, PropertyValue(std::in_place_type<bool>, value)};
        }
        if (flags & kTypeInt64)
        {
            const auto [size, value] = command.GetParamInt64(valueId);
            return {size, PropertyValue(std::in_place_type<std::int64_t>, value)};
        }
        if (flags & kTypeByteArray)
        {
            qvstd::ByteArray value = command.GetParamByteArray(valueId);
            // The size must be read before the array is moved into the variant.
            const std::size_t size = value.size();
            return {size, PropertyValue(std::in_place_type<qvstd::ByteArray>, std::move(value))};
        }
        if (flags & kTypeDouble)
        {
            const auto [size, value] = command.GetParamDouble(valueId);
            return {size, PropertyValue(std::in_place_type<double>, value)};
        }
        // No known type bit is set: the result is the same as without a flag word, and no
        // exception is thrown.
        return {0, PropertyValue()};
    }

    const qvstd::ByteArray list = command.GetParamByteArray(valueId);
    if (flags & kTypeInt32)
    {
        return ReadList<std::int32_t>(
            list, [](const qvstd::ByteArray& item) { return qvbcommand::DeserializeInteger(item); });
    }
    if (flags & kTypeBool)
    {
        return ReadList<bool>(list,
                              [](const qvstd::ByteArray& item) { return qvbcommand::BCommand::DeserializeBool(item); });
    }
    if (flags & kTypeString)
    {
        return ReadList<std::wstring>(list, Utf16ItemToWide);
    }
    if (flags & kTypeByteArray)
    {
        return ReadList<qvstd::ByteArray>(list, [](const qvstd::ByteArray& item) { return item; });
    }
    if (flags & kTypeInt64)
    {
        // Not a record list: consecutive 8-byte numbers, a short rest ignored.
        std::vector<std::int64_t> values;
        // Whole numbers only: 20 bytes give a count of 2, and the last 4 bytes are not read.
        const std::size_t count = list.size() / 8;
        values.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            std::uint64_t value = 0;
            for (std::size_t b = 0; b < 8; ++b)
            {
                // Lowest byte first: 01 02 followed by six zeros gives 0x0201, which is 513. The
                // widening cast comes before the shift, since shifts reach 56 bits.
                value |= static_cast<std::uint64_t>(list.Data()[8 * i + b]) << (8 * b);
            }
            // Assembled unsigned and converted last, so eight FF bytes become -1.
            values.push_back(static_cast<std::int64_t>(value));
        }
        return {count, PropertyValue(std::move(values))};
    }
    // Unlike the single-value half, a list without one of the element bits tested above is an
    // error.
    throw qvstd::CException("AddParamAny F_Vector unknown type");
}

}  // namespace qvhelper
