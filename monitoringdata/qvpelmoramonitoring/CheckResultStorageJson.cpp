#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"

#include <json/value.h>

#include <boost/uuid/uuid_io.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageDataParser.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvpelmoramonitoring
{

namespace
{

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

std::string CheckResultStorageToJson(const std::vector<StoredCheckResult>& entries, const BasicPolicyData& policyData)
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

    Json::Value& results = root["CheckResults"] = Json::Value(Json::arrayValue);
    for (const auto& entry : entries)
    {
        const auto& result = entry.result;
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
        element["ReportState"] = Json::UInt(entry.reportState);
        if (!result.GetAdditionalData().IsEmpty())
        {
            element["AdditionalData"] = CheckResultStorageDataParser::AdditionalDataToJson(result.GetAdditionalData());
        }
        if (entry.reportOptions != 0)
        {
            element["ReportOptions"] = Json::UInt(entry.reportOptions);
        }
        results.append(std::move(element));
    }

    return StoreFile::ToText(std::move(root));
}

bool JsonToCheckResultStorage(const std::string& text, const CheckResultLoadCallback& resultCallback,
                              const PolicyVersionLoadCallback& policyVersionCallback,
                              const PolicyCheckLoadCallback& policyCheckCallback)
{
    if (text.empty() || !resultCallback || !policyVersionCallback || !policyCheckCallback)
    {
        return true;
    }
    Json::Value root;
    if (!JsonHelper::ReadFromString(text, root) || !root.isObject())
    {
        return false;
    }

    const Json::Value& results = root["CheckResults"];
    if (!results.isNull() && results.isArray())
    {
        for (const Json::Value& element : results)
        {
            const auto checkResultID = JsonHelper::GetOptionalUuid(element, "CheckResultID");
            const auto previousResultID = JsonHelper::GetOptionalUuid(element, "PreviousResultID");
            const auto policyCheckID = JsonHelper::GetOptionalUuid(element, "PolicyCheckID");
            const auto policyVersionID = JsonHelper::GetOptionalUuid(element, "PolicyVersionID");
            const auto checkState = JsonHelper::GetOptionalUInt(element, "CheckState");
            const auto createdAt = JsonHelper::GetOptionalTime(element, "CreatedAt");
            const auto reportState = JsonHelper::GetOptionalUInt(element, "ReportState");
            const auto reportOptions = JsonHelper::GetOptionalUInt(element, "ReportOptions");
            if (!checkResultID.first || !policyCheckID.first || !policyVersionID.first || !checkState.first ||
                !createdAt.first || !reportState.first)
            {
                continue;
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
            resultCallback(result, state, reportOptions.first ? reportOptions.second : 0);
        }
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
