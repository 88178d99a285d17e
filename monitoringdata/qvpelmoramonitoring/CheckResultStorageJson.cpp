#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"

#include <json/value.h>

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <set>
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

bool ReadCheckResultStorage(const std::string& text, std::size_t readBound, CheckResultFileContent& content,
                            const std::function<bool()>& abandoned)
{
    content = CheckResultFileContent();
    const auto checkAbandoned = [&abandoned]() {
        if (abandoned && abandoned())
        {
            throw CheckResultLoadAbandoned();
        }
    };
    checkAbandoned();
    if (text.empty())
    {
        content.bytes = CheckResultStorageFrameBytes(content.policyData);
        return true;
    }

    // Results are handed over in the order they were made. That is the
    // order of the file: this version writes them so, and the files of
    // earlier writers hold them in ascending creation time, which is the
    // order they were made in where the clock did not step. Files of the
    // version before this one give each its place ("Sequence"): by that
    // when every result has one.
    struct Loaded
    {
        std::optional<StoredCheckResult> stored;
        std::optional<std::uint64_t> sequence;
        std::size_t bytes = 0;
    };
    // What is kept so far, in file order (a result left out stays as an
    // empty place until the places are packed), and for each report state
    // the places by age: the place in the order the file gives ("Sequence",
    // or where it stands).
    std::vector<Loaded> loaded;
    std::size_t gone = 0;
    using Queue = std::set<std::pair<std::uint64_t, std::size_t>>;
    Queue byState[3];
    std::size_t kept = 0;
    std::size_t usable = 0;
    bool sequenced = true;
    const auto ageOf = [&loaded](std::size_t place) {
        return loaded[place].sequence ? *loaded[place].sequence : static_cast<std::uint64_t>(place);
    };
    const auto pack = [&]() {
        std::vector<Loaded> packed;
        packed.reserve(loaded.size() - gone);
        for (auto& entry : loaded)
        {
            if (entry.stored)
            {
                packed.push_back(std::move(entry));
            }
        }
        loaded = std::move(packed);
        gone = 0;
        for (auto& queue : byState)
        {
            queue.clear();
        }
        for (std::size_t place = 0; place < loaded.size(); ++place)
        {
            byState[loaded[place].stored->reportState].emplace(ageOf(place), place);
        }
    };
    // Reported ones first, then failed ones, then pending ones.
    const std::pair<CheckResultReportState, std::size_t RemovedToFit::*> order[] = {
        {CheckResultReported, &RemovedToFit::reported},
        {CheckResultFailed, &RemovedToFit::failed},
        {CheckResultPending, &RemovedToFit::pending},
    };
    const auto fit = [&](std::size_t room) {
        for (const auto& [state, count] : order)
        {
            Queue& queue = byState[state];
            while (kept > room && !queue.empty())
            {
                Loaded& entry = loaded[queue.begin()->second];
                queue.erase(queue.begin());
                kept -= entry.bytes;
                entry.stored.reset();
                ++gone;
                ++(content.leftOut.*count);
            }
        }
        if (gone > 4096 && gone * 2 > loaded.size())
        {
            pack();
        }
    };
    const auto roomFor = [readBound](const BasicPolicyData& policyData) {
        const std::size_t frame = CheckResultStorageFrameBytes(policyData);
        return frame < readBound ? readBound - frame : 0;
    };
    // Until the policy data is read, the room it leaves is that of none.
    const std::size_t roomSoFar = roomFor(BasicPolicyData());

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
            const qvproviderapi::MonitoringData::CheckResultReportOptions options =
                reportOptions.first ? reportOptions.second : 0;
            const qvproviderapi::MonitoringData::CheckResult result(
                checkResultID.second, previousResultID.first ? previousResultID.second : boost::uuids::uuid{},
                checkState.second, createdAt.second, policyCheckID.second, policyVersionID.second,
                boost::posix_time::ptime(), 0, additionalData);
            // What it takes as this writer writes it, whatever it took here.
            auto head = CheckResultElementHead(result, options);
            const std::size_t bytes = CheckResultElementBytes({head, state, 0});
            ++usable;
            sequenced = sequenced && sequence.first;
            const std::size_t place = loaded.size();
            loaded.push_back({StoredCheckResult{result, state, options, 0, std::move(head)},
                              sequence.first ? std::optional<std::uint64_t>(sequence.second) : std::nullopt, bytes});
            byState[state].emplace(ageOf(place), place);
            kept += bytes;
            fit(roomSoFar);
        },
        root);
    if (!read.read)
    {
        return false;
    }
    if (read.entries > 0 && usable == 0)
    {
        // Nothing in it can ever be loaded: set aside, so that no later
        // start reads it again.
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"none of the %1% entries of \"CheckResults\" is usable",
                          read.entries);
        return false;
    }

    const Json::Value& policy = root["LastPolicyData"];
    if (!policy.isNull() && policy.isObject())
    {
        const auto policyVersionID = JsonHelper::GetOptionalUuid(policy, "PolicyVersionID");
        if (policyVersionID.first)
        {
            content.policyData.PolicyVersionID = policyVersionID.second;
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
                    content.policyData.PolicyChecks.insert({policyCheckID.second, checkType.second});
                }
            }
        }
    }
    fit(roomFor(content.policyData));
    pack();
    if (sequenced)
    {
        std::stable_sort(loaded.begin(), loaded.end(),
                         [](const Loaded& a, const Loaded& b) { return *a.sequence < *b.sequence; });
    }
    content.results.reserve(loaded.size());
    for (auto& entry : loaded)
    {
        content.results.push_back(std::move(*entry.stored));
    }
    content.leftOut.bytesLeft = kept;
    content.bytes = CheckResultStorageFrameBytes(content.policyData) + kept;
    return true;
}

bool JsonToCheckResultStorage(const std::string& text, const CheckResultLoadCallback& resultCallback,
                              const PolicyVersionLoadCallback& policyVersionCallback,
                              const PolicyCheckLoadCallback& policyCheckCallback,
                              const std::function<bool()>& abandoned)
{
    if (text.empty() || !resultCallback || !policyVersionCallback || !policyCheckCallback)
    {
        return true;
    }
    CheckResultFileContent content;
    if (!ReadCheckResultStorage(text, std::numeric_limits<std::size_t>::max(), content, abandoned))
    {
        return false;
    }
    for (const auto& entry : content.results)
    {
        if (abandoned && abandoned())
        {
            throw CheckResultLoadAbandoned();
        }
        resultCallback(entry.result, entry.reportState, entry.reportOptions);
    }
    const BasicPolicyData& policyData = content.policyData;
    if (!policyData.PolicyVersionID.is_nil())
    {
        policyVersionCallback(policyData.PolicyVersionID);
    }
    for (const auto& check : policyData.PolicyChecks)
    {
        policyCheckCallback(check);
    }
    return true;
}

}  // namespace qvpelmoramonitoring
