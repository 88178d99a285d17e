/*
 * Checks the JSON helper in both directions: typed getters over one parsed fixture, the reader's
 * strictness and depth limit, and the writer's exact output. The getter tests wrap the optional
 * getters so that they return a found flag and a printed value, which lets one table of strings
 * cover results of different types. The fixture is read through the same reader that later tests
 * examine, so a reader fault can also show up as getter failures. Reader tests hold a log sink
 * while they parse, because a parser exception is reported through the log as well as by the
 * return value.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"

namespace
{

constexpr const char* kDocument = R"({
    "null": null, "true": true, "false": false,
    "zero": 0, "three": 3, "minusOne": -1,
    "intMax": 2147483647, "intMaxPlus1": 2147483648,
    "uintMax": 4294967295, "uintMaxPlus1": 4294967296,
    "int64Max": 9223372036854775807, "int64Min": -9223372036854775808,
    "uint64Max": 18446744073709551615,
    "real": 2.5, "negReal": -2.5, "bigReal": 1e20,
    "u255": 255, "u256": 256, "u300": 300,
    "text": "h\u00e9llo",
    "uuidBraces": "{00112233-4455-6677-8899-aabbccddeeff}",
    "uuidPlain": "00112233445566778899AABBCCDDEEFF",
    "uuidNil": "00000000-0000-0000-0000-000000000000",
    "uuidBad": "00112233-4455-6677-8899-aabbccddeezz",
    "uuidShort": "0011",
    "strings": ["a", "b"], "emptyArray": [], "mixed": ["a", 1],
    "time": "20240131T235959", "timeFraction": "20240131T235959.25",
    "timeExtended": "2024-01-31T23:59:59", "timeSpecial": "not-a-date-time",
    "object": {}
})";

// Parses the fixture afresh for the calling test. A parse failure is recorded with ADD_FAILURE
// because the ASSERT macros cannot be used in a function that returns a value; the caller then
// runs on.
Json::Value Document()
{
    Json::Value document;
    std::string errors;
    if (!JsonHelper::ReadFromString(kDocument, document, &errors))
    {
        ADD_FAILURE() << "fixture does not parse: " << errors;
    }
    // The byte 0xff cannot occur in valid UTF-8. It is set on the parsed tree, so the reader never
    // has to accept it and only the getters meet it.
    document["badUtf8"] = std::string("ab\xff");
    return document;
}

// Prints through operator<<, which fixes the spelling the table must use: a bool comes out as 1 or
// 0, and a double in the stream's default format, so 3.0 prints as 3.
template <class T>
std::string Text(const T& value)
{
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// Each getter with its value printed, so one table covers them all.
using Getter = std::function<std::pair<bool, std::string>(const Json::Value&, const std::string&)>;

// Maps the name used in kGetterCases to a wrapper around the matching getter. A new getter needs
// an entry here before a table row can name it.
std::map<std::string, Getter> Getters()
{
    return {
        {"Bool",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalBool(v, k);
             return std::make_pair(r.first, Text(r.second));
         }},
        {"Int",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalInt(v, k);
             return std::make_pair(r.first, Text(r.second));
         }},
        {"Int64",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalInt64(v, k);
             return std::make_pair(r.first, Text(r.second));
         }},
        {"UInt",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalUInt(v, k);
             return std::make_pair(r.first, Text(r.second));
         }},
        {"UInt8",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalUInt8(v, k);
             // A stream writes an 8-bit unsigned integer as a character, so the value is widened
             // to int to print 255 as digits.
             return std::make_pair(r.first, Text(int{r.second}));
         }},
        {"UInt64",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalUInt64(v, k);
             return std::make_pair(r.first, Text(r.second));
         }},
        {"Double",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalDouble(v, k);
             return std::make_pair(r.first, Text(r.second));
         }},
        {"String", [](auto& v, auto& k) { return JsonHelper::GetOptionalString(v, k); }},
        {"WString",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalWString(v, k);
             // The wide result goes back to UTF-8 so that it can be compared with the table's
             // narrow strings.
             return std::make_pair(r.first, qvstd::WideToUtf8(r.second));
         }},
        {"Uuid",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalUuid(v, k);
             return std::make_pair(r.first, Text(r.second));
         }},
        {"StringVector",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalStringVector(v, k);
             std::string joined;
             // The brackets keep element borders visible: "a" and "b" print as [a][b], which a
             // single element "ab" would not. An empty array prints as nothing, just like a value
             // not found, so only the flag tells those two apart.
             for (const auto& s : r.second) joined += "[" + s + "]";
             return std::make_pair(r.first, joined);
         }},
        {"PTime",
         [](auto& v, auto& k) {
             auto r = JsonHelper::GetOptionalPTime(v, k);
             // A time that was not found prints as not-a-date-time, so the default can be compared
             // as text too. The fraction .25 prints with six digits, as .250000.
             return std::make_pair(r.first, boost::posix_time::to_iso_string(r.second));
         }},
    };
}

struct GetterCase
{
    const char* getter;
    const char* key;
    bool found;
    const char* value;  // as printed; the default value when not found
};

// The rows pin the conversion rules. Reals are cut towards zero, 2.5 to 2 and -2.5 to -2, while
// numbers outside the target's range are not found rather than wrapped: u256 as UInt8 gives false
// and 0, not true and 0. A bool reads as an integer but not as a double, and an integer does not
// read as a bool. A nil UUID counts as not found, whereas text with broken UTF-8 is found as an
// empty wide string.
const GetterCase kGetterCases[] = {
    {"Bool", "true", true, "1"},
    {"Bool", "false", true, "0"},
    {"Bool", "three", false, "0"},
    {"Bool", "null", false, "0"},
    {"Bool", "absent", false, "0"},
    {"Int", "three", true, "3"},
    {"Int", "minusOne", true, "-1"},
    {"Int", "intMax", true, "2147483647"},
    {"Int", "intMaxPlus1", false, "0"},
    {"Int", "true", true, "1"},
    {"Int", "real", true, "2"},
    {"Int", "bigReal", false, "0"},
    {"Int", "text", false, "0"},
    {"Int", "null", false, "0"},
    {"Int64", "int64Max", true, "9223372036854775807"},
    {"Int64", "int64Min", true, "-9223372036854775808"},
    {"Int64", "uintMaxPlus1", true, "4294967296"},
    {"Int64", "uint64Max", false, "0"},
    {"Int64", "negReal", true, "-2"},
    {"Int64", "bigReal", false, "0"},
    {"UInt", "three", true, "3"},
    {"UInt", "uintMax", true, "4294967295"},
    {"UInt", "uintMaxPlus1", false, "0"},
    {"UInt", "minusOne", false, "0"},
    {"UInt", "negReal", false, "0"},
    {"UInt", "real", true, "2"},
    {"UInt", "true", true, "1"},
    {"UInt8", "u255", true, "255"},
    {"UInt8", "u256", false, "0"},
    {"UInt8", "u300", false, "0"},
    {"UInt8", "minusOne", false, "0"},
    {"UInt64", "three", true, "3"},
    {"UInt64", "minusOne", false, "0"},
    {"UInt64", "uint64Max", true, "18446744073709551615"},
    {"UInt64", "int64Max", true, "9223372036854775807"},
    {"UInt64", "bigReal", false, "0"},
    {"Double", "real", true, "2.5"},
    {"Double", "three", true, "3"},
    {"Double", "true", false, "0"},
    {"Double", "text", false, "0"},
    {"String", "text", true, "h\xc3\xa9llo"},
    {"String", "three", false, ""},
    {"String", "null", false, ""},
    {"WString", "text", true, "h\xc3\xa9llo"},
    {"WString", "badUtf8", true, ""},
    {"WString", "three", false, ""},
    {"Uuid", "uuidBraces", true, "00112233-4455-6677-8899-aabbccddeeff"},
    {"Uuid", "uuidPlain", true, "00112233-4455-6677-8899-aabbccddeeff"},
    {"Uuid", "uuidNil", false, "00000000-0000-0000-0000-000000000000"},
    {"Uuid", "uuidBad", false, "00000000-0000-0000-0000-000000000000"},
    {"Uuid", "uuidShort", false, "00000000-0000-0000-0000-000000000000"},
    {"Uuid", "three", false, "00000000-0000-0000-0000-000000000000"},
    {"StringVector", "strings", true, "[a][b]"},
    {"StringVector", "emptyArray", true, ""},
    {"StringVector", "mixed", false, ""},
    {"StringVector", "text", false, ""},
    {"PTime", "time", true, "20240131T235959"},
    {"PTime", "timeFraction", true, "20240131T235959.250000"},
    {"PTime", "timeExtended", false, "not-a-date-time"},
    {"PTime", "timeSpecial", false, "not-a-date-time"},
    {"PTime", "three", false, "not-a-date-time"},
};

TEST(JsonHelperTest, OptionalGettersFollowTheirTable)
{
    const Json::Value document = Document();
    const auto getters = Getters();
    for (const GetterCase& c : kGetterCases)
    {
        SCOPED_TRACE(std::string("GetOptional") + c.getter + "(\"" + c.key + "\")");
        // at() throws for a getter name missing from the map, so a misspelt row fails the test
        // instead of being skipped.
        const auto [found, value] = getters.at(c.getter)(document, c.key);
        EXPECT_EQ(c.found, found);
        EXPECT_EQ(c.value, value);
    }
}

TEST(JsonHelperTest, NothingIsFoundInValuesThatAreNotObjects)
{
    // The array has an element at index 0 and the key asked for below is "0", so a getter that
    // treated the key as an index would find the 1.
    Json::Value array(Json::arrayValue);
    array.append(1);
    const Json::Value notObjects[] = {array, Json::Value(), Json::Value(3), Json::Value("three")};
    const auto getters = Getters();
    for (const Json::Value& value : notObjects)
    {
        for (const auto& [name, getter] : getters)
        {
            SCOPED_TRACE(name + " on " + JsonHelper::WriteToString(value));
            EXPECT_FALSE(getter(value, "0").first);
        }
    }
}

TEST(JsonHelperTest, ThrowingGettersNameTheKeyInTheirMessage)
{
    const Json::Value document = Document();
    EXPECT_EQ(3u, JsonHelper::GetUInt(document, "three"));
    EXPECT_EQ(18446744073709551615ull, JsonHelper::GetUInt64(document, "uint64Max"));
    // The hex escape \xa9 ends before the l only because l is not a hex digit; a following letter
    // from a to f would be swallowed into it.
    EXPECT_EQ("h\xc3\xa9llo", JsonHelper::GetString(document, "text"));
    EXPECT_EQ("00112233-4455-6677-8899-aabbccddeeff", Text(JsonHelper::GetUuid(document, "uuidBraces")));

    struct Case
    {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // The UUID getter says "Could not parse" where the others say "Could not read", and the nil
    // UUID is refused as well. The key with an accent shows that its UTF-8 bytes reach the message
    // unchanged.
    const Case cases[] = {
        {"GetUInt", [&] { JsonHelper::GetUInt(document, "minusOne"); }, "Could not read minusOne"},
        {"GetUInt64", [&] { JsonHelper::GetUInt64(document, "absent"); }, "Could not read absent"},
        {"GetString", [&] { JsonHelper::GetString(document, "cl\xc3\xa9"); }, "Could not read cl\xc3\xa9"},
        {"GetUuid", [&] { JsonHelper::GetUuid(document, "uuidBad"); }, "Could not parse uuidBad"},
        {"GetUuid nil", [&] { JsonHelper::GetUuid(document, "uuidNil"); }, "Could not parse uuidNil"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A try block is used instead of EXPECT_THROW because the message and the error code are
        // checked too. If the call returns normally, the line after it records the failure.
        try
        {
            c.call();
            ADD_FAILURE() << "no exception";
        }
        catch (const qvstd::CException& e)
        {
            EXPECT_STREQ(c.message, e.what());
            EXPECT_EQ(0, e.GetErrorCode());
        }
    }
}

std::string Nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// {"a":{"a":...{}}} with `depth` objects.
std::string NestedObjects(int depth)
{
    std::string text;
    // Starts at 1 because the innermost {} is itself one level. Depth 3 adds two openings, then {}
    // and two closings, giving {"a":{"a":{}}}.
    for (int i = 1; i < depth; ++i)
    {
        text += "{\"a\":";
    }
    // The depth must be at least 1: for 0 the count would be -1 cast to an unsigned size, which
    // std::string refuses with an exception.
    return text + "{}" + std::string(static_cast<std::size_t>(depth - 1), '}');
}

TEST(JsonHelperTest, ReaderIsStrictAndAtMostOneHundredLevelsDeep)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool relaxed;
        bool parses;
    };
    // Arrays and objects are tried separately at 100 and 101 levels, since both must count towards
    // the limit. The same two-object text appears twice to show that only the relaxed flag makes
    // the reader accept content after the first value. Blanks after the document are fine even in
    // strict mode.
    const Case cases[] = {
        {"depth 100", Nested(100), false, true},
        {"depth 101", Nested(101), false, false},
        {"objects 100 deep", NestedObjects(100), false, true},
        {"objects 101 deep", NestedObjects(101), false, false},
        {"two objects", "{\"a\":1} {\"b\":2}", false, false},
        {"two objects, relaxed", "{\"a\":1} {\"b\":2}", true, true},
        {"trailing blanks", "{\"a\":1} \n", false, true},
        {"trailing comma", "{\"a\":1,}", false, false},
        {"single quotes", "{'a':1}", false, false},
        {"duplicate key", "{\"a\":1,\"a\":2}", false, false},
        {"bare number", "3", false, false},
        {"empty text", "", false, false},
        {"unterminated", "{\"a\":", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A recognisable start value shows that a refused text leaves the caller's value as it
        // was.
        Json::Value value("unchanged");
        std::string errors;
        // Texts that are too deep make the reader write to the log, as the next test shows, so a
        // sink is in place for each case.
        qvtesting::CapturingLogSink sink;
        EXPECT_EQ(c.parses, JsonHelper::ReadFromString(c.text, value, &errors, c.relaxed)) << errors;
        if (c.parses)
        {
            EXPECT_TRUE(errors.empty()) << errors;
        }
        else
        {
            EXPECT_FALSE(errors.empty());
            EXPECT_EQ(Json::Value("unchanged"), value);
        }
    }
}

// Calls the reader without an error string, so both kinds of failure must cope with its absence.
// Text that is too deep makes the parser throw, which the reader turns into false and one log
// line.
TEST(JsonHelperTest, ReaderLogsAnExceptionOfTheParserAndNeedsNoErrorText)
{
    qvtesting::CapturingLogSink sink;
    Json::Value value;
    EXPECT_FALSE(JsonHelper::ReadFromString(Nested(101), value));
    // Has to be an ASSERT, because the next lines index the first log entry.
    ASSERT_EQ(1u, sink.Size()) << sink.Dump();
    EXPECT_EQ(300, sink.Lines()[0].level);
    // A find result of 0 means the line begins with this text. The rest is the parser's own
    // wording and is left open.
    EXPECT_EQ(0u, sink.Lines()[0].text.find(L"JsonHelper::ReadFromString(): Could not parse given input exception: "))
        << sink.Dump();

    // A plain syntax error is an answer, not an exception: no line.
    sink.Clear();
    EXPECT_FALSE(JsonHelper::ReadFromString("{", value));
    EXPECT_EQ(0u, sink.Size()) << sink.Dump();
}

// Members are added as b, then a, but come out sorted by name, because jsoncpp keeps an object's
// members in key order. The expected text can therefore be compared byte for byte.
TEST(JsonHelperTest, WriterWritesCompactOneLineText)
{
    Json::Value document(Json::objectValue);
    document["b"] = Json::Value(Json::arrayValue);
    document["b"].append(1);
    document["b"].append("two");
    document["a"] = 0.5;
    // Indexing a null value by name turns it into an object, so this one line creates both c and
    // its null member d.
    document["c"]["d"] = Json::Value();
    document["e"] = Json::Value(Json::objectValue);
    document["f"] = "\"quoted\"\n";

    const std::string text = JsonHelper::WriteToString(document);
    EXPECT_EQ(R"({"a":0.5,"b":[1,"two"],"c":{"d":null},"e":{},"f":"\"quoted\"\n"})", text);

    Json::Value parsed;
    // Reading the text back shows that the quotes and the newline in f survive escaping, which
    // also keeps the output on one line.
    ASSERT_TRUE(JsonHelper::ReadFromString(text, parsed));
    EXPECT_EQ(document, parsed);

    EXPECT_EQ("null", JsonHelper::WriteToString(Json::Value()));
    EXPECT_EQ("[]", JsonHelper::WriteToString(Json::Value(Json::arrayValue)));
}

}  // namespace
