/*
 * Puts the settings interfaces in front of one PropertyHandler, which does the work for values,
 * observers, domains and storage; most methods pass their arguments straight on. What this object
 * keeps itself is the converter list, the loaded flag, the handles of the logging observers and
 * two tables about policy entries. Changes arriving over IPC take the same SetValue path as
 * others, but are marked as made by logic. The policy tables are filled before other threads use
 * the object, as they have no lock.
 */
#include "settings/qvsettings/Settings.h"

#include "foundation/qvlogging/Logging.h"

namespace qvsettings
{

// The handler is created here and not replaced later, so the methods below use m_handler without a
// null check. The storage pointer is turned into a shared_ptr for the handler; a null one becomes
// an empty shared_ptr.
Settings::Settings(std::wstring name, PropertyFlags scope, ConverterList converters, bool isRoot, int role,
                   std::unique_ptr<IStorage> storage)
    : m_handler(std::make_unique<PropertyHandler>(std::shared_ptr<IStorage>(std::move(storage)), scope, isRoot, role)),
      m_name(std::move(name)),
      m_converters(std::move(converters))
{
}

Settings::~Settings()
{
    // The logging observers go first: they refer to this object.
    std::lock_guard lock(m_loggingConnectionsMutex);
    m_loggingConnections.clear();
}

ObserverConnection Settings::RegisterObserverForProperty(const std::wstring& key, PropertyObserver observer,
                                                         PropertyTrigger trigger)
{
    return m_handler->RegisterObserverForProperty(key, std::move(observer), trigger);
}

ObserverConnection Settings::RegisterSimpleObserverForProperty(const std::wstring& key, SimplePropertyObserver observer,
                                                               PropertyTrigger trigger)
{
    // An empty observer is passed on as empty. Wrapped in the lambda below it would look set to
    // the handler, although there is nothing to call.
    if (!observer)
    {
        return m_handler->RegisterObserverForProperty(key, {}, trigger);
    }
    return m_handler->RegisterObserverForProperty(
        key, [observer = std::move(observer)](const std::wstring&, const PropertyValue&) { observer(); }, trigger);
}

ObserverConnection Settings::RegisterObserverForIntProperty(const std::wstring& key, IntPropertyObserver observer,
                                                            PropertyTrigger trigger)
{
    return m_handler->RegisterObserverForIntProperty(key, std::move(observer), trigger);
}

ObserverConnection Settings::RegisterObserverForBoolProperty(const std::wstring& key, BoolPropertyObserver observer,
                                                             PropertyTrigger trigger)
{
    return m_handler->RegisterObserverForBoolProperty(key, std::move(observer), trigger);
}

// The second parameter, the current value, is ignored, and the result of SetValue is dropped, so
// the caller does not learn whether the change was taken. An empty key is left out without a word.
void Settings::SetPropertyFromIpc(const std::wstring& key, const PropertyValue&, const PropertyValue& value)
{
    if (key.empty())
    {
        return;
    }
    // The arguments are spelled out because the default for changedBy is User; Logic is what the
    // handler is told for a change from IPC. False for skipSave asks for the value to be saved as
    // well.
    SetValue(key, value, false, PropertyChangedBy::Logic);
}

void Settings::RegisterForLoggingChange()
{
    // Each observer reads the effective value again, so the logger gets what
    // the settings hold at that moment, not the value handed along.
    std::vector<ObserverConnection> connections;
    connections.push_back(RegisterObserverForBoolProperty(
        L"Logging", [this](const std::wstring&, bool) { qvlogging::SetLoggingEnabled(GetBool(L"Logging")); },
        TriggerOnChange));
    connections.push_back(RegisterObserverForIntProperty(
        L"Log_Level", [this](const std::wstring&, std::int32_t) { qvlogging::SetLogLevel(GetInt(L"Log_Level")); },
        TriggerOnChange));
    connections.push_back(RegisterObserverForStringProperty(
        L"Log_Directory",
        [this](const std::wstring&, const std::wstring&) { qvlogging::SetLogDirectory(GetString(L"Log_Directory")); },
        TriggerOnChange));
    connections.push_back(RegisterObserverForBoolProperty(
        L"Logging_Is_Paused",
        [this](const std::wstring&, bool) { qvlogging::SetLoggingPaused(GetBool(L"Logging_Is_Paused")); },
        TriggerOnChange));
    // The new observers are already registered at this point, so the swap leaves no gap in which a
    // change goes unseen. The lock covers the handles only and is not held while the handler
    // registers the observers.
    std::lock_guard lock(m_loggingConnectionsMutex);
    // Registering again replaces the observers instead of doubling them.
    m_loggingConnections = std::move(connections);
}

ObserverConnection Settings::RegisterObserverForStringProperty(const std::wstring& key, StringPropertyObserver observer,
                                                               PropertyTrigger trigger)
{
    return m_handler->RegisterObserverForStringProperty(key, std::move(observer), trigger);
}

ObserverConnection Settings::RegisterObserverForEnforced(const std::wstring& key, EnforcedObserver observer,
                                                         PropertyTrigger trigger)
{
    return m_handler->RegisterObserverForEnforced(key, std::move(observer), trigger);
}

PropertyValue Settings::GetDefaultValue(const std::wstring& key)
{
    return m_handler->GetDefaultValue(key);
}

PropertyFlags Settings::GetPropertyFlags(const std::wstring& key)
{
    return m_handler->GetPropertyFlags(key);
}

PropertyValue Settings::GetValue(const std::wstring& key)
{
    return m_handler->GetValue(key);
}

std::wstring Settings::GetString(const std::wstring& key)
{
    return m_handler->GetString(key);
}

std::int32_t Settings::GetInt(const std::wstring& key)
{
    return m_handler->GetInt(key);
}

// Unsigned values share the signed property kind, and the cast keeps the bits: a stored -1 is
// returned as 4294967295.
std::uint32_t Settings::GetUInt(const std::wstring& key)
{
    return static_cast<std::uint32_t>(m_handler->GetInt(key));
}

std::int64_t Settings::GetInt64(const std::wstring& key)
{
    return m_handler->GetInt64(key);
}

// Works like GetUInt with 64 bits: -1 becomes 18446744073709551615.
std::uint64_t Settings::GetUInt64(const std::wstring& key)
{
    return static_cast<std::uint64_t>(m_handler->GetInt64(key));
}

double Settings::GetDouble(const std::wstring& key)
{
    return m_handler->GetDouble(key);
}

bool Settings::GetBool(const std::wstring& key)
{
    return m_handler->GetBool(key);
}

qvstd::ByteArray Settings::GetByteArrayPtrTuple(const std::wstring& key)
{
    return m_handler->GetByteArrayPtrTuple(key);
}

std::vector<std::int32_t> Settings::GetIntVector(const std::wstring& key)
{
    return m_handler->GetIntVector(key);
}

std::vector<std::wstring> Settings::GetStringVector(const std::wstring& key)
{
    return m_handler->GetStringVector(key);
}

std::vector<bool> Settings::GetBoolVector(const std::wstring& key)
{
    return m_handler->GetBoolVector(key);
}

std::vector<std::int64_t> Settings::GetInt64Vector(const std::wstring& key)
{
    return m_handler->GetInt64Vector(key);
}

std::vector<qvstd::ByteArray> Settings::GetByteArrayVector(const std::wstring& key)
{
    return m_handler->GetByteArrayVector(key);
}

bool Settings::IsPropertyRegistered(const std::wstring& key)
{
    return m_handler->IsPropertyRegistered(key);
}

bool Settings::IsEnforced(const std::wstring& key)
{
    return m_handler->IsEnforced(key);
}

void Settings::ForEachProperty(const PropertyVisitor& visitor, bool unused)
{
    m_handler->ForEachProperty(visitor, unused);
}

std::wstring Settings::GetScopeName()
{
    return m_handler->GetScopeName();
}

std::uint32_t Settings::GetClientID()
{
    const PropertyValue value = m_handler->GetValue(L"ClientID");
    // Asking for the exact type leaves the decision on other kinds here: an int64 or string value
    // gives 0. A result of 0 can thus also be a stored 0, and a negative id wraps as in GetUInt.
    const auto* id = value.GetIf<std::int32_t>();
    return id != nullptr ? static_cast<std::uint32_t>(*id) : 0;
}

std::uint32_t Settings::GetClientIDAsUInt()
{
    // This is a virtual call, so a derived class that overrides GetClientID changes both methods.
    return GetClientID();
}

std::wstring Settings::GetVersion()
{
    return m_name;
}

std::string Settings::GetAppliedDomainName()
{
    return m_handler->GetAppliedDomainName();
}

bool Settings::HasEnforcedDomains()
{
    return m_handler->HasEnforcedDomains();
}

bool Settings::SetValue(const std::wstring& key, const PropertyValue& value, bool skipSave, PropertyChangedBy changedBy)
{
    return m_handler->SetValue(key, value, skipSave, changedBy);
}

void Settings::SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function)
{
    m_handler->SetVerifyFunctionForProperty(key, std::move(function));
}

void Settings::SetVerifyOnLoadFunctionForProperty(const std::wstring& key, VerifyOnLoadFunction function)
{
    m_handler->SetVerifyOnLoadFunctionForProperty(key, std::move(function));
}

ConversionList Settings::ConvertSetting(const std::wstring& name, const PropertyValue& value, int flag)
{
    // The list order sets the precedence. With a null entry, a converter that answers nothing and
    // one that returns two items, the two items are the result and later converters are not asked.
    for (const auto& converter : m_converters)
    {
        if (!converter)
        {
            continue;
        }
        ConversionList converted = converter->ConvertSetting(name, value, flag);
        // An empty list means that the converter does not handle the name. A converter therefore
        // cannot stop the search by returning nothing.
        if (!converted.empty())
        {
            return converted;
        }
    }
    return {};
}

ConversionList Settings::ConvertPolicySetting(const std::wstring& name, const PropertyValue& value, int flag,
                                              const std::optional<boost::uuids::uuid>& policyVersion)
{
    // Follows the same rule as ConvertSetting, but asks the converters' policy method and hands
    // them the policy version, which may be absent.
    for (const auto& converter : m_converters)
    {
        if (!converter)
        {
            continue;
        }
        ConversionList converted = converter->ConvertPolicySetting(name, value, flag, policyVersion);
        if (!converted.empty())
        {
            return converted;
        }
    }
    return {};
}

void Settings::RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue, PropertyFlags flags)
{
    m_handler->RegisterProperty(key, defaultValue, flags);
}

bool Settings::LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags mask)
{
    // Set before the handler loads, so that observers run by the load already see IsLoaded() as
    // true. The flag is not reset when the load returns false: it tells that loading was started,
    // not how it ended.
    m_loaded = true;
    return m_handler->LoadFromStorage(storage, mask);
}

bool Settings::IsLoaded() const
{
    return m_loaded;
}

bool Settings::AddDomains(const DomainList& domains)
{
    return m_handler->AddDomains(domains);
}

bool Settings::UpdateDomains(const DomainList& domains)
{
    return m_handler->UpdateDomains(domains);
}

void Settings::SetPolicyValueBound(const std::wstring& key, PolicyValueBound bound)
{
    // A second bound for the same key replaces the first, and an empty function amounts to no
    // bound in JudgePolicyValue.
    m_policyValueBounds[key] = std::move(bound);
}

Settings::PolicyValueVerdict Settings::JudgePolicyValue(const std::wstring& key, const PropertyValue& value) const
{
    const auto found = m_policyValueBounds.find(key);
    // A key without a bound, or with an empty one, accepts any value. The empty function is tested
    // first because calling it would throw. The lookup uses find, which adds no entry, so
    // concurrent readers do not disturb each other.
    return found == m_policyValueBounds.end() || !found->second ? PolicyValueVerdict::kTaken : found->second(value);
}

void Settings::SetPolicyEntryMustConvert(const std::wstring& receivedName)
{
    // Adding a name twice has no further effect.
    m_policyEntriesThatMustConvert.insert(receivedName);
}

bool Settings::PolicyEntryMustConvert(const std::wstring& receivedName) const
{
    // The match is exact, including case, and uses the name as received, not the key a converter
    // may turn it into.
    return m_policyEntriesThatMustConvert.count(receivedName) != 0;
}

void Settings::RemoveDomain(const boost::uuids::uuid& uuid)
{
    m_handler->RemoveDomain(uuid);
}

void Settings::RemoveDomains(const DomainList& domains)
{
    m_handler->RemoveDomains(domains);
}

int Settings::GetChangedBy(const std::wstring& key) const
{
    // The answer comes from the persistent domain alone. For a key whose effective value is set by
    // another domain, it does not tell where that value came from.
    return m_handler->GetPersistentDomain().GetChangedBy(key);
}

std::string Settings::ToString(bool withValues) const
{
    // The handler builds the whole text. It was not given the converters or the policy tables, so
    // those do not appear in the dump.
    return m_handler->ToString(withValues);
}

}  // namespace qvsettings
