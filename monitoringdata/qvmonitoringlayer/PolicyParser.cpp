#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <exception>
#include <limits>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvmonitoringlayer/UuidText.h"
#include "monitoringdata/qvproviderapi/IpAddressText.h"

namespace qvmonitoringlayer
{
namespace
{

using qvapplog::LogLevel::Error;

// A member of an object, or nullptr. jsoncpp's find asserts on values that
// are not objects, so the type is tested first.
const Json::Value* Member(const Json::Value& object, const char* key)
{
    if (!object.isObject())
    {
        return nullptr;
    }
    return object.find(key, key + std::strlen(key));
}

// Present and not null.
const Json::Value* PresentMember(const Json::Value& object, const char* key)
{
    const Json::Value* member = Member(object, key);
    return member != nullptr && !member->isNull() ? member : nullptr;
}

bool IsConvertibleToUInt(const Json::Value& value)
{
    return value.isConvertibleTo(Json::uintValue);
}

// "Convertible to unsigned": the key present with a whole or real number from
// 0 to 4294967295 (fraction cut), a bool or null (0).
bool ReadConvertibleUInt(const Json::Value& object, const char* key, std::uint32_t& out)
{
    const Json::Value* member = Member(object, key);
    if (member == nullptr || !IsConvertibleToUInt(*member))
    {
        return false;
    }
    out = member->asUInt();
    return true;
}

bool ReadString(const Json::Value& object, const char* key, std::string& out)
{
    const Json::Value* member = Member(object, key);
    if (member == nullptr || !member->isString())
    {
        return false;
    }
    out = member->asString();
    return true;
}

template <class T>
bool ReadFound(const std::pair<bool, T>& found, T& out)
{
    if (!found.first)
    {
        return false;
    }
    out = found.second;
    return true;
}

std::vector<boost::asio::ip::address> ParseIpAddresses(const Json::Value& configuration, const wchar_t* logPattern)
{
    std::vector<boost::asio::ip::address> addresses;
    const Json::Value* list = Member(configuration, "IPAddresses");
    if (list == nullptr || !list->isArray())
    {
        return addresses;
    }
    for (Json::ArrayIndex i = 0; i < list->size(); ++i)
    {
        const Json::Value& element = (*list)[i];
        if (!element.isString())
        {
            continue;
        }
        const std::string text = element.asString();
        boost::system::error_code ec;
        const boost::asio::ip::address address = qvproviderapi::MonitoringData::ParseIpAddress(text, ec);
        if (ec)
        {
            QV_LOG(Error, logPattern, qvstd::Utf8ToWide(text), ec.value(), qvstd::Utf8ToWide(ec.message()));
            continue;
        }
        addresses.push_back(address);
    }
    return addresses;
}

// Milliseconds that a time duration can hold without overflowing.
bool ToMilliseconds(std::int64_t milliseconds, boost::posix_time::time_duration& out)
{
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    if (milliseconds > kLimit || milliseconds < -kLimit)
    {
        return false;
    }
    out = boost::posix_time::milliseconds(milliseconds);
    return true;
}

// The subclass object of the check type, filled from "Configuration"; empty
// when a rule of the type fails. Only called for types 0 to 26 that have a
// definition class.
std::shared_ptr<Check> MakeDefinition(std::int32_t checkType, const Json::Value& check)
{
    const Json::Value* configuration = PresentMember(check, "Configuration");
    const Json::Value& config = configuration != nullptr ? *configuration : Json::Value::nullSingleton();

    switch (checkType)
    {
        case 0:
        case 1:
        case 6:
            return std::make_shared<Check>();
        case 2:
        {
            auto definition = std::make_shared<DiskspaceCheck>();
            if (!config.isObject() || !ReadString(config, "Drive", definition->Drive) ||
                !ReadString(config, "Unit", definition->Unit) ||
                !ReadConvertibleUInt(config, "Space", definition->Space))
            {
                return nullptr;
            }
            return definition;
        }
        case 3:
        {
            auto definition = std::make_shared<OSUpdateCheck>();
            if (configuration != nullptr &&
                (!config.isObject() || !ReadConvertibleUInt(config, "AlertSetting", definition->AlertSetting)))
            {
                return nullptr;
            }
            return definition;
        }
        case 5:
        {
            auto definition = std::make_shared<CPUCheck>();
            if (!config.isObject() || !ReadConvertibleUInt(config, "AverageLoad", definition->AverageLoad))
            {
                return nullptr;
            }
            return definition;
        }
        case 7:
        {
            auto definition = std::make_shared<EventLogCheck>();
            const Json::Value* eventLog = Member(config, "EventLog");
            const Json::Value* eventType = Member(config, "EventType");
            if (!config.isObject() || !ReadString(config, "EventLogName", definition->EventLogName) ||
                eventLog == nullptr || !eventLog->isInt() || eventType == nullptr || !eventType->isArray() ||
                !ReadString(config, "EventSource", definition->EventSource))
            {
                return nullptr;
            }
            definition->EventLog = eventLog->asInt();
            for (Json::ArrayIndex i = 0; i < eventType->size(); ++i)
            {
                if ((*eventType)[i].isInt())
                {
                    definition->EventType.push_back((*eventType)[i].asInt());
                }
            }
            const Json::Value* eventIDs = Member(config, "EventIDs");
            if (eventIDs != nullptr && eventIDs->isArray())
            {
                std::vector<std::uint32_t> ids;
                for (Json::ArrayIndex i = 0; i < eventIDs->size(); ++i)
                {
                    if (IsConvertibleToUInt((*eventIDs)[i]))
                    {
                        ids.push_back((*eventIDs)[i].asUInt());
                    }
                }
                definition->EventIDs = std::move(ids);
            }
            return definition;
        }
        case 8:
        {
            auto definition = std::make_shared<ServiceCheck>();
            if (!config.isObject() || !ReadString(config, "Service", definition->Service) ||
                !ReadConvertibleUInt(config, "FailCount", definition->FailCount))
            {
                return nullptr;
            }
            return definition;
        }
        case 9:
        {
            auto definition = std::make_shared<MemoryCheck>();
            if (!ReadFound(JsonHelper::GetOptionalUInt64(config, "MinimumAvailable"), definition->MinimumAvailable))
            {
                return nullptr;
            }
            return definition;
        }
        case 10:
        {
            auto definition = std::make_shared<ProcessCheck>();
            const Json::Value* alertOnRunning = Member(config, "AlertOnRunning");
            if (!config.isObject() || !ReadString(config, "Process", definition->Process) ||
                alertOnRunning == nullptr || !alertOnRunning->isBool())
            {
                return nullptr;
            }
            definition->AlertOnRunning = alertOnRunning->asBool();
            return definition;
        }
        case 11:
        {
            auto definition = std::make_shared<MachineOnlineCheck>();
            if (configuration != nullptr)
            {
                std::uint32_t seconds = 0;
                if (!config.isObject() || !ReadConvertibleUInt(config, "GracePeriodSeconds", seconds))
                {
                    return nullptr;
                }
                definition->GracePeriod = boost::posix_time::seconds(static_cast<long>(seconds));
            }
            return definition;
        }
        case 18:
        {
            auto definition = std::make_shared<NetworkTrafficCheck>();
            if (!config.isObject() || !ReadConvertibleUInt(config, "Direction", definition->Direction) ||
                !ReadString(config, "MinimumUnit", definition->MinimumUnit) ||
                !ReadString(config, "MaximumUnit", definition->MaximumUnit) ||
                !ReadFound(JsonHelper::GetOptionalUInt64(config, "MinimumValue"), definition->MinimumValue) ||
                !ReadFound(JsonHelper::GetOptionalUInt64(config, "MaximumValue"), definition->MaximumValue))
            {
                return nullptr;
            }
            return definition;
        }
        case 19:
        {
            auto definition = std::make_shared<NetworkNodeStateCheck>();
            const Json::Value* addresses = Member(config, "IPAddresses");
            std::int64_t timeoutMs = 0;
            if (!config.isObject() || addresses == nullptr || !addresses->isArray() ||
                !ReadConvertibleUInt(config, "RetryCount", definition->RetryCount) ||
                !ReadFound(JsonHelper::GetOptionalInt64(config, "ResponseTimeout"), timeoutMs) ||
                !ToMilliseconds(timeoutMs, definition->ResponseTimeout))
            {
                return nullptr;
            }
            definition->IPAddresses = ParseIpAddresses(
                config, L"ParseNetworkNodeStateCheck(): Wrong IP address provided: %1%. Error: %2% (%3%)");
            if (definition->IPAddresses.empty())
            {
                return nullptr;
            }
            return definition;
        }
        case 20:
        {
            auto definition = std::make_shared<PrinterTonerCheck>();
            // A level above 255 is refused rather than cut to its low byte.
            if (!ReadFound(JsonHelper::GetOptionalUInt8(config, "Level"), definition->Level))
            {
                return nullptr;
            }
            definition->IPAddresses = ParseSNMPCheckIPAddresses(config);
            return definition;
        }
        case 21:
        case 23:
        case 24:
        {
            if (configuration == nullptr)
            {
                return nullptr;
            }
            auto definition = std::make_shared<SNMPCheck>();
            definition->IPAddresses = ParseSNMPCheckIPAddresses(config);
            return definition;
        }
        case 22:
        {
            auto definition = std::make_shared<NASDiskSpaceCheck>();
            if (!ReadFound(JsonHelper::GetOptionalString(config, "Unit"), definition->Unit) ||
                !ReadFound(JsonHelper::GetOptionalUInt(config, "Space"), definition->Space))
            {
                return nullptr;
            }
            definition->IPAddresses = ParseSNMPCheckIPAddresses(config);
            return definition;
        }
        case 25:
        {
            auto definition = std::make_shared<UPSBatteryCapacityCheck>();
            if (!ReadFound(JsonHelper::GetOptionalUInt8(config, "Capacity"), definition->Capacity))
            {
                return nullptr;
            }
            definition->IPAddresses = ParseSNMPCheckIPAddresses(config);
            return definition;
        }
        case 26:
        {
            auto definition = std::make_shared<UPSBatteryTimeCheck>();
            if (!ReadFound(JsonHelper::GetOptionalUInt(config, "RemainingMinutes"), definition->RemainingMinutes))
            {
                return nullptr;
            }
            definition->IPAddresses = ParseSNMPCheckIPAddresses(config);
            return definition;
        }
        default:
            return nullptr;
    }
}

bool HasDefinitionClass(std::int32_t checkType)
{
    return checkType >= 0 && checkType <= 26 && checkType != 4 && (checkType < 12 || checkType > 17);
}

std::shared_ptr<Check> ParseCheckUnguarded(const Json::Value& check, bool ignoreEMailAccounts)
{
    // 1. Envelope.
    const Json::Value* checkID = Member(check, "CheckID");
    const Json::Value* checkType = Member(check, "CheckType");
    const Json::Value* eMailAccounts = Member(check, "EMailAccount");
    const Json::Value* contacts = Member(check, "ContactNotificationSettings");
    const Json::Value* durationMin = Member(check, "DurationMin");
    if (checkID == nullptr || !checkID->isString() || checkType == nullptr || !checkType->isInt() ||
        eMailAccounts == nullptr || !eMailAccounts->isArray() || (contacts != nullptr && !contacts->isArray()) ||
        (durationMin != nullptr && !IsConvertibleToUInt(*durationMin)))
    {
        return nullptr;
    }

    // 2. Class and configuration.
    const std::int32_t type = checkType->asInt();
    if (!HasDefinitionClass(type))
    {
        QV_LOG(Error, L"ParseCheck(): Check of type %1% has unexpected configuration", type);
        return nullptr;
    }
    std::shared_ptr<Check> definition = MakeDefinition(type, check);
    if (!definition)
    {
        return nullptr;
    }

    // 3. Common fields.
    const std::string idText = checkID->asString();
    const std::optional<boost::uuids::uuid> id = ParseUuidText(idText);
    if (!id)
    {
        QV_LOG(Error, L"ParseCheck(): CheckID %1% is not a valid UUID", qvstd::Utf8ToWide(idText));
        return nullptr;
    }
    definition->CheckID = *id;
    definition->CheckType = type;
    if (durationMin != nullptr)
    {
        definition->DurationMin = durationMin->asUInt();
    }
    if (const Json::Value* useAverage = Member(check, "UseAverageValue"))
    {
        if (!useAverage->isNull() && !useAverage->isBool() && !useAverage->isNumeric())
        {
            QV_LOG(Error, L"ParseCheck(): UseAverageValue of check %1% is not a bool", qvstd::Utf8ToWide(idText));
            return nullptr;
        }
        definition->UseAverageValue = useAverage->asBool();
    }

    // 4. E-mail accounts.
    if (!ignoreEMailAccounts)
    {
        for (Json::ArrayIndex i = 0; i < eMailAccounts->size(); ++i)
        {
            const Json::Value& element = (*eMailAccounts)[i];
            if (!element.isObject())
            {
                continue;
            }
            EMailAccount account;
            const Json::Value* accountID = PresentMember(element, "AccountID");
            if (accountID != nullptr && IsConvertibleToUInt(*accountID))
            {
                account.AccountID = accountID->asUInt();
            }
            const Json::Value* email = Member(element, "Email");
            if (email != nullptr && email->isString())
            {
                account.Email = email->asString();
            }
            definition->EMailAccounts.push_back(std::move(account));
        }
    }

    // 5. Contact notification settings.
    if (contacts != nullptr)
    {
        for (Json::ArrayIndex i = 0; i < contacts->size(); ++i)
        {
            const Json::Value& element = (*contacts)[i];
            const Json::Value* contactID = Member(element, "ContactID");
            const Json::Value* types = Member(element, "NotificationTypes");
            if (contactID == nullptr || !contactID->isString() || types == nullptr || !types->isArray())
            {
                continue;
            }
            const std::optional<boost::uuids::uuid> contact = ParseUuidText(contactID->asString());
            if (!contact)
            {
                QV_LOG(Error, L"ParseCheck(): ContactID %1% of check %2% is not a valid UUID",
                       qvstd::Utf8ToWide(contactID->asString()), qvstd::Utf8ToWide(idText));
                return nullptr;
            }
            ContactNotificationSetting setting;
            setting.ContactID = *contact;
            for (Json::ArrayIndex t = 0; t < types->size(); ++t)
            {
                const Json::Value& notificationType = (*types)[t];
                if (notificationType.isUInt() && notificationType.asUInt() <= 4)
                {
                    setting.NotificationTypes.push_back(notificationType.asUInt());
                }
            }
            definition->ContactNotificationSettings.push_back(std::move(setting));
        }
    }

    // 6. Platform.
    const Json::Value* platform = Member(check, "Platform");
    if (platform != nullptr && platform->isArray())
    {
        for (Json::ArrayIndex i = 0; i < platform->size(); ++i)
        {
            const Json::Value& element = (*platform)[i];
            definition->Platform.push_back(IsConvertibleToUInt(element) ? element.asUInt() : 0);
        }
    }
    else
    {
        definition->Platform = GetDefaultPlatform(type);
    }

    // 7. A nil CheckID cannot key a check.
    if (definition->CheckID.is_nil())
    {
        QV_LOG(Error, L"ParseCheck(): CheckID is nil");
        return nullptr;
    }
    return definition;
}

}  // namespace

std::shared_ptr<Check> ParseCheck(const Json::Value& check, bool ignoreEMailAccounts)
{
    try
    {
        return ParseCheckUnguarded(check, ignoreEMailAccounts);
    }
    catch (const std::exception& e)
    {
        // Policy input must never end the caller's work; drop the check.
        QV_LOG_EXCEPTION(L"ParseCheck(): Dropping check,", e);
        return nullptr;
    }
}

CheckMap ParseChecks(const std::string& policyText, boost::uuids::uuid& policyVersionID, bool ignoreEMailAccounts)
{
    CheckMap checks;
    Json::Value parsed;
    std::string errorText;
    if (!JsonHelper::ReadFromString(policyText, parsed, &errorText))
    {
        // The reader's message spans several lines; keep the log line on one.
        std::replace(errorText.begin(), errorText.end(), '\n', ' ');
        QV_LOG_FN(Error, L"Monitoring policy is not valid JSON: %1%", qvstd::Utf8ToWide(errorText));
        return checks;
    }
    const Json::Value& root = parsed;
    const Json::Value* version = Member(root, "PolicyVersionID");
    const Json::Value* list = Member(root, "Checks");
    if (version == nullptr || !version->isString() || list == nullptr || !list->isArray())
    {
        QV_LOG_FN(Error, L"Monitoring policy has no PolicyVersionID or no Checks array");
        return checks;
    }
    const std::optional<boost::uuids::uuid> versionID = ParseUuidText(version->asString());
    if (!versionID)
    {
        QV_LOG_FN(Error, L"PolicyVersionID %1% is not a valid UUID", qvstd::Utf8ToWide(version->asString()));
        return checks;
    }
    policyVersionID = *versionID;

    for (Json::ArrayIndex i = 0; i < list->size(); ++i)
    {
        std::shared_ptr<Check> check = ParseCheck((*list)[i], ignoreEMailAccounts);
        if (check)
        {
            const boost::uuids::uuid id = check->CheckID;
            checks.emplace(id, std::move(check));
        }
    }
    return checks;
}

std::vector<boost::asio::ip::address> ParseSNMPCheckIPAddresses(const Json::Value& configuration)
{
    return ParseIpAddresses(configuration,
                            L"ParseSNMPCheckIPAddresses(): Wrong IP address provided: %1%. Error: %2% (%3%)");
}

std::vector<std::uint32_t> GetDefaultPlatform(std::int32_t checkType)
{
    if (checkType == 5 || checkType == 9 || checkType == 11)
    {
        return {3, 2, 1};
    }
    if (!HasDefinitionClass(checkType))
    {
        QV_LOG_FN_BARE(Error, L"Encountered unknown check type %1% when checking for default platform!", checkType);
        return {0};
    }
    return {1};
}

}  // namespace qvmonitoringlayer
