/*
 * Applies delivered commands to the settings object along two paths. Add and update first build a
 * pair of domains from the container, checking every value, and hand them over in one call, so a
 * refusal found while checking leaves the settings untouched. Synchronise writes values one by one
 * through the IPC setter, and remove needs only an id. The settings object is held weakly and
 * locked while a command is handled, so it cannot vanish midway; once it is gone, commands come
 * back unhandled.
 */
#include "settings/qvhelper/SettingsIPCReception.h"

#include <boost/uuid/uuid_io.hpp>
#include <exception>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvhelper/SettingsDeliveryProtocol.h"
#include "settings/qvsettings/PropertyTypeTable.h"
#include "settings/qvsettings/SettingsDomainBase.h"

namespace qvhelper
{
namespace
{

using qvapplog::LogLevel::Error;
using qvapplog::LogLevel::Info;
using qvapplog::LogLevel::Verbose;

std::wstring UuidText(const boost::uuids::uuid& uuid)
{
    return qvstd::Utf8ToWide(boost::uuids::to_string(uuid));
}

}  // namespace

SettingsIPCReception::SettingsIPCReception(std::weak_ptr<qvsettings::Settings> settings)
    : m_settings(std::move(settings))
{
}

// The main daemon sends these commands, as often as it likes: every line
// below, one per command or per entry of a container, goes through the rate
// limit.
bool SettingsIPCReception::HandleCommand(const std::shared_ptr<qvbcommand::BCommand>& command)
{
    // Drops the refusal reason and the policy id; a caller that has to answer the sender with them
    // must call Receive.
    return Receive(command).handled;
}

SettingsIPCReception::Outcome SettingsIPCReception::Receive(const std::shared_ptr<qvbcommand::BCommand>& command)
{
    const std::shared_ptr<qvsettings::Settings> settings = m_settings.lock();
    if (!settings || !command)
    {
        return {};
    }
    // The type numbers below mean something only within class 1, so the class is checked first: an
    // 82 of another class comes back unhandled.
    if (command->GetCommandClass() != settings_delivery::kCommandClass)
    {
        return {};
    }
    const std::uint8_t type = command->GetCommandType();
    switch (type)
    {
        case AddPolicy:
        case UpdatePolicy:
        {
            // The settings object is passed as its own converter. Generate does not change it; the
            // change happens in the one call to AddDomains or UpdateDomains below.
            Generated generated =
                Generate(command->GetParamByteArray(settings_delivery::add_update_policy::kContainer), settings);
            // A refused container: no update with the nil uuid, no change at
            // all.
            if (!generated.refused)
            {
                const bool taken = type == AddPolicy ? settings->AddDomains(generated.domains)
                                                     : settings->UpdateDomains(generated.domains);
                if (!taken)
                {
                    // A false result from either call is reported as the table bound, the one
                    // refusal that is found after the container has passed all checks.
                    generated.refused = settings_delivery::PolicyRefusal::kTableBound;
                }
            }
            QV_LOG(Info,
                   type == AddPolicy ? L"SettingsIPCReception receive a ADD policy command : %1%"
                                     : L"SettingsIPCReception receive a UPDATE policy command : %1%",
                   settings->GetScopeName());
            return Outcome{true, generated.refused, generated.policy};
        }
        case RemovePolicy:
        {
            const auto [size, uuid] = command->GetParamUuid(settings_delivery::remove_policy::kPolicyId);
            // An id that is not 16 bytes long removes nothing, yet the command still counts as
            // handled.
            if (size == 16)
            {
                settings->RemoveDomain(uuid);
            }
            QV_LOG(Info, L"SettingsIPCReception receive a REMOVE policy command : %1%", settings->GetScopeName());
            return Outcome{true, std::nullopt, {}};
        }
        case SynchroniseSettings:
        {
            bool valid = false;
            const SettingsIPCContainer container = SettingsIPCContainerDeserialize(
                command->GetParamByteArray(settings_delivery::synchronise_settings::kContainer), &valid);
            // Unreadable bytes change nothing; the command is still reported as handled, without a
            // refusal, since the outcome carries refusals for policies only.
            if (valid)
            {
                ReceivedSetPropertyContainer(*settings, container);
            }
            QV_LOG(Info, L"SettingsIPCReception receive a SYNCHRONISE Settings command : %1%",
                   settings->GetScopeName());
            return Outcome{true, std::nullopt, {}};
        }
        default:
            return {};
    }
}

qvsettings::Settings::DomainList SettingsIPCReception::GenerateDomainsWithPolicyData(
    const qvstd::ByteArray& bytes, const std::shared_ptr<qvsettings::ISettingsConverter>& converter)
{
    // Folds every refusal into an empty list. An accepted policy gives two domains even when it
    // has no entries, so empty can only mean refused.
    Generated generated = Generate(bytes, converter);
    if (generated.refused)
    {
        return {};
    }
    return std::move(generated.domains);
}

// Checks run from the whole to the part: the container, then each entry's conversion, then each
// converted value. A problem either skips the item at hand or sets `refused` and returns at once;
// `domains` is filled only at the very end, so a refused result never carries a partial policy.
SettingsIPCReception::Generated SettingsIPCReception::Generate(
    const qvstd::ByteArray& bytes, const std::shared_ptr<qvsettings::ISettingsConverter>& converter)
{
    Generated generated;
    const std::shared_ptr<qvsettings::Settings> settings = m_settings.lock();
    if (!settings)
    {
        generated.refused = settings_delivery::PolicyRefusal::kMalformed;
        return generated;
    }
    bool valid = false;
    const SettingsIPCContainer container = SettingsIPCContainerDeserialize(bytes, &valid);
    if (!valid)
    {
        // Names no policy (its id cannot be read): a malformed command, as
        // often as the peer sends it, through the rate limit.
        QV_LOG_FN_BARE(Error, L"refused a malformed policy container");
        generated.refused = settings_delivery::PolicyRefusal::kMalformed;
        return generated;
    }
    // Stored before the entries are looked at, so that a refusal further down can name its policy;
    // the refusals above leave the id nil.
    generated.policy = container.id;
    QV_LOG_FN_BARE(Verbose, L"UUID= %1%, Version ID= %2%", UuidText(container.id),
                   container.versionId ? UuidText(*container.versionId) : std::wstring(L"NULL"));

    // Both domains get the same name, priority and id. The shared id matters because a remove
    // command names a policy by nothing else.
    auto enforced = std::make_shared<qvsettings::SettingsDomainBase>(qvsettings::DomainTypeEnforced, container.name,
                                                                     container.priority, container.id);
    auto defaults = std::make_shared<qvsettings::SettingsDomainBase>(qvsettings::DomainTypeDefaults, container.name,
                                                                     container.priority, container.id);
    for (const auto& [key, entry] : container.entries)
    {
        qvsettings::ConversionList converted;
        try
        {
            // One container entry may become no, one or several property values, possibly under
            // other keys, so the checks below use the converted key. Without a converter nothing
            // is converted and both domains stay empty.
            if (converter)
            {
                converted =
                    converter->ConvertPolicySetting(key, entry.first, entry.second ? 1 : 0, container.versionId);
            }
        }
        catch (const std::exception& e)
        {
            // The settings object decides by key whether a failed conversion is fatal. For such a
            // key the whole policy is refused; for others the loop goes on with the next entry.
            if (settings->PolicyEntryMustConvert(key))
            {
                // Left out, it would leave the policy without what it held
                // before: what was held stays in force, whole.
                QV_LOG_OUTCOME(Error,
                               L"SettingsIPCReception: refused the policy %1%: its entry '%2%' cannot be read (%3%)",
                               UuidText(container.id), key, qvstd::Utf8ToWide(e.what()));
                generated.refused = settings_delivery::PolicyRefusal::kMalformed;
                return generated;
            }
            // One entry of the wrong kind must not cost the rest of the policy.
            QV_LOG(Error, L"SettingsIPCReception: could not convert the policy entry '%1%' (%2%); skipped", key,
                   qvstd::Utf8ToWide(e.what()));
            continue;
        }
        for (const qvsettings::ConversionEntry& item : converted)
        {
            const qvsettings::PropertyFlags flags = settings->GetPropertyFlags(item.key);
            // A key without the remoteable flag cannot be set by a policy. Only this converted
            // value is dropped; others from the same entry are still considered.
            if ((flags & qvsettings::PropertyFlag::Remoteable) == 0)
            {
                QV_LOG(Error,
                       L"SettingsIPCReception: Tried to add the property '%1%' to a domain that is not marked as "
                       L"remoteable ",
                       item.key);
                continue;
            }
            const int expected = qvsettings::PropertyTypeTable::ExpectedKind(flags);
            // A negative expected kind means that the flags prescribe none, and the value passes
            // whatever its kind.
            if (expected >= 0 && item.value.Kind() != expected)
            {
                QV_LOG(Error, L"SettingsIPCReception: refused a value of kind %1% for the property '%2%' of kind %3%",
                       qvsettings::KindName(item.value.Kind()), item.key, qvsettings::KindName(expected));
                continue;
            }
            // Comes after the kind check, so the judgement sees only values of the expected kind.
            // Unlike the two checks above, a failure here ends the policy: an unreadable value
            // gives kMalformed (4), any other verdict but kTaken gives kValueBound (3).
            const qvsettings::Settings::PolicyValueVerdict verdict = settings->JudgePolicyValue(item.key, item.value);
            if (verdict != qvsettings::Settings::PolicyValueVerdict::kTaken)
            {
                // What was held before stays in force, whole: half a policy
                // would pass for the new one.
                const bool unreadable = verdict == qvsettings::Settings::PolicyValueVerdict::kUnreadable;
                QV_LOG_OUTCOME(Error, L"SettingsIPCReception: refused the policy %1%: its value of '%2%' %3%",
                               UuidText(container.id), item.key,
                               unreadable ? L"cannot be read" : L"is beyond what a policy may set");
                generated.refused = unreadable ? settings_delivery::PolicyRefusal::kMalformed
                                               : settings_delivery::PolicyRefusal::kValueBound;
                return generated;
            }
            (item.flag != 0 ? enforced : defaults)->SetProperty(item.key, item.value);
        }
    }
    // The enforced domain must stay first, as callers of GenerateDomainsWithPolicyData are
    // promised that order. An entry flagged true normally lands there and one flagged false in the
    // defaults, but the flag used is the one the converter returned.
    generated.domains = {enforced, defaults};
    return generated;
}

void SettingsIPCReception::ReceivedSetPropertyContainer(qvsettings::Settings& settings,
                                                        const SettingsIPCContainer& container)
{
    for (const auto& [key, entry] : container.entries)
    {
        // Equal values are left alone, so repeating a synchronisation that has taken effect causes
        // no further writes. The entry's flag plays no part here, and keys missing from the
        // container keep their values.
        const PropertyValue current = settings.GetValue(key);
        if (current != entry.first)
        {
            settings.SetPropertyFromIpc(key, current, entry.first);
        }
    }
}

}  // namespace qvhelper
