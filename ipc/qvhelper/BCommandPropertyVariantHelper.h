#pragma once

// Reads a settings value whose type travels in a second parameter as the
// 64-bit property flag word (type bits 32 double, 33 int32, 34 int64,
// 35 string, 36 bool, 37 byte array, 38 vector of the element type).

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvsettings/PropertyValue.h"

namespace qvhelper
{

class BCommandPropertyVariantHelper
{
public:
    // (size, value): parameter typeId is the flag word, parameter valueId the
    // value. No flag word: (0, undefined). A single value is read with the
    // typed getter of its type (size as that getter gives it, so a value of
    // the wrong width reads as (0, zero of the type)). A vector's size is its
    // number of elements. Throws qvstd::CException for a malformed list and
    // "AddParamAny F_Vector unknown type" for a vector flag without element
    // type.
    static std::pair<std::size_t, qvsettings::PropertyVariant> GetParamVariant(const qvbcommand::BCommand& command,
                                                                               std::uint8_t valueId,
                                                                               std::uint8_t typeId);
};

}  // namespace qvhelper
