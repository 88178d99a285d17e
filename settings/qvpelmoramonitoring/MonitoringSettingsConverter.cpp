#include "settings/qvpelmoramonitoring/MonitoringSettingsConverter.h"

#include <json/value.h>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <variant>

#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

qvsettings::ConversionList MonitoringSettingsConverter::ConvertPolicySetting(
    const std::wstring& name, const qvsettings::PropertyValue& value, int flag,
    const std::optional<boost::uuids::uuid>& policyVersion)
{
    const char* member = nullptr;
    const wchar_t* localKey = nullptr;
    if (name == L"Checks")
    {
        member = "Checks";
        localKey = L"MonitoringCheckList";
    }
    else if (name == L"NetworkDiscovery")
    {
        member = "NetworkDiscovery";
        localKey = L"NetworkDiscoverySettings";
    }
    else
    {
        return {};
    }

    const std::wstring& text = std::get<std::wstring>(value.AsVariant());
    Json::Value document;
    if (!JsonHelper::ReadFromString(qvstd::WideToUtf8(text), document))
    {
        // Handed on unchanged; the policy parser reports what it cannot read.
        return {{localKey, text, flag}};
    }
    Json::Value wrapped(Json::objectValue);
    wrapped["PolicyVersionID"] = boost::uuids::to_string(policyVersion.value_or(boost::uuids::nil_uuid()));
    wrapped[member] = document;
    return {{localKey, qvstd::Utf8ToWide(JsonHelper::WriteToString(wrapped)), flag}};
}

}  // namespace qvpelmoramonitoring
