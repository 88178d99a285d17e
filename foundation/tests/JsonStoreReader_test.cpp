// The store reader against jsoncpp's strict parse of the whole text: what
// it hands over for a valid document is what the whole tree holds, it
// refuses what the strict parse refuses, and it never builds more than its
// limits allow, whatever the text says.

#include "foundation/qvjson/JsonStoreReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qvjson/JsonHelper.h"

namespace
{

using qvjson::JsonStoreReader;

struct ReadBack
{
    JsonStoreReader::Outcome outcome;
    std::vector<Json::Value> entries;
    Json::Value others;
};

ReadBack ReadStore(const std::string& text, JsonStoreReader::Limits limits = {1000, 1000})
{
    ReadBack back;
    back.outcome = JsonStoreReader::Read(
        text, "Data", limits, [&back](const Json::Value& entry) { back.entries.push_back(entry); }, back.others);
    return back;
}

TEST(JsonStoreReaderTest, AValidDocumentReadsAsItsWholeTree)
{
    const char* const documents[] = {
        R"({"Data":[]})",
        R"({})",
        R"(  {"Data" : [ {"ID":"{1}","n":1} , {"ID":"x"} ] , "Policy":{"a":[1,2,{"b":null}]}, "Z":"t"}  )",
        // Brackets, quotes and escapes inside strings.
        R"({"Data":[{"s":"]}[{\"\\"},"plain",12.5e3,-0,true,false,null,[],[[]],{}],"q":"\"Data\""})",
        // A name with an escape, and the array's name as another member's
        // value.
        R"({"D\u0061ta":[1,2],"Other":"Data"})",
        // Member names repeated inside entries are the entries' own affair.
        R"({"Data":[{"Data":[1]}],"x":{"Data":2}})",
        // Non-ASCII text, escaped and not.
        "{\"Data\":[\"gr\xc3\xbc\xc3\x9f\",\"\\u00e9\\ud83d\\ude00\"]}",
        "\n\t{\n\t\"Data\" : \n\t[\n\t\t{\n\t\t\t\"ID\" : \"{1}\"\n\t\t}\n\t]\n}\n",
        // What jsoncpp takes although JSON does not.
        R"({"Data":[01]})",
    };
    for (const char* document : documents)
    {
        SCOPED_TRACE(document);
        Json::Value whole;
        ASSERT_TRUE(JsonHelper::ReadFromString(document, whole));
        const ReadBack back = ReadStore(document);
        ASSERT_TRUE(back.outcome.read);
        EXPECT_EQ(back.outcome.arrayFound, whole.isMember("Data"));
        EXPECT_EQ(back.outcome.tooLarge, 0u);
        ASSERT_EQ(back.entries.size(), whole.isMember("Data") ? whole["Data"].size() : 0u);
        for (Json::ArrayIndex i = 0; i < back.entries.size(); ++i)
        {
            EXPECT_EQ(back.entries[i], whole["Data"][i]) << i;
        }
        whole.removeMember("Data");
        EXPECT_EQ(back.others, whole);
    }
}

TEST(JsonStoreReaderTest, WhatTheStrictParseRefusesIsNotRead)
{
    const char* const documents[] = {
        "",
        "   ",
        "[]",
        "\"Data\"",
        "{",
        R"({"Data":[{}, {})",
        R"({"Data":[{},]})",
        R"({"Data":[{} {}]})",
        R"({"Data":[{"a" 1}]})",
        R"({"Data":[tru]})",
        R"({"Data":[1], "x"})",
        R"({"Data":[1],})",
        R"({"Data":[1]} {})",
        R"({"Data":[1]}])",
        R"({"Data":[1], "Data":[2]})",
        R"({"Data":{}, "Data":[2]})",
        R"({"x":1, "x":2})",
        R"({"Data":["unterminated]})",
        R"({"Data":["a\"]})",
        "{\"Data\":[1]} // comment",
        R"({'Data':[1]})",
        R"({"Data":[{"k":1,"k":2}]})",
        R"({"Data":[1]}x)",
        R"({"Data":]})",
    };
    for (const char* document : documents)
    {
        SCOPED_TRACE(document);
        Json::Value whole;
        EXPECT_FALSE(JsonHelper::ReadFromString(document, whole) && whole.isObject()) << "the fixture is valid";
        EXPECT_FALSE(ReadStore(document).outcome.read);
    }
    // jsoncpp's strict mode skips comments; between the members of a store
    // file, which no writer puts there, they are refused.
    EXPECT_FALSE(ReadStore("{/* c */\"Data\":[1]}").outcome.read);
}

TEST(JsonStoreReaderTest, NoParseBuildsMoreThanTheLimitsAllow)
{
    const auto many = [](std::size_t count, const std::string& each) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
        {
            text += (i == 0 ? "" : ",") + each;
        }
        return text;
    };
    const JsonStoreReader::Limits limits{10, 8};
    struct Case
    {
        const char* name;
        std::string text;
        bool read;
        std::size_t handed;
        std::size_t tooLarge;
    };
    const Case cases[] = {
        {"as many entries as allowed", "{\"Data\":[" + many(10, "{}") + "]}", true, 10, 0},
        {"one entry more", "{\"Data\":[" + many(11, "{}") + "]}", false, 10, 0},
        {"a million empty entries", "{\"Data\":[" + many(1000000, "{}") + "]}", false, 10, 0},
        {"an entry of as many values as allowed", R"({"Data":[{"a":1,"b":2,"c":[3]}]})", true, 1, 0},
        {"an entry of one value more, beside a small one", R"({"Data":[{"a":1,"b":2,"c":[3,4]},{}]})", true, 1, 1},
        {"a deep entry", "{\"Data\":[" + std::string(200, '[') + std::string(200, ']') + "]}", false, 0, 0},
        {"other members beyond the limit", "{\"Data\":[{}],\"P\":[" + many(100, "{}") + "],\"Q\":1}", true, 1, 1},
        {"an array member that is not one", "{\"Data\":{\"x\":[" + many(100, "1") + "]}}", true, 0, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ReadBack back = ReadStore(c.text, limits);
        EXPECT_EQ(back.outcome.read, c.read);
        EXPECT_EQ(back.entries.size(), c.handed);
        EXPECT_EQ(back.outcome.tooLarge, c.tooLarge);
    }
    // What stays within the limits is kept.
    const ReadBack back = ReadStore("{\"Data\":[{}],\"P\":[" + many(100, "{}") + "],\"Q\":1}", limits);
    EXPECT_FALSE(back.others.isMember("P"));
    EXPECT_EQ(back.others["Q"], 1);
}

}  // namespace
