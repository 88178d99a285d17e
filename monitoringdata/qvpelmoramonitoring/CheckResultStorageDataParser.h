#pragma once

// Converts a check result's additional data (one serialised record command)
// to the readable JSON object kept in the check-result store file, and back.
// Writing selects the record by the command type in the bytes, reading by
// the object's "CheckType". Seventeen check types have a JSON form (0, 1, 2,
// 3, 5, 6, 7, 9 and 18 to 26); the others are logged and yield null or no
// data. Neither direction ever drops the check result itself.
//
// Stateless; thread-safe.

#include <json/value.h>

#include "foundation/qvstd/ByteArray.h"

namespace qvpelmoramonitoring
{

class CheckResultStorageDataParser
{
public:
    // The object, or null for bytes that are not one command, for a command
    // type without JSON form, or for list records that cannot be split.
    static Json::Value AdditionalDataToJson(const qvstd::ByteArray& additionalData);

    // The serialised record command, or an empty array (no additional data).
    // Malformed list items become default elements; the element count always
    // equals the array length.
    static qvstd::ByteArray JsonToAdditionalData(const Json::Value& json);
};

}  // namespace qvpelmoramonitoring
