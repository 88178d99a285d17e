#pragma once

// The variant behind a settings property value. The alternatives and their
// order are fixed: the index is the value's kind, and the command helpers of
// the IPC layer fill one alternative from a received parameter. The settings
// subsystem builds its value class (with its own equality) on this variant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "foundation/qvstd/ByteArray.h"

namespace qvsettings
{

// Alternative 0: no value.
struct EVariantUndefined
{
    friend bool operator==(EVariantUndefined, EVariantUndefined) noexcept { return true; }
};

// The kind of a value is its alternative index.
enum PropertyKind : int
{
    KindUndefined = 0,
    KindInt = 1,
    KindString = 2,
    KindBool = 3,
    KindByteArray = 4,
    KindIntVector = 5,
    KindStringVector = 6,
    KindBoolVector = 7,
    KindInt64 = 8,
    KindByteArrayVector = 9,
    KindInt64Vector = 10,
    KindDouble = 11,
};

using PropertyVariant = std::variant<EVariantUndefined,              // 0
                                     std::int32_t,                   // 1
                                     std::wstring,                   // 2
                                     bool,                           // 3
                                     qvstd::ByteArray,               // 4
                                     std::vector<std::int32_t>,      // 5
                                     std::vector<std::wstring>,      // 6
                                     std::vector<bool>,              // 7
                                     std::int64_t,                   // 8
                                     std::vector<qvstd::ByteArray>,  // 9
                                     std::vector<std::int64_t>,      // 10
                                     double>;                        // 11

}  // namespace qvsettings
