#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"

#include <json/value.h>

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvjson/JsonStoreReader.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageDataParser.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvpelmoramonitoring
{

namespace
{

// How an element of "CheckResults" goes on after its head: the value of
// "ReportState" (the head is made with 0), the end of the object. The place
// in the order of entry is the place in the file: no member says it, so a
// file read whole is written back no longer than it was.
constexpr std::string_view kReportStateMember = "\"ReportState\" : ";
constexpr std::string_view kElementEnd = "\n\t\t}";

std::string UuidText(const boost::uuids::uuid& id)
{
    std::string text;
    text.reserve(38);
    text += '{';
    text += boost::uuids::to_string(id);
    text += '}';
    return text;
}

}  // namespace

std::shared_ptr<const std::string> CheckResultElementHead(
    const qvproviderapi::MonitoringData::CheckResult& result,
    qvproviderapi::MonitoringData::CheckResultReportOptions reportOptions)
{
    Json::Value element(Json::objectValue);
    element["CheckResultID"] = UuidText(result.GetCheckResultID());
    if (!result.GetPreviousResultID().is_nil())
    {
        element["PreviousResultID"] = UuidText(result.GetPreviousResultID());
    }
    element["PolicyCheckID"] = UuidText(result.GetPolicyCheckID());
    element["PolicyVersionID"] = UuidText(result.GetPolicyVersionID());
    element["CheckState"] = Json::UInt(result.GetState());
    element["CreatedAt"] = qvproviderapi::MonitoringData::ToIsoBasicString(result.GetCreated());
    if (!result.GetAdditionalData().IsEmpty())
    {
        element["AdditionalData"] = CheckResultStorageDataParser::AdditionalDataToJson(result.GetAdditionalData());
    }
    if (reportOptions != 0)
    {
        element["ReportOptions"] = Json::UInt(reportOptions);
    }
    // Sorts last of the members written: the head is what comes before its
    // value.
    element["ReportState"] = Json::UInt(CheckResultPending);
    // The styled writer's layout of a value does not depend on where it
    // stands, and every line break in its text is one of the layout (line
    // breaks inside strings are escaped): inside the file's array the text
    // is the same, two tabs further in.
    const std::string alone = StoreFile::ToText(std::move(element));
    std::string text;
    text.reserve(alone.size() + alone.size() / 8);
    text += "\t\t";
    for (std::size_t i = 0; i + 1 < alone.size(); ++i)  // without the final line feed
    {
        text += alone[i];
        if (alone[i] == '\n')
        {
            text += "\t\t";
        }
    }
    const std::size_t at = text.rfind(kReportStateMember);
    const std::string_view rest =
        at == std::string::npos ? std::string_view() : std::string_view(text).substr(at + kReportStateMember.size());
    if (rest.size() != kElementEnd.size() + 1 || rest[0] != '0' || rest.substr(1) != kElementEnd)
    {
        throw std::logic_error("store file element that does not end with its report state");
    }
    text.resize(at + kReportStateMember.size());
    return std::make_shared<const std::string>(std::move(text));
}

namespace
{
// "CheckResults" sorts first among the members; a placeholder holds its
// place and the array goes in by hand.
constexpr std::string_view kPlaceholder = "\"CheckResults\" : \"\"";
constexpr std::string_view kResultsMember = "\"CheckResults\" : ";
constexpr std::string_view kResultsOpen = "\n\t[\n";
constexpr std::string_view kResultsClose = "\n\t]";
constexpr std::string_view kElementSeparator = ",\n";

std::string StorageFrame(const BasicPolicyData& policyData)
{
    Json::Value root(Json::objectValue);
    Json::Value& policy = root["LastPolicyData"] = Json::Value(Json::objectValue);
    policy["PolicyVersionID"] = UuidText(policyData.PolicyVersionID);
    Json::Value& checks = policy["PolicyChecks"] = Json::Value(Json::arrayValue);
    for (const auto& [policyCheckID, checkType] : policyData.PolicyChecks)
    {
        Json::Value check(Json::objectValue);
        check["PolicyCheckID"] = UuidText(policyCheckID);
        check["CheckType"] = checkType;
        checks.append(std::move(check));
    }
    root["CheckResults"] = "";
    return StoreFile::ToText(std::move(root));
}
}  // namespace

std::size_t CheckResultElementBytes(const CheckResultElement& element)
{
    return kElementSeparator.size() + (element.head ? element.head->size() : 0) +
           std::to_string(static_cast<std::uint32_t>(element.reportState)).size() + kElementEnd.size();
}

std::size_t CheckResultStorageFrameBytes(const BasicPolicyData& policyData)
{
    return StorageFrame(policyData).size() - kPlaceholder.size() + kResultsMember.size() + kResultsOpen.size() +
           kResultsClose.size();
}

std::string CheckResultStorageFromElements(const std::vector<CheckResultElement>& elements,
                                           const BasicPolicyData& policyData)
{
    const std::string frame = StorageFrame(policyData);
    const std::size_t at = frame.find(kPlaceholder);
    if (at == std::string::npos)
    {
        throw std::logic_error("store file frame without its results member");
    }

    // Room for the report state of each.
    constexpr std::size_t kTail = kElementSeparator.size() + kElementEnd.size() + 10;
    std::size_t size = frame.size() + 16;
    for (const auto& element : elements)
    {
        if (!element.head)
        {
            throw std::logic_error("stored result without the text of its element");
        }
        size += element.head->size() + kTail;
    }
    std::string text;
    text.reserve(size);
    text.append(frame, 0, at);
    text += kResultsMember;
    if (elements.empty())
    {
        text += "[]";
    }
    else
    {
        text += kResultsOpen;
        bool first = true;
        for (const auto& element : elements)
        {
            if (!first)
            {
                text += kElementSeparator;
            }
            first = false;
            text += *element.head;
            text += std::to_string(static_cast<std::uint32_t>(element.reportState));
            text += kElementEnd;
        }
        text += kResultsClose;
    }
    text.append(frame, at + kPlaceholder.size(), std::string::npos);
    return text;
}

std::string CheckResultStorageToJson(const std::vector<StoredCheckResult>& entries, const BasicPolicyData& policyData)
{
    std::vector<CheckResultElement> elements;
    elements.reserve(entries.size());
    for (const auto& entry : entries)
    {
        elements.push_back(
            {entry.elementHead ? entry.elementHead : CheckResultElementHead(entry.result, entry.reportOptions),
             entry.reportState, entry.sequence});
    }
    return CheckResultStorageFromElements(elements, policyData);
}

bool JsonToCheckResultStorage(const std::string& text, const CheckResultLoadCallback& resultCallback,
                              const PolicyVersionLoadCallback& policyVersionCallback,
                              const PolicyCheckLoadCallback& policyCheckCallback,
                              const std::function<bool()>& abandoned)
{
    const auto checkAbandoned = [&abandoned]() {
        if (abandoned && abandoned())
        {
            throw CheckResultLoadAbandoned();
        }
    };
    if (text.empty() || !resultCallback || !policyVersionCallback || !policyCheckCallback)
    {
        return true;
    }
    checkAbandoned();

    // Results are handed over in the order they were made. That is the
    // order of the file: this version writes them so, and the files of
    // earlier writers hold them in ascending creation time, which is the
    // order they were made in where the clock did not step. Files of the
    // version before this one give each its place ("Sequence"): by that
    // when every result has one.
    struct Loaded
    {
        qvproviderapi::MonitoringData::CheckResult result;
        CheckResultReportState state;
        qvproviderapi::MonitoringData::CheckResultReportOptions options;
        std::optional<std::uint64_t> sequence;
    };
    std::vector<Loaded> loaded;
    Json::Value root;
    const auto read = qvjson::JsonStoreReader::Read(
        text, "CheckResults", kCheckResultStoreLimits,
        [&](const Json::Value& element) {
            checkAbandoned();
            const auto checkResultID = JsonHelper::GetOptionalUuid(element, "CheckResultID");
            const auto previousResultID = JsonHelper::GetOptionalUuid(element, "PreviousResultID");
            const auto policyCheckID = JsonHelper::GetOptionalUuid(element, "PolicyCheckID");
            const auto policyVersionID = JsonHelper::GetOptionalUuid(element, "PolicyVersionID");
            const auto checkState = JsonHelper::GetOptionalUInt(element, "CheckState");
            const auto createdAt = JsonHelper::GetOptionalTime(element, "CreatedAt");
            const auto reportState = JsonHelper::GetOptionalUInt(element, "ReportState");
            const auto reportOptions = JsonHelper::GetOptionalUInt(element, "ReportOptions");
            const auto sequence = JsonHelper::GetOptionalUInt64(element, "Sequence");
            if (!checkResultID.first || !policyCheckID.first || !policyVersionID.first || !checkState.first ||
                !createdAt.first || !reportState.first)
            {
                return;
            }
            qvstd::ByteArray additionalData;
            if (element.isMember("AdditionalData"))
            {
                additionalData = CheckResultStorageDataParser::JsonToAdditionalData(element["AdditionalData"]);
            }
            CheckResultReportState state = static_cast<CheckResultReportState>(reportState.second);
            if (reportState.second > CheckResultFailed)
            {
                QV_LOG_FN(qvapplog::LogLevel::Warning,
                          L"unknown ReportState %1% of CheckResult %2% loaded as "
                          L"pending",
                          reportState.second, qvstd::Utf8ToWide(boost::uuids::to_string(checkResultID.second)));
                state = CheckResultPending;
            }
            const qvproviderapi::MonitoringData::CheckResult result(
                checkResultID.second, previousResultID.first ? previousResultID.second : boost::uuids::uuid{},
                checkState.second, createdAt.second, policyCheckID.second, policyVersionID.second,
                boost::posix_time::ptime(), 0, additionalData);
            loaded.push_back({result, state, reportOptions.first ? reportOptions.second : 0,
                              sequence.first ? std::optional<std::uint64_t>(sequence.second) : std::nullopt});
        },
        root);
    if (!read.read)
    {
        return false;
    }
    if (read.entries > 0 && loaded.empty())
    {
        // Nothing in it can ever be loaded: set aside, so that no later
        // start reads it again.
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"none of the %1% entries of \"CheckResults\" is usable",
                          read.entries);
        return false;
    }
    const bool sequenced =
        std::all_of(loaded.begin(), loaded.end(), [](const Loaded& entry) { return entry.sequence.has_value(); });
    if (sequenced)
    {
        std::stable_sort(loaded.begin(), loaded.end(),
                         [](const Loaded& a, const Loaded& b) { return *a.sequence < *b.sequence; });
    }
    for (const Loaded& entry : loaded)
    {
        checkAbandoned();
        resultCallback(entry.result, entry.state, entry.options);
    }

    const Json::Value& policy = root["LastPolicyData"];
    if (!policy.isNull() && policy.isObject())
    {
        const auto policyVersionID = JsonHelper::GetOptionalUuid(policy, "PolicyVersionID");
        if (policyVersionID.first)
        {
            policyVersionCallback(policyVersionID.second);
        }
        const Json::Value& checks = policy["PolicyChecks"];
        if (checks.isArray())
        {
            for (const Json::Value& check : checks)
            {
                const auto policyCheckID = JsonHelper::GetOptionalUuid(check, "PolicyCheckID");
                const auto checkType = JsonHelper::GetOptionalInt(check, "CheckType");
                if (policyCheckID.first && checkType.first)
                {
                    policyCheckCallback({policyCheckID.second, checkType.second});
                }
            }
        }
    }
    return true;
}

}  // namespace qvpelmoramonitoring
