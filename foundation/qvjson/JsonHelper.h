#pragma once

// How every JSON user of the program looks members up, converts them, writes
// documents (compact) and parses text (strict, at most 100 levels deep).
//
// A member is found only when the value is an object holding the key with a
// non-null member that passes the getter's test; otherwise the optional
// getters give (false, default) without throwing or logging. The Get...
// forms throw qvstd::CException when the member is not found.
//
// Thread safety: stateless; the usual jsoncpp rules for the values apply.

#include <json/value.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvjson
{

class JsonHelper
{
public:
    static std::pair<bool, bool> GetOptionalBool(const Json::Value& value, const std::string& key);
    // Up to 2147483647; booleans and reals in range convert as jsoncpp does.
    static std::pair<bool, int> GetOptionalInt(const Json::Value& value, const std::string& key);
    static std::pair<bool, std::int64_t> GetOptionalInt64(const Json::Value& value, const std::string& key);
    // 0 to 4294967295.
    static std::pair<bool, std::uint32_t> GetOptionalUInt(const Json::Value& value, const std::string& key);
    // 0 to 255; a larger number is not found (rather than cut to its low
    // byte).
    static std::pair<bool, std::uint8_t> GetOptionalUInt8(const Json::Value& value, const std::string& key);
    static std::pair<bool, std::uint64_t> GetOptionalUInt64(const Json::Value& value, const std::string& key);
    static std::pair<bool, double> GetOptionalDouble(const Json::Value& value, const std::string& key);
    static std::pair<bool, std::string> GetOptionalString(const Json::Value& value, const std::string& key);
    // Found but empty when the string is not valid UTF-8.
    static std::pair<bool, std::wstring> GetOptionalWString(const Json::Value& value, const std::string& key);
    // Text that is not a UUID, and the nil UUID, are not found.
    static std::pair<bool, boost::uuids::uuid> GetOptionalUuid(const Json::Value& value, const std::string& key);
    // Found only when every element is a string.
    static std::pair<bool, std::vector<std::string>> GetOptionalStringVector(const Json::Value& value,
                                                                             const std::string& key);
    // ISO basic form ("20240131T235959", optionally with a fraction); text
    // that does not parse and special values are not found.
    static std::pair<bool, boost::posix_time::ptime> GetOptionalPTime(const Json::Value& value, const std::string& key);
    static std::pair<bool, boost::posix_time::ptime> GetOptionalTime(const Json::Value& value, const std::string& key)
    {
        return GetOptionalPTime(value, key);
    }

    // "Could not read <key>"
    static std::uint32_t GetUInt(const Json::Value& value, const std::string& key);
    static std::uint64_t GetUInt64(const Json::Value& value, const std::string& key);
    static std::string GetString(const Json::Value& value, const std::string& key);
    // "Could not parse <key>"
    static boost::uuids::uuid GetUuid(const Json::Value& value, const std::string& key);

    // The value on one line (jsoncpp's stream writer, no indentation).
    static std::string WriteToString(const Json::Value& value);
    // Strict parse, nesting deeper than 100 levels refused, text after the
    // value refused unless relaxed. On failure returns false, fills
    // `errorText` when given and leaves `value` unchanged.
    static bool ReadFromString(const std::string& text, Json::Value& value, std::string* errorText = nullptr,
                               bool relaxed = false);
};

}  // namespace qvjson

using qvjson::JsonHelper;
