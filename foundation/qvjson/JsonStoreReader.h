#pragma once

// Reads a store file without ever holding all of it as one JSON tree: a
// file of a few MiB can hold millions of values (`[{},{},...]` is three
// bytes a value), and jsoncpp spends some 170 bytes on each of them. The
// file is one object whose members are small but for one array of entries;
// a scan that builds nothing finds where each value begins and ends and
// counts its values, then each entry is parsed alone (strictly, as
// JsonHelper::ReadFromString does) and handed over before the next one is
// parsed, and the other members are parsed together. No parse builds more
// than `maxValues` values, and no array yields more than `maxEntries`
// entries: what it costs at start is bounded by what a store's own writer
// can make of its bound, whatever the file holds.
//
// Thread safety: stateless; the callback runs on the calling thread.

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace qvjson
{

class JsonStoreReader
{
public:
    struct Limits
    {
        // Entries of the array, at most.
        std::size_t maxEntries = 0;
        // Values (each object, array, string, number or literal; member
        // names count too) of one entry, and of all other members together.
        std::size_t maxValues = 0;
    };

    struct Outcome
    {
        // The text is one JSON object within the limits. False also when
        // the array has more entries than allowed (the file is no store
        // of its kind).
        bool read = false;
        // The member named was there and an array.
        bool arrayFound = false;
        // Entries of the array, each handed over or left out.
        std::size_t entries = 0;
        // Entries and other members left out for having too many values.
        std::size_t tooLarge = 0;
    };

    // `entry` gets each element of the member `arrayName` in file order,
    // when that member is an array (otherwise it is one of the others);
    // `others` becomes an object of the other members. A member left out
    // for its size is logged. Exceptions of `entry` pass through.
    static Outcome Read(std::string_view text, std::string_view arrayName, const Limits& limits,
                        const std::function<void(const Json::Value&)>& entry, Json::Value& others);
};

}  // namespace qvjson
