#pragma once

// The engine behind one settings object: the registered properties, the
// default-domain and enforced-domain lists, the persistent domain, value
// resolution (enforced, then stored, then policy defaults by priority, then
// registered defaults), every change and the notification of observers.
//
// Thread safety: registrations happen before the object is shared; after
// that every operation may be called from any thread. Readers share the
// list locks and the domains' locks, so concurrent getters do not wait for
// each other; domain changes are serialised and replace domains atomically
// for readers. Observers run after all locks are released.

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/qvsettings/ISettingsDomain.h"
#include "settings/qvsettings/IStorage.h"
#include "settings/qvsettings/Property.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/PropertyObserver.h"
#include "settings/qvsettings/PropertyValue.h"
#include "settings/qvsettings/SettingsDomainBase.h"
#include "settings/qvsettings/SettingsDomainPersistent.h"
#include "settings/qvsettings/SharedMutex.h"

namespace qvsettings
{

// What the policy domains held at once may take: policies (domains of one
// uuid) and bytes (ISettingsDomain::GetMemoryBytes of all of them). A main
// daemon sends a handful of policies of some KiB each and keeps them until
// it removes them. At a bound the newcomer is refused (logged) and every
// policy held stays in force: the main daemon believes them in force, and
// nothing would tell it that one was dropped. Replacing or shrinking a
// held policy never passes a bound it did not pass before.
struct PolicyDomainBounds
{
    std::size_t maxPolicies = 64;
    std::size_t maxBytes = 32u * 1024u * 1024u;
};

class PropertyHandler
{
public:
    using DomainList = std::vector<std::shared_ptr<ISettingsDomain>>;
    using PropertyVisitor =
        std::function<void(const std::wstring& key, PropertyFlags flags, const PropertyValue& value)>;

    struct ChangeRecord
    {
        PropertyValue value;
        bool enforced = false;
    };
    using ChangeMap = std::map<std::wstring, ChangeRecord>;

    static constexpr const char* kDefaultDomainName = "Default Domain";

    using DomainBounds = PolicyDomainBounds;

    PropertyHandler(std::shared_ptr<IStorage> constructionStorage, PropertyFlags scope, bool isRoot, int role,
                    DomainBounds bounds = {});
    PropertyHandler(const PropertyHandler&) = delete;
    PropertyHandler& operator=(const PropertyHandler&) = delete;

    // Declares a key, replacing an earlier record of it (with its observers
    // and verify functions). Not thread-safe: registration happens while the
    // settings object is being built.
    void RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue, PropertyFlags flags);

    // The key's record; a fresh record with flags 0, not kept, for a key that
    // is not registered.
    std::shared_ptr<Property> GetProperty(const std::wstring& key) const;
    PropertyFlags GetPropertyFlags(const std::wstring& key) const;
    bool IsPropertyRegistered(const std::wstring& key) const;

    PropertyValue GetValue(const std::wstring& key) const;
    PropertyValue GetDefaultValue(const std::wstring& key) const;
    bool IsEnforced(const std::wstring& key) const;
    bool HasEnforcedDomains() const;
    std::string GetAppliedDomainName() const;

    // Domain changes. A domain whose uuid is already listed replaces the
    // listed one (in both lists), in AddDomains as in UpdateDomains; the
    // registered "Default Domain" is never matched by uuid. Only types 0 and
    // 2 are taken, empty domains are not inserted; among equal priorities
    // the newest assignment comes first. Domains equal to those held under
    // their uuid (type, name, priority, values) change nothing, not even
    // the order. Observers of every key whose effective value or enforced
    // state changed are told once, afterwards. False when the change is
    // refused at the bounds (DomainBounds); nothing changed then.
    bool AddDomains(const DomainList& domains);
    bool UpdateDomains(const DomainList& domains);
    void RemoveDomains(const DomainList& domains);
    void RemoveDomain(const boost::uuids::uuid& uuid);
    ChangeMap GetChangeMapFromDomain(const ISettingsDomain& domain) const;
    // Whether a policy of this uuid is held (the registered defaults aside).
    bool IsPolicyHeld(const boost::uuids::uuid& uuid) const;

    // The general setter. False when the value is refused: a kind that does
    // not match the key's type, an enforced key, or a verify function's
    // refusal (each logged). Observers run before it returns, also when the
    // value did not change.
    bool SetValue(const std::wstring& key, const PropertyValue& value, bool skipSave, PropertyChangedBy changedBy);
    bool SetPropertyValueInStorage(const std::wstring& key, const PropertyValue& value,
                                   const std::shared_ptr<IStorage>& storage, PropertyFlags scope, bool skipSave,
                                   PropertyChangedBy changedBy);

    // Every registered key in key order with its flags and effective value.
    void ForEachProperty(const PropertyVisitor& visitor, bool unused = false) const;
    // "MachineSettings", "UserSettings" or "UnknownSettings".
    std::wstring GetScopeName() const;

    ObserverConnection RegisterObserverForProperty(const std::wstring& key, PropertyObserver observer,
                                                   PropertyTrigger trigger);
    ObserverConnection RegisterObserverForIntProperty(const std::wstring& key, IntPropertyObserver observer,
                                                      PropertyTrigger trigger);
    ObserverConnection RegisterObserverForBoolProperty(const std::wstring& key, BoolPropertyObserver observer,
                                                       PropertyTrigger trigger);
    ObserverConnection RegisterObserverForStringProperty(const std::wstring& key, StringPropertyObserver observer,
                                                         PropertyTrigger trigger);
    ObserverConnection RegisterObserverForEnforced(const std::wstring& key, EnforcedObserver observer,
                                                   PropertyTrigger trigger);

    void SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function);
    void SetVerifyOnLoadFunctionForProperty(const std::wstring& key, VerifyOnLoadFunction function);

    // Reads the storage into the persistent domain, then tells the observers
    // of every registered key once.
    bool LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags mask);

    // Typed getters: a value of another kind logs (scalars only) and gives
    // the neutral result. No conversion between kinds.
    std::wstring GetString(const std::wstring& key) const;
    std::int32_t GetInt(const std::wstring& key) const;
    std::int64_t GetInt64(const std::wstring& key) const;
    double GetDouble(const std::wstring& key) const;
    bool GetBool(const std::wstring& key) const;
    qvstd::ByteArray GetByteArrayPtrTuple(const std::wstring& key) const;
    std::vector<std::int32_t> GetIntVector(const std::wstring& key) const;
    std::vector<std::wstring> GetStringVector(const std::wstring& key) const;
    std::vector<bool> GetBoolVector(const std::wstring& key) const;
    std::vector<std::int64_t> GetInt64Vector(const std::wstring& key) const;
    std::vector<qvstd::ByteArray> GetByteArrayVector(const std::wstring& key) const;

    // Tells the key's observers that it changed, handing them `previous`.
    void NotifyObservers(const std::wstring& key, const PropertyValue& previous);

    SettingsDomainPersistent& GetPersistentDomain() { return *m_persistentDomain; }
    const SettingsDomainPersistent& GetPersistentDomain() const { return *m_persistentDomain; }
    // The dumps of every layer (enforced, persistent, defaults), values of
    // encrypted keys masked.
    std::string ToString(bool withValues) const;
    // Whether the key's flags ask for encrypted storage; such values are
    // masked in every dump.
    bool IsSecretKey(const std::wstring& key) const;

private:
    using PropertyMap = std::map<std::wstring, std::shared_ptr<Property>>;

    std::shared_ptr<Property> FindProperty(const std::wstring& key) const;
    std::size_t CountDefaultDomainsDefining(const std::wstring& key) const;
    void AddToChangeMap(ChangeMap& changes, const ISettingsDomain& domain) const;
    // Listed domains (not the registered defaults) carrying one of the uuids.
    DomainList FindDomainsByUuid(const std::vector<boost::uuids::uuid>& uuids) const;
    void ReplaceDomains(const DomainList& removed, const DomainList& inserted);
    void NotifyChanges(const ChangeMap& changes);
    bool ApplyDomainChange(const DomainList& inserted, const DomainList& removedByIdentity, bool replaceSameUuid,
                           const wchar_t* logLine);
    // Under the domain-change mutex: whether the lists stay within the
    // bounds once `removed` leave and `inserted` join them.
    bool WithinBounds(const DomainList& removed, const DomainList& inserted, bool logRefusal) const;
    // Whether the domains ReplaceDomains would take of `inserted` are those
    // `held` already, value for value.
    bool IsHeldUnchanged(const DomainList& inserted, const DomainList& held) const;
    ISettingsDomain::SecretKeyTest MakeSecretKeyTest() const;

    // Complete before the settings object is shared; read without a lock.
    // Shared so that the secret-key test of a domain can outlive the handler.
    std::shared_ptr<PropertyMap> m_properties;

    const DomainBounds m_bounds;
    std::shared_ptr<SettingsDomainBase> m_defaultDomain;
    std::shared_ptr<SettingsDomainPersistent> m_persistentDomain;

    // Lock A: the default-domain list; lock B: the enforced-domain list. A
    // domain change takes A, then B; readers take one at a time.
    mutable SharedMutex m_defaultListLock;
    mutable SharedMutex m_enforcedListLock;
    DomainList m_defaultDomains;
    DomainList m_enforcedDomains;

    // Serialises domain changes (not their notification).
    std::mutex m_domainChangeMutex;
};

}  // namespace qvsettings
