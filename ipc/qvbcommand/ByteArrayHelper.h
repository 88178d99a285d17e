#pragma once

// Writer and reader of the record-list form: the concatenation of items,
// each a 4-byte little-endian length followed by that many bytes. An empty
// list has no bytes at all.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/CException.h"

namespace qvbcommand
{

class ByteArrayHelper
{
public:
    // Converts each element with `converter` (returning a ByteArray) and
    // writes the items in order into one block, allocated once.
    template <typename Sequence, typename Converter>
    static qvstd::ByteArray VectorToByteArrayTuple(const Sequence& elements, Converter&& converter)
    {
        std::vector<qvstd::ByteArray> items;
        items.reserve(elements.size());
        std::size_t total = 0;
        for (const auto& element : elements)
        {
            items.push_back(converter(element));
            total += 4 + items.back().size();
        }
        if (total == 0)
        {
            return {};
        }
        qvstd::ByteArray list(total, qvstd::ByteArray::Uninitialized);
        std::uint8_t* out = list.Data();
        for (const auto& item : items)
        {
            const auto length = static_cast<std::uint32_t>(item.size());
            out[0] = static_cast<std::uint8_t>(length);
            out[1] = static_cast<std::uint8_t>(length >> 8);
            out[2] = static_cast<std::uint8_t>(length >> 16);
            out[3] = static_cast<std::uint8_t>(length >> 24);
            out += 4;
            if (length != 0)
            {
                std::memcpy(out, item.Data(), length);
                out += length;
            }
        }
        return list;
    }

    // Reads every item, hands it to `converter` as a fresh ByteArray and
    // collects the results. Returns (bytes read, items). Throws
    // qvstd::CException for a truncated length field or an item longer than
    // the bytes left; the converter's exceptions pass through unchanged.
    template <typename Converter, typename T = std::decay_t<std::invoke_result_t<Converter&, const qvstd::ByteArray&>>>
    static std::pair<std::size_t, std::vector<T>> ByteArrayTupleToVector(const qvstd::ByteArray& list,
                                                                         Converter&& converter)
    {
        std::vector<T> items;
        const std::uint8_t* data = list.Data();
        const std::size_t size = list.IsEmpty() ? 0 : list.size();
        std::size_t pos = 0;
        while (pos < size)
        {
            const std::size_t left = size - pos;
            if (left < 4)
            {
                throw qvstd::CException(
                    "ByteArrayHelper::ByteArrayTupleToVector(): length could not be read, bytesLeft=" +
                    std::to_string(left));
            }
            const std::uint32_t length =
                static_cast<std::uint32_t>(data[pos]) | static_cast<std::uint32_t>(data[pos + 1]) << 8 |
                static_cast<std::uint32_t>(data[pos + 2]) << 16 | static_cast<std::uint32_t>(data[pos + 3]) << 24;
            pos += 4;
            if (length > size - pos)
            {
                throw qvstd::CException("ByteArrayHelper::ByteArrayTupleToVector(): length (" + std::to_string(length) +
                                        ") is larger than bytes left in buffer (" + std::to_string(size - pos) + ")");
            }
            const qvstd::ByteArray item(data + pos, length);
            pos += length;
            items.push_back(converter(item));
        }
        return {pos, std::move(items)};
    }
};

}  // namespace qvbcommand
