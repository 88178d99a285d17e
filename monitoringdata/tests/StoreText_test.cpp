// Text that is not UTF-8 in the JSON store files: every store writes it the
// same way, each byte that is not UTF-8 as U+FFFD, never swallowing the
// bytes after it, and reads back what it wrote.

#include <gtest/gtest.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultContainer.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageDataParser.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/NetworkNodeStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"
#include "monitoringdata/qvproviderapi/SNMPCheckResultData.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace MD = qvproviderapi::MonitoringData;
namespace pt = boost::posix_time;

const std::string kLatin1 = "Ren\xE9 Dupont";
const std::string kReplaced = "Ren\xEF\xBF\xBD Dupont";

// UTF-8 is written as it stands, and only valid UTF-8.
bool IsValidUtf8(const std::string& text)
{
    return qvstd::ToValidUtf8(text) == text;
}

TEST(StoreTextTest, EveryStringOfTheTreeIsWrittenAsValidUtf8)
{
    Json::Value root(Json::objectValue);
    root["name"] = kLatin1;
    root["valid"] = "Zo\xC3\xAB \xE2\x82\xAC";
    root["number"] = 5;
    Json::Value& list = root["list"] = Json::Value(Json::arrayValue);
    list.append(
        "x\xFF"
        "y");
    Json::Value inner(Json::objectValue);
    inner["deep"] = "\xC3";
    list.append(inner);

    const std::string text = StoreFile::ToText(root);
    EXPECT_TRUE(IsValidUtf8(text)) << text;
    EXPECT_NE(text.find(kReplaced), std::string::npos) << text;
    EXPECT_NE(text.find("Zo\xC3\xAB \xE2\x82\xAC"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    Json::Value back;
    ASSERT_TRUE(JsonHelper::ReadFromString(text, back));
    EXPECT_EQ(back["name"].asString(), kReplaced);
    EXPECT_EQ(back["valid"].asString(), "Zo\xC3\xAB \xE2\x82\xAC");
    EXPECT_EQ(back["number"].asInt(), 5);
    EXPECT_EQ(back["list"][0u].asString(), "x\xEF\xBF\xBDy");
    EXPECT_EQ(back["list"][1u]["deep"].asString(), "\xEF\xBF\xBD");
    EXPECT_EQ(StoreFile::ToText(back), text) << "what was read is written the same";
}

// The text members of the check-result and network-node stores.
TEST(StoreTextTest, CheckResultAndNetworkNodeStoresKeepTheBytesAfterAnInvalidOne)
{
    const auto toner = MD::ToByteArray(std::vector<MD::PrinterTonerCheckResultData>{
        MD::PrinterTonerCheckResultData(boost::asio::ip::make_address("10.0.0.2"), kLatin1, 50)});
    boost::uuids::uuid id{};
    id.data[15] = 1;
    const pt::ptime day(boost::gregorian::date(2024, 1, 31), pt::time_duration(10, 15, 0));
    const std::string results = CheckResultStorageToJson(
        {{MD::CheckResult(id, {}, 1, day, id, id, pt::ptime(), 0, toner), CheckResultPending, 0}}, BasicPolicyData{});
    EXPECT_TRUE(IsValidUtf8(results));
    std::vector<MD::CheckResult> loaded;
    ASSERT_TRUE(JsonToCheckResultStorage(
        results,
        [&](const MD::CheckResult& result, CheckResultReportState, std::uint32_t) { loaded.push_back(result); },
        [](const boost::uuids::uuid&) {}, [](const std::pair<boost::uuids::uuid, std::int32_t>&) {}));
    ASSERT_EQ(loaded.size(), 1u);
    std::vector<MD::PrinterTonerCheckResultData> entries;
    MD::FromByteArray(loaded[0].GetAdditionalData(), entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].TonerDescription, kReplaced);

    const MD::NetworkNode node(qvproviderapi::RMMonitoringCommands::EnumTypes::NNT_Printer,
                               boost::asio::ip::make_address("10.0.0.3"), day, "00:11:22:33:44:55", kLatin1,
                               "descr " + kLatin1, "1.3.6", pt::seconds(5), true, qvstd::ByteArray());
    const std::string nodes = NetworkNodeStorageToJson({{node, NetworkNodeUnreported}});
    EXPECT_TRUE(IsValidUtf8(nodes));
    std::vector<MD::NetworkNode> read;
    ASSERT_TRUE(JsonToNetworkNodeStorage(
        nodes, [&](const MD::NetworkNode& stored, NetworkNodeReportState) { read.push_back(stored); },
        [](DeleteDiscoveryDataReportState) {}));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].GetSysName(), kReplaced);
    EXPECT_EQ(read[0].GetSysDescr(), "descr " + kReplaced);
}

// The check-result file is put together from the text of each result. It
// must be exactly what jsoncpp's styled writer makes of the whole document:
// the document read back and written whole by jsoncpp gives the same bytes,
// with nested additional data, odd text, policy data and no results at all.
TEST(StoreTextTest, CheckResultFileIsJsoncppsStyledFormOfTheWholeDocument)
{
    const auto toner = MD::ToByteArray(std::vector<MD::PrinterTonerCheckResultData>{
        MD::PrinterTonerCheckResultData(boost::asio::ip::make_address("10.0.0.2"), kLatin1 + "\n\"quoted\"\t", 50),
        MD::PrinterTonerCheckResultData(boost::asio::ip::make_address("10.0.0.3"), "", 0)});
    const pt::ptime day(boost::gregorian::date(2024, 1, 31), pt::time_duration(10, 15, 0));
    const auto id = [](unsigned char n) {
        boost::uuids::uuid u{};
        u.data[15] = n;
        return u;
    };
    BasicPolicyData policy;
    policy.PolicyVersionID = id(9);
    policy.PolicyChecks[id(1)] = 5;
    policy.PolicyChecks[id(2)] = -3;
    const std::vector<std::vector<StoredCheckResult>> stores{
        {},
        {{MD::CheckResult(id(1), {}, 1, day, id(1), id(9), pt::ptime(), 0, {}), CheckResultPending, 0, 0}},
        {{MD::CheckResult(id(1), {}, 1, day, id(1), id(9), pt::ptime(), 0, toner), CheckResultReported, 3, 7},
         {MD::CheckResult(id(2), id(1), 0, day + pt::microseconds(250), id(2), id(9), day, 4, toner), CheckResultFailed,
          0, 8},
         {MD::CheckResult(id(3), id(2), 2, day, id(1), id(9), pt::ptime(), 0, {}), CheckResultPending, 1,
          std::uint64_t(1) << 40}},
    };
    for (const auto& entries : stores)
    {
        for (const BasicPolicyData& data : {BasicPolicyData{}, policy})
        {
            const std::string text = CheckResultStorageToJson(entries, data);
            Json::Value whole;
            ASSERT_TRUE(JsonHelper::ReadFromString(text, whole)) << text;
            EXPECT_EQ(StoreFile::ToText(whole), text);
            EXPECT_EQ(whole["CheckResults"].size(), entries.size());
        }
    }
}

// A store makes the text of each result once, when it enters, and its
// writes only join those texts with the report state, in the order of
// entry: after the states change, the file is still jsoncpp's styled form
// of the whole document, with the new states.
TEST(StoreTextTest, TextsMadeWhenResultsEnterFollowTheirStateChanges)
{
    const auto toner = MD::ToByteArray(std::vector<MD::PrinterTonerCheckResultData>{MD::PrinterTonerCheckResultData(
        boost::asio::ip::make_address("10.0.0.2"), kLatin1 + "\"ReportState\" : 0", 5)});
    const pt::ptime day(boost::gregorian::date(2024, 1, 31), pt::time_duration(10, 15, 0));
    const auto id = [](unsigned char n) {
        boost::uuids::uuid u{};
        u.data[15] = n;
        return u;
    };
    CheckResultContainer container;
    ASSERT_TRUE(container.Insert(MD::CheckResult(id(1), {}, 1, day, id(1), id(9), pt::ptime(), 0, toner),
                                 CheckResultPending, 0));
    ASSERT_TRUE(container.Insert(MD::CheckResult(id(2), id(1), 2, day, id(1), id(9), pt::ptime(), 0, {}),
                                 CheckResultPending, 1));
    ASSERT_TRUE(container.Insert(MD::CheckResult(id(3), {}, 0, day, id(2), id(9), pt::ptime(), 0, toner),
                                 CheckResultPending, 0));
    ASSERT_TRUE(container.UpdateReportState(id(1), CheckResultReported));
    ASSERT_TRUE(container.UpdateReportState(id(3), CheckResultFailed));
    BasicPolicyData policy;
    policy.PolicyVersionID = id(9);
    policy.PolicyChecks[id(1)] = 5;

    const std::string text = CheckResultStorageFromElements(container.GetElements(), policy);
    EXPECT_EQ(text, CheckResultStorageToJson(container.GetAll(), policy));
    Json::Value whole;
    ASSERT_TRUE(JsonHelper::ReadFromString(text, whole)) << text;
    EXPECT_EQ(StoreFile::ToText(whole), text);
    const Json::Value& results = whole["CheckResults"];
    ASSERT_EQ(results.size(), 3u);
    const int states[] = {1, 0, 2};
    for (Json::ArrayIndex i = 0; i < 3; ++i)
    {
        EXPECT_EQ(results[i]["ReportState"].asInt(), states[i]) << i;
        // The order of the file is the order of entry: no member says it.
        EXPECT_FALSE(results[i].isMember("Sequence")) << i;
        EXPECT_EQ(results[i]["CheckResultID"].asString(),
                  "{" + boost::uuids::to_string(id(static_cast<unsigned char>(i + 1))) + "}")
            << i;
    }
}

}  // namespace
