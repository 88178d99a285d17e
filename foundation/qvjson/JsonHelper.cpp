/*
 * Reads typed fields out of parsed JSON objects and converts between JSON values and text. The
 * optional readers share one lookup, then test the stored type or range before converting, so a
 * missing or unsuitable field comes back as a false flag with a default value. Narrower or richer
 * types build on simpler readers: the 8-bit one on the 32-bit one, and wide strings, UUIDs and
 * times on the string one. The throwing getters wrap their optional counterparts and turn a false
 * flag into an exception. No state is kept between calls.
 */
#include "foundation/qvjson/JsonHelper.h"

#include <json/reader.h>
#include <json/writer.h>

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/format.hpp>
#include <boost/uuid/string_generator.hpp>
#include <limits>
#include <memory>
#include <sstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvjson
{
namespace
{

// The returned pointer refers into `value`, so it must not outlive it or be kept across changes to
// it.
const Json::Value* FindMember(const Json::Value& value, const std::string& key)
{
    // JsonCpp's find raises an error on arrays, strings and numbers, so anything but an object is
    // turned away first.
    if (!value.isObject())
    {
        return nullptr;
    }
    const Json::Value* member = value.find(key.data(), key.data() + key.size());
    // An explicit null counts as absent. Without this test the integer readers would accept it,
    // since JsonCpp treats null as convertible to 0.
    if (member == nullptr || member->isNull())
    {
        return nullptr;
    }
    return member;
}

// The pattern needs its %1% placeholder for the key. Being noreturn, it lets callers use their
// result straight after the check.
[[noreturn]] void ThrowNotFound(const wchar_t* pattern, const std::string& key)
{
    throw qvstd::CException((boost::wformat(pattern) % qvstd::Utf8ToWide(key)).str());
}

}  // namespace

// Only a real JSON true or false counts; 1 and "true" are reported as not found.
std::pair<bool, bool> JsonHelper::GetOptionalBool(const Json::Value& value, const std::string& key)
{
    const Json::Value* member = FindMember(value, key);
    if (member == nullptr || !member->isBool())
    {
        return {false, false};
    }
    return {true, member->asBool()};
}

std::pair<bool, int> JsonHelper::GetOptionalInt(const Json::Value& value, const std::string& key)
{
    const Json::Value* member = FindMember(value, key);
    // Convertible is wider than integer: true reads as 1 and 2.7 is cut to 2, while 3000000000
    // exceeds int and is not found. The test also comes first because asInt64 throws on values it
    // cannot convert.
    if (member == nullptr || !member->isConvertibleTo(Json::intValue) ||
        member->asInt64() > std::numeric_limits<int>::max())
    {
        return {false, 0};
    }
    return {true, member->asInt()};
}

std::pair<bool, std::int64_t> JsonHelper::GetOptionalInt64(const Json::Value& value, const std::string& key)
{
    const Json::Value* member = FindMember(value, key);
    if (member == nullptr)
    {
        return {false, 0};
    }
    // JsonCpp's intValue conversion test covers just the 32-bit range, so larger integers are
    // admitted by their stored type. 3000000000 is therefore found, but 3e9 is parsed as a real
    // outside that range and is not. The bound on unsigned values keeps asInt64 from throwing.
    const bool found = member->isConvertibleTo(Json::intValue) || member->type() == Json::intValue ||
                       (member->type() == Json::uintValue &&
                        member->asUInt64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!found)
    {
        return {false, 0};
    }
    return {true, member->asInt64()};
}

std::pair<bool, std::uint32_t> JsonHelper::GetOptionalUInt(const Json::Value& value, const std::string& key)
{
    const Json::Value* member = FindMember(value, key);
    // 4294967295 is the largest value accepted; 4294967296 and -1 are not found rather than
    // wrapped.
    if (member == nullptr || !member->isConvertibleTo(Json::uintValue) ||
        member->asUInt64() > std::numeric_limits<std::uint32_t>::max())
    {
        return {false, 0};
    }
    return {true, member->asUInt()};
}

std::pair<bool, std::uint8_t> JsonHelper::GetOptionalUInt8(const Json::Value& value, const std::string& key)
{
    const auto [found, number] = GetOptionalUInt(value, key);
    // Checked before the cast, which would otherwise turn 256 into 0.
    if (!found || number > std::numeric_limits<std::uint8_t>::max())
    {
        return {false, 0};
    }
    return {true, static_cast<std::uint8_t>(number)};
}

std::pair<bool, std::uint64_t> JsonHelper::GetOptionalUInt64(const Json::Value& value, const std::string& key)
{
    const Json::Value* member = FindMember(value, key);
    if (member == nullptr)
    {
        return {false, 0};
    }
    // As in the signed 64-bit reader, stored type admits what the 32-bit test refuses. A signed
    // value qualifies from 0 upwards, so -1 is not found instead of becoming a huge number.
    const bool found = member->isConvertibleTo(Json::uintValue) || member->type() == Json::uintValue ||
                       (member->type() == Json::intValue && member->asInt64() >= 0);
    if (!found)
    {
        return {false, 0};
    }
    return {true, member->asUInt64()};
}

std::pair<bool, double> JsonHelper::GetOptionalDouble(const Json::Value& value, const std::string& key)
{
    const Json::Value* member = FindMember(value, key);
    // Integers are accepted as well as reals; those beyond 2^53 may lose precision as a double.
    if (member == nullptr || !member->isNumeric())
    {
        return {false, 0.0};
    }
    return {true, member->asDouble()};
}

std::pair<bool, std::string> JsonHelper::GetOptionalString(const Json::Value& value, const std::string& key)
{
    const Json::Value* member = FindMember(value, key);
    if (member == nullptr || !member->isString())
    {
        return {false, std::string()};
    }
    return {true, member->asString()};
}

std::pair<bool, std::wstring> JsonHelper::GetOptionalWString(const Json::Value& value, const std::string& key)
{
    const auto [found, text] = GetOptionalString(value, key);
    if (!found)
    {
        return {false, std::wstring()};
    }
    return {true, qvstd::Utf8ToWideChecked(text, false)};
}

std::pair<bool, boost::uuids::uuid> JsonHelper::GetOptionalUuid(const Json::Value& value, const std::string& key)
{
    const boost::uuids::uuid nil{};
    const auto [found, text] = GetOptionalString(value, key);
    if (!found)
    {
        return {false, nil};
    }
    boost::uuids::uuid uuid{};
    try
    {
        uuid = boost::uuids::string_generator()(text);
    }
    catch (const std::runtime_error&)
    {
        return {false, nil};
    }
    // A well-formed nil UUID is treated like a missing one, so a found UUID is never nil.
    if (uuid.is_nil())
    {
        return {false, nil};
    }
    return {true, uuid};
}

// One element that is not a string rejects the whole array, with no partial result. An empty array
// is found and gives an empty vector.
std::pair<bool, std::vector<std::string>> JsonHelper::GetOptionalStringVector(const Json::Value& value,
                                                                              const std::string& key)
{
    const Json::Value* member = FindMember(value, key);
    if (member == nullptr || !member->isArray())
    {
        return {false, {}};
    }
    std::vector<std::string> strings;
    strings.reserve(member->size());
    for (const Json::Value& element : *member)
    {
        if (!element.isString())
        {
            return {false, {}};
        }
        strings.push_back(element.asString());
    }
    return {true, std::move(strings)};
}

std::pair<bool, boost::posix_time::ptime> JsonHelper::GetOptionalPTime(const Json::Value& value, const std::string& key)
{
    const boost::posix_time::ptime notATime;
    const auto [found, text] = GetOptionalString(value, key);
    if (!found)
    {
        return {false, notATime};
    }
    boost::posix_time::ptime time;
    try
    {
        // Expects the compact ISO form YYYYMMDDTHHMMSS. Malformed text and out-of-range fields
        // raise different exception types, hence the broad catch.
        time = boost::posix_time::from_iso_string(text);
    }
    catch (const std::exception&)
    {
        return {false, notATime};
    }
    // Not-a-date-time and the infinities are no usable times, so they count as not found.
    if (time.is_special())
    {
        return {false, notATime};
    }
    return {true, time};
}

std::uint32_t JsonHelper::GetUInt(const Json::Value& value, const std::string& key)
{
    const auto [found, number] = GetOptionalUInt(value, key);
    if (!found)
    {
        ThrowNotFound(L"Could not read %1%", key);
    }
    return number;
}

std::uint64_t JsonHelper::GetUInt64(const Json::Value& value, const std::string& key)
{
    const auto [found, number] = GetOptionalUInt64(value, key);
    if (!found)
    {
        ThrowNotFound(L"Could not read %1%", key);
    }
    return number;
}

std::string JsonHelper::GetString(const Json::Value& value, const std::string& key)
{
    auto [found, text] = GetOptionalString(value, key);
    if (!found)
    {
        ThrowNotFound(L"Could not read %1%", key);
    }
    // A structured binding is not moved implicitly on return, so without std::move the string
    // would be copied; the binding is non-const for the same reason.
    return std::move(text);
}

boost::uuids::uuid JsonHelper::GetUuid(const Json::Value& value, const std::string& key)
{
    const auto [found, uuid] = GetOptionalUuid(value, key);
    if (!found)
    {
        ThrowNotFound(L"Could not parse %1%", key);
    }
    return uuid;
}

std::string JsonHelper::WriteToString(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer emit compact text without line breaks.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

bool JsonHelper::ReadFromString(const std::string& text, Json::Value& value, std::string* errorText, bool relaxed)
{
    Json::CharReaderBuilder builder;
    // Must precede the individual settings, because strictMode replaces the whole settings object
    // and would undo them.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Bounds the parser's recursion: nesting beyond the limit throws inside JsonCpp and ends in
    // the catch below as an ordinary failure.
    builder["stackLimit"] = 100;
    if (relaxed)
    {
        // Relaxed merely tolerates extra text after the root value; the other strict rules, such
        // as no comments and no duplicate keys, still hold.
        builder["failIfExtra"] = false;
    }
    // Parsing goes into a local, so the caller's `value` keeps its old content on failure.
    Json::Value parsed;
    std::string errors;
    try
    {
        std::istringstream stream(text);
        if (Json::parseFromStream(builder, stream, &parsed, &errors))
        {
            value = std::move(parsed);
            return true;
        }
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"JsonHelper::ReadFromString(): Could not parse given input", e);
        // A throwing parser may not have filled in its error text, so the exception's message
        // stands in.
        if (errors.empty())
        {
            errors = e.what();
        }
    }
    // Written on failure only; after a success the caller's string still holds whatever it held
    // before.
    if (errorText != nullptr)
    {
        *errorText = errors;
    }
    return false;
}

}  // namespace qvjson
