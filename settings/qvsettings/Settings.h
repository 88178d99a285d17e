#pragma once

// The settings object: a facade over one PropertyHandler that adds the
// converters and the loading of the storage. Product settings classes derive
// from it.
//
// GetClientID, GetClientIDAsUInt and GetVersion belong to the product class;
// here they give the value of "ClientID" (0 unless it holds an integer) and
// the name text given at construction. RegisterForLoggingChange is
// implemented here so that every settings object can drive the logging
// front end.
//
// Thread safety: as ISettings; the object adds no lock of its own besides
// the one guarding the logging observers' handles.

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/qvsettings/IPropertyInitialization.h"
#include "settings/qvsettings/ISettings.h"
#include "settings/qvsettings/ISettingsConverter.h"
#include "settings/qvsettings/ISettingsDomain.h"
#include "settings/qvsettings/ISettingsVerification.h"
#include "settings/qvsettings/IStorage.h"
#include "settings/qvsettings/PropertyHandler.h"

namespace qvsettings
{

class Settings : public ISettings,
                 public ISettingsVerification,
                 public ISettingsConverter,
                 public IPropertyInitialization
{
public:
    using DomainList = PropertyHandler::DomainList;
    using ConverterList = std::vector<std::shared_ptr<ISettingsConverter>>;

    // `storage` (may be null) is the construction storage of the persistent
    // domain; the writable storage comes with LoadFromStorage. Until then
    // every change stays in memory.
    Settings(std::wstring name, PropertyFlags scope, ConverterList converters, bool isRoot, int role,
             std::unique_ptr<IStorage> storage);
    ~Settings() override;

    // ISettings
    ObserverConnection RegisterObserverForProperty(const std::wstring& key, PropertyObserver observer,
                                                   PropertyTrigger trigger) override;
    ObserverConnection RegisterSimpleObserverForProperty(const std::wstring& key, SimplePropertyObserver observer,
                                                         PropertyTrigger trigger) override;
    ObserverConnection RegisterObserverForIntProperty(const std::wstring& key, IntPropertyObserver observer,
                                                      PropertyTrigger trigger) override;
    ObserverConnection RegisterObserverForBoolProperty(const std::wstring& key, BoolPropertyObserver observer,
                                                       PropertyTrigger trigger) override;
    void SetPropertyFromIpc(const std::wstring& key, const PropertyValue& current, const PropertyValue& value) override;
    void RegisterForLoggingChange() override;
    ObserverConnection RegisterObserverForStringProperty(const std::wstring& key, StringPropertyObserver observer,
                                                         PropertyTrigger trigger) override;
    ObserverConnection RegisterObserverForEnforced(const std::wstring& key, EnforcedObserver observer,
                                                   PropertyTrigger trigger) override;
    PropertyValue GetDefaultValue(const std::wstring& key) override;
    PropertyFlags GetPropertyFlags(const std::wstring& key) override;
    PropertyValue GetValue(const std::wstring& key) override;
    std::wstring GetString(const std::wstring& key) override;
    std::int32_t GetInt(const std::wstring& key) override;
    std::uint32_t GetUInt(const std::wstring& key) override;
    std::int64_t GetInt64(const std::wstring& key) override;
    std::uint64_t GetUInt64(const std::wstring& key) override;
    double GetDouble(const std::wstring& key) override;
    bool GetBool(const std::wstring& key) override;
    qvstd::ByteArray GetByteArrayPtrTuple(const std::wstring& key) override;
    std::vector<std::int32_t> GetIntVector(const std::wstring& key) override;
    std::vector<std::wstring> GetStringVector(const std::wstring& key) override;
    std::vector<bool> GetBoolVector(const std::wstring& key) override;
    std::vector<std::int64_t> GetInt64Vector(const std::wstring& key) override;
    std::vector<qvstd::ByteArray> GetByteArrayVector(const std::wstring& key) override;
    bool IsPropertyRegistered(const std::wstring& key) override;
    bool IsEnforced(const std::wstring& key) override;
    void ForEachProperty(const PropertyVisitor& visitor, bool unused) override;
    std::wstring GetScopeName() override;
    std::uint32_t GetClientID() override;
    std::uint32_t GetClientIDAsUInt() override;
    std::wstring GetVersion() override;
    std::string GetAppliedDomainName() override;
    bool HasEnforcedDomains() override;
    bool SetValue(const std::wstring& key, const PropertyValue& value, bool skipSave = false,
                  PropertyChangedBy changedBy = PropertyChangedBy::User) override;

    // ISettingsVerification
    void SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function) override;
    void SetVerifyOnLoadFunctionForProperty(const std::wstring& key, VerifyOnLoadFunction function) override;

    // ISettingsConverter: the first non-empty answer of the converters, in
    // their order.
    ConversionList ConvertSetting(const std::wstring& name, const PropertyValue& value, int flag) override;
    ConversionList ConvertPolicySetting(const std::wstring& name, const PropertyValue& value, int flag,
                                        const std::optional<boost::uuids::uuid>& policyVersion) override;

    // IPropertyInitialization
    void RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue, PropertyFlags flags) override;

    // Makes `storage` the writable storage and reads the keys that pass the
    // load test (a non-zero mask excludes keys carrying all its bits); then
    // every registered key's observers run once.
    bool LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags mask);
    bool IsLoaded() const;

    // False when the change is refused at the policy table's bounds
    // (PropertyHandler::AddDomains); nothing changed then.
    bool AddDomains(const DomainList& domains);
    bool UpdateDomains(const DomainList& domains);
    void RemoveDomain(const boost::uuids::uuid& uuid);
    void RemoveDomains(const DomainList& domains);

    const std::wstring& GetName() const { return m_name; }
    // Who last set a stored value (PropertyChangedBy as int, 0 when none).
    int GetChangedBy(const std::wstring& key) const;
    // Dumps of every layer; values of encrypted keys are masked.
    std::string ToString(bool withValues) const;

    PropertyHandler& GetPropertyHandler() { return *m_handler; }

    // What a policy may set for a key (the checks of a check list: text
    // that can be read, and not too many): a policy with a value beyond it
    // or unreadable is refused as a whole. Set while the object is built,
    // read without a lock after.
    enum class PolicyValueVerdict
    {
        kTaken,
        kBeyondBound,
        kUnreadable,
    };
    using PolicyValueBound = std::function<PolicyValueVerdict(const PropertyValue& value)>;
    void SetPolicyValueBound(const std::wstring& key, PolicyValueBound bound);
    PolicyValueVerdict JudgePolicyValue(const std::wstring& key, const PropertyValue& value) const;
    // A received policy entry that, when the converters cannot read it,
    // refuses the policy instead of being left out: without it the policy
    // would replace what it held before. Set while the object is built.
    void SetPolicyEntryMustConvert(const std::wstring& receivedName);
    bool PolicyEntryMustConvert(const std::wstring& receivedName) const;

private:
    std::unique_ptr<PropertyHandler> m_handler;
    const std::wstring m_name;
    const ConverterList m_converters;
    std::atomic<bool> m_loaded{false};

    std::mutex m_loggingConnectionsMutex;
    std::vector<ObserverConnection> m_loggingConnections;
    std::map<std::wstring, PolicyValueBound> m_policyValueBounds;
    std::set<std::wstring> m_policyEntriesThatMustConvert;
};

}  // namespace qvsettings
