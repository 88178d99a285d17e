/*
 * Works out the effective value of a key from the domain lists and the stored values, and tells
 * observers when it changes. Reads take the first defined value in list order, so each list is
 * kept sorted by priority. A set checks kind, enforcement and the verify function, writes through
 * the persistent domain and then notifies. A policy change records the old effective values, swaps
 * the domains and notifies only for keys whose outcome differs. Keys have to be registered before
 * other threads use the object, since the key map has no lock; the two domain lists have one each.
 */
#include "settings/qvsettings/PropertyHandler.h"

#include <algorithm>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvsettings/PropertyTypeTable.h"

namespace qvsettings
{
namespace
{

using qvapplog::LogLevel::Error;
using qvapplog::LogLevel::Info;

bool ContainsDomain(const PropertyHandler::DomainList& list, const ISettingsDomain* domain)
{
    return std::any_of(list.begin(), list.end(), [domain](const auto& d) { return d.get() == domain; });
}

// Whether ReplaceDomains takes the domain into a list.
bool IsTaken(const std::shared_ptr<ISettingsDomain>& domain)
{
    // ReplaceDomains filters by the same rule on its own. The two must agree, or WithinBounds and
    // IsHeldUnchanged would reckon with domains that never enter a list.
    return domain && !domain->IsEmpty() &&
           (domain->GetType() == DomainTypeDefaults || domain->GetType() == DomainTypeEnforced);
}

// Highest priority first. Among equal priorities the registered default
// stays first, as it always was; the others in the order the list holds
// them, where the newest assignment is put at the front: a policy the main
// daemon never removed (its removal lost with a link) must not keep a newer
// one of the same priority out.
void SortByPriority(PropertyHandler::DomainList& list, const SettingsDomainBase* registered)
{
    // Example: the list holds priorities 5 (old) and 3, and a new 5 is put at the front. The
    // stable sort leaves new 5, old 5, 3, so the new one is asked first. An unstable sort could
    // swap the two fives.
    std::stable_sort(list.begin(), list.end(), [registered](const auto& a, const auto& b) {
        if (a->GetPriority() != b->GetPriority())
        {
            return a->GetPriority() > b->GetPriority();
        }
        // Also false when both sides are the registered domain, as a strict ordering needs. A
        // policy default of priority 0 thus lands behind the registered one and only supplies keys
        // that it leaves undefined.
        return a.get() == registered && b.get() != registered;
    });
}

// Moves the typed content out of a local copy, so no domain is touched. The cast to the variant
// base is there because std::get_if deduces its types from a pointer to std::variant.
template <typename T>
T GetTyped(const PropertyHandler& handler, const std::wstring& key, const wchar_t* failureLine, T neutral)
{
    PropertyValue value = handler.GetValue(key);
    if (T* typed = std::get_if<T>(static_cast<PropertyVariant*>(&value)))
    {
        return std::move(*typed);
    }
    QV_LOG(Error, failureLine, key);
    return neutral;
}

template <typename T>
std::vector<T> GetVector(const PropertyHandler& handler, const std::wstring& key)
{
    PropertyValue value = handler.GetValue(key);
    if (auto* typed = std::get_if<std::vector<T>>(static_cast<PropertyVariant*>(&value)))
    {
        return std::move(*typed);
    }
    return {};
}

// Connects first and reads the current value afterwards, so a change in between may reach the
// observer twice but is not missed. An empty observer gets an unattached connection instead of
// null, which callers can hold like any other.
template <typename Signal, typename Observer, typename Value>
ObserverConnection Connect(Signal& signal, Observer observer, PropertyTrigger trigger, const std::wstring& key,
                           const std::function<Value()>& current)
{
    if (!observer)
    {
        return std::make_shared<qvstd::SignalConnection>();
    }
    auto connection = std::make_shared<qvstd::SignalConnection>(signal.Connect(std::move(observer)));
    if (trigger == TriggerImmediately)
    {
        signal.EmitTo(*connection, key, current());
    }
    return connection;
}

}  // namespace

// The registered defaults form an ordinary domain of priority 0, also kept in m_defaultDomain so
// that list edits can recognise it and leave it in place. Both built-in domains get the secret
// test here because they do not pass through ReplaceDomains.
PropertyHandler::PropertyHandler(std::shared_ptr<IStorage> constructionStorage, PropertyFlags scope, bool isRoot,
                                 int role, DomainBounds bounds)
    : m_properties(std::make_shared<PropertyMap>()),
      m_bounds(bounds),
      m_defaultDomain(
          std::make_shared<SettingsDomainBase>(DomainTypeDefaults, kDefaultDomainName, 0, boost::uuids::nil_uuid())),
      m_persistentDomain(
          std::make_shared<SettingsDomainPersistent>(std::move(constructionStorage), scope, isRoot, role))
{
    m_defaultDomain->SetSecretKeyTest(MakeSecretKeyTest());
    m_persistentDomain->SetSecretKeyTest(MakeSecretKeyTest());
    m_defaultDomains.push_back(m_defaultDomain);
}

ISettingsDomain::SecretKeyTest PropertyHandler::MakeSecretKeyTest() const
{
    // The test shares ownership of the key map instead of holding `this`, so it still works in a
    // domain that outlives the handler. It also sees keys registered after it was made, since the
    // map is shared and not copied.
    std::shared_ptr<const PropertyMap> properties = m_properties;
    return [properties](const std::wstring& key) {
        const auto it = properties->find(key);
        return it != properties->end() && IsEncrypted(it->second->flags);
    };
}

// Puts a fresh Property in place instead of changing the old one, whose flags are const;
// connections made to the old signals no longer hear of the key. The map is written without a
// lock, so finish all registration before other threads read.
void PropertyHandler::RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue, PropertyFlags flags)
{
    (*m_properties)[key] = std::make_shared<Property>(flags);
    m_defaultDomain->SetProperty(key, defaultValue);
}

std::shared_ptr<Property> PropertyHandler::FindProperty(const std::wstring& key) const
{
    const auto it = m_properties->find(key);
    return it == m_properties->end() ? nullptr : it->second;
}

// Never null: an unknown key gets a throwaway Property with no flags, which lets callers skip a
// null check. Observers connected to it hear nothing of later changes, because NotifyObservers
// looks the key up in the map.
std::shared_ptr<Property> PropertyHandler::GetProperty(const std::wstring& key) const
{
    auto property = FindProperty(key);
    return property ? property : std::make_shared<Property>(0);
}

PropertyFlags PropertyHandler::GetPropertyFlags(const std::wstring& key) const
{
    const auto property = FindProperty(key);
    return property ? property->flags : 0;
}

bool PropertyHandler::IsPropertyRegistered(const std::wstring& key) const
{
    return m_properties->count(key) != 0;
}

bool PropertyHandler::IsSecretKey(const std::wstring& key) const
{
    return IsEncrypted(GetPropertyFlags(key));
}

// Example: a policy enforces 7, the store holds 5 and the default is 1. The result is 7; once the
// policy is gone it is 5, and with nothing stored 1. The list lock is released before the other
// layers are asked.
PropertyValue PropertyHandler::GetValue(const std::wstring& key) const
{
    {
        std::shared_lock lock(m_enforcedListLock);
        for (const auto& domain : m_enforcedDomains)
        {
            PropertyValue value = domain->GetProperty(key);
            if (value.IsDefined())
            {
                return value;
            }
        }
    }
    PropertyValue stored = m_persistentDomain->GetProperty(key);
    if (stored.IsDefined())
    {
        return stored;
    }
    return GetDefaultValue(key);
}

PropertyValue PropertyHandler::GetDefaultValue(const std::wstring& key) const
{
    std::shared_lock lock(m_defaultListLock);
    for (const auto& domain : m_defaultDomains)
    {
        PropertyValue value = domain->GetProperty(key);
        if (value.IsDefined())
        {
            return value;
        }
    }
    return {};
}

bool PropertyHandler::IsEnforced(const std::wstring& key) const
{
    std::shared_lock lock(m_enforcedListLock);
    return std::any_of(m_enforcedDomains.begin(), m_enforcedDomains.end(),
                       [&key](const auto& domain) { return domain->GetProperty(key).IsDefined(); });
}

bool PropertyHandler::HasEnforcedDomains() const
{
    std::shared_lock lock(m_enforcedListLock);
    return !m_enforcedDomains.empty();
}

// Default domains are searched before enforced ones, so with both kinds held the name comes from a
// default domain. The name check skips the registered defaults, which are always in the first
// list.
std::string PropertyHandler::GetAppliedDomainName() const
{
    auto firstApplied = [](const DomainList& list) -> std::string {
        for (const auto& domain : list)
        {
            std::string name = domain->GetName();
            if (!name.empty() && name != kDefaultDomainName)
            {
                return name;
            }
        }
        return {};
    };
    {
        std::shared_lock lock(m_defaultListLock);
        std::string name = firstApplied(m_defaultDomains);
        if (!name.empty())
        {
            return name;
        }
    }
    std::shared_lock lock(m_enforcedListLock);
    return firstApplied(m_enforcedDomains);
}

std::size_t PropertyHandler::CountDefaultDomainsDefining(const std::wstring& key) const
{
    std::shared_lock lock(m_defaultListLock);
    return static_cast<std::size_t>(
        std::count_if(m_defaultDomains.begin(), m_defaultDomains.end(),
                      [&key](const auto& domain) { return domain->GetProperty(key).IsDefined(); }));
}

PropertyHandler::ChangeMap PropertyHandler::GetChangeMapFromDomain(const ISettingsDomain& domain) const
{
    ChangeMap changes;
    AddToChangeMap(changes, domain);
    return changes;
}

// Records what a reader gets now for each key of `domain`, not the domain's own value, which
// another layer may hide. It must run before ReplaceDomains, or old and new would be equal. The
// walk takes no domain lock, as policy domains are not changed once handed over.
void PropertyHandler::AddToChangeMap(ChangeMap& changes, const ISettingsDomain& domain) const
{
    domain.ForEachProperty(
        [this, &changes](const std::wstring& key, const PropertyValue&) {
            if (changes.count(key) == 0)
            {
                changes.emplace(key, ChangeRecord{GetValue(key), IsEnforced(key)});
            }
        },
        false);
}

// Both lists are searched because one policy can bring a default and an enforced domain under the
// same uuid, and replacing it must drop both.
PropertyHandler::DomainList PropertyHandler::FindDomainsByUuid(const std::vector<boost::uuids::uuid>& uuids) const
{
    DomainList found;
    auto collect = [&](const DomainList& list) {
        for (const auto& domain : list)
        {
            // The registered defaults carry the nil uuid only because every
            // domain has a uuid; they are not a policy and never replaced.
            if (domain == m_defaultDomain)
            {
                continue;
            }
            if (std::find(uuids.begin(), uuids.end(), domain->GetUUID()) != uuids.end())
            {
                found.push_back(domain);
            }
        }
    };
    {
        std::shared_lock lock(m_defaultListLock);
        collect(m_defaultDomains);
    }
    std::shared_lock lock(m_enforcedListLock);
    collect(m_enforcedDomains);
    return found;
}

// Erases and inserts under both locks, so a reader of either list sees it before or after the
// swap. No other method here holds the two together; code that nests them must keep this order,
// defaults first, to avoid a deadlock.
void PropertyHandler::ReplaceDomains(const DomainList& removed, const DomainList& inserted)
{
    std::unique_lock lockA(m_defaultListLock);
    std::unique_lock lockB(m_enforcedListLock);
    auto erase = [&](DomainList& list) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& domain) {
                                      return domain != m_defaultDomain && ContainsDomain(removed, domain.get());
                                  }),
                   list.end());
    };
    erase(m_defaultDomains);
    erase(m_enforcedDomains);

    bool defaultsChanged = false;
    bool enforcedChanged = false;
    for (const auto& domain : inserted)
    {
        if (!domain || domain->IsEmpty())
        {
            continue;
        }
        const int type = domain->GetType();
        DomainList* list = type == DomainTypeDefaults   ? &m_defaultDomains
                           : type == DomainTypeEnforced ? &m_enforcedDomains
                                                        : nullptr;
        if (list == nullptr || ContainsDomain(*list, domain.get()))
        {
            continue;
        }
        domain->SetSecretKeyTest(MakeSecretKeyTest());
        // Inserting at the front one by one reverses equals: of two newcomers of the same
        // priority, the later in `inserted` is asked first. Only a list that gained a domain is
        // sorted again, since erasing keeps the order.
        list->insert(list->begin(), domain);
        (type == DomainTypeDefaults ? defaultsChanged : enforcedChanged) = true;
    }
    if (defaultsChanged)
    {
        SortByPriority(m_defaultDomains, m_defaultDomain.get());
    }
    if (enforcedChanged)
    {
        SortByPriority(m_enforcedDomains, m_defaultDomain.get());
    }
}

// Works out the state after the swap without touching the lists. Policies are counted by distinct
// uuid, so a default and an enforced domain of one policy count once, while their bytes add up.
// ApplyDomainChange calls it under m_domainChangeMutex, so no other such change comes between
// check and swap.
bool PropertyHandler::WithinBounds(const DomainList& removed, const DomainList& inserted, bool logRefusal) const
{
    std::set<boost::uuids::uuid> policiesBefore;
    std::set<boost::uuids::uuid> policiesAfter;
    std::size_t bytesBefore = 0;
    std::size_t bytesAfter = 0;
    auto count = [&](const DomainList& list) {
        for (const auto& domain : list)
        {
            if (domain == m_defaultDomain)
            {
                continue;
            }
            const std::size_t bytes = domain->GetMemoryBytes();
            policiesBefore.insert(domain->GetUUID());
            bytesBefore += bytes;
            if (!ContainsDomain(removed, domain.get()))
            {
                policiesAfter.insert(domain->GetUUID());
                bytesAfter += bytes;
            }
        }
    };
    {
        std::shared_lock lock(m_defaultListLock);
        count(m_defaultDomains);
    }
    {
        std::shared_lock lock(m_enforcedListLock);
        count(m_enforcedDomains);
    }
    // What ReplaceDomains takes of them.
    std::set<boost::uuids::uuid> newcomers;
    for (const auto& domain : inserted)
    {
        if (IsTaken(domain))
        {
            policiesAfter.insert(domain->GetUUID());
            newcomers.insert(domain->GetUUID());
            bytesAfter += domain->GetMemoryBytes();
        }
    }
    // Refuses only what is over a bound and also grows. With a bound of 10 and 10 held, a new
    // policy makes 11 and is refused, while replacing a held one stays at 10. If 900 of 1000 bytes
    // are held, swapping a 100-byte domain for a 250-byte one gives 1050 and is refused.
    const bool tooMany = policiesAfter.size() > m_bounds.maxPolicies && policiesAfter.size() > policiesBefore.size();
    const bool tooLarge = bytesAfter > m_bounds.maxBytes && bytesAfter > bytesBefore;
    if (!tooMany && !tooLarge)
    {
        return true;
    }
    if (!logRefusal)
    {
        return false;
    }
    std::wstring ids;
    for (const auto& uuid : newcomers)
    {
        ids += (ids.empty() ? L"" : L", ") + qvstd::Utf8ToWide(boost::uuids::to_string(uuid));
    }
    // Every policy the main daemon believes in force stays so: the
    // newcomer gives way, and the main daemon is told in the answer.
    QV_LOG_OUTCOME(Error,
                   L"PropertyHandler: refused the policy %1% of %2%: it would hold %3% policies of %4% bytes, "
                   L"beyond the bound of %5% policies of %6% bytes; the %7% policies held stay in force",
                   ids, GetScopeName(), policiesAfter.size(), bytesAfter, m_bounds.maxPolicies, m_bounds.maxBytes,
                   policiesBefore.size());
    return false;
}

// Both sides must have the same number of domains, so a policy that lost its enforced half does
// not pass. With nothing taken the answer is false: an empty domain sent for a held uuid has to go
// on to the removal.
bool PropertyHandler::IsHeldUnchanged(const DomainList& inserted, const DomainList& held) const
{
    DomainList taken;
    for (const auto& domain : inserted)
    {
        if (IsTaken(domain))
        {
            taken.push_back(domain);
        }
    }
    if (taken.empty() || taken.size() != held.size())
    {
        return false;
    }
    auto contents = [](const ISettingsDomain& domain) {
        std::map<std::wstring, PropertyValue> values;
        domain.ForEachProperty([&values](const std::wstring& key, const PropertyValue& value) { values[key] = value; },
                               true);
        return values;
    };
    return std::all_of(taken.begin(), taken.end(), [&](const auto& domain) {
        return std::any_of(held.begin(), held.end(), [&](const auto& other) {
            return other->GetType() == domain->GetType() && other->GetUUID() == domain->GetUUID() &&
                   other->GetPriority() == domain->GetPriority() && other->GetName() == domain->GetName() &&
                   contents(*other) == contents(*domain);
        });
    });
}

// The one path for policy changes: find what goes, check the bounds, record old values, swap, then
// notify. m_domainChangeMutex covers all but the last step, so two changes cannot mix their
// lookups and swaps. False means refused by the bounds, with the lists untouched and no observer
// called.
bool PropertyHandler::ApplyDomainChange(const DomainList& inserted, const DomainList& removedByIdentity,
                                        bool replaceSameUuid, const wchar_t* logLine)
{
    ChangeMap changes;
    {
        std::lock_guard change(m_domainChangeMutex);
        DomainList removed = removedByIdentity;
        std::vector<boost::uuids::uuid> uuids;
        for (const auto& domain : inserted)
        {
            // Uuids of empty domains are collected too. ReplaceDomains does not insert an empty
            // domain, so one sent under a held uuid removes that policy.
            if (domain)
            {
                uuids.push_back(domain->GetUUID());
            }
        }
        if (replaceSameUuid && !uuids.empty())
        {
            const DomainList same = FindDomainsByUuid(uuids);
            if (removedByIdentity.empty() && IsHeldUnchanged(inserted, same))
            {
                // The main daemon sends every policy again on each new link:
                // what is held stays as it is, in its place among its
                // priority, and no observer hears of it.
                QV_LOG(Info, L"PropertyHandler: the policy of %1% is held unchanged", GetScopeName());
                return true;
            }
            removed.insert(removed.end(), same.begin(), same.end());
        }
        if (!inserted.empty() && !WithinBounds(removed, inserted, true))
        {
            return false;
        }
        // Both sets of keys are needed: a key only in a removed domain can fall back to the stored
        // value, and a key only in a new one can gain a value.
        for (const auto& domain : inserted)
        {
            if (domain)
            {
                AddToChangeMap(changes, *domain);
            }
        }
        for (const auto& domain : removed)
        {
            if (domain)
            {
                AddToChangeMap(changes, *domain);
            }
        }
        ReplaceDomains(removed, inserted);
    }
    QV_LOG(Info, logLine, GetScopeName());
    // Runs after the mutex is released, so an observer may itself add or remove a policy without
    // blocking on this thread.
    NotifyChanges(changes);
    return true;
}

bool PropertyHandler::IsPolicyHeld(const boost::uuids::uuid& uuid) const
{
    return !FindDomainsByUuid({uuid}).empty();
}

bool PropertyHandler::AddDomains(const DomainList& domains)
{
    return ApplyDomainChange(domains, {}, true, L"PropertyHandler::AddDomains: %1%");
}

// Same steps as AddDomains but for the log line: an update of a policy not yet held adds it, and
// adding a held one replaces it.
bool PropertyHandler::UpdateDomains(const DomainList& domains)
{
    return ApplyDomainChange(domains, {}, true, L"PropertyHandler::UpdateDomains: %1%");
}

void PropertyHandler::RemoveDomains(const DomainList& domains)
{
    ApplyDomainChange({}, domains, false, L"PropertyHandler::RemoveDomains: %1%");
}

// A default and an enforced domain under the uuid go together in one change, so observers see no
// state between. An unknown uuid gives an empty list and changes nothing.
void PropertyHandler::RemoveDomain(const boost::uuids::uuid& uuid)
{
    RemoveDomains(FindDomainsByUuid({uuid}));
}

// Compares effective values, so a policy hidden behind one of higher priority stirs no value
// observer. Observers get the old value: when an enforced 7 is dropped and 5 is stored, they are
// passed 7 and read 5 with GetValue.
void PropertyHandler::NotifyChanges(const ChangeMap& changes)
{
    for (const auto& [key, before] : changes)
    {
        const PropertyValue current = GetValue(key);
        const bool enforcedNow = IsEnforced(key);
        if (before.value != current)
        {
            NotifyObservers(key, before.value);
        }
        // Checked apart from the value: a policy that enforces what is already stored changes only
        // this. The signal carries the earlier state, as the value signals do.
        if (enforcedNow != before.enforced)
        {
            if (const auto property = FindProperty(key))
            {
                property->enforcedSignal.Emit(key, before.enforced);
            }
        }
    }
}

bool PropertyHandler::SetValue(const std::wstring& key, const PropertyValue& value, bool skipSave,
                               PropertyChangedBy changedBy)
{
    return SetPropertyValueInStorage(key, value, m_persistentDomain->GetStorage(), m_persistentDomain->GetScope(),
                                     skipSave, changedBy);
}

bool PropertyHandler::SetPropertyValueInStorage(const std::wstring& key, const PropertyValue& value,
                                                const std::shared_ptr<IStorage>& storage, PropertyFlags scope,
                                                bool skipSave, PropertyChangedBy changedBy)
{
    const auto property = GetProperty(key);
    // The kind is checked first: a value of the wrong kind must neither
    // reach memory nor the file, whoever sends it.
    const int expected = PropertyTypeTable::ExpectedKind(property->flags);
    // A negative `expected` switches the check off. It is used twice: on the caller's value and on
    // a verify function's replacement, which could be of another kind.
    auto kindMatches = [&](const PropertyValue& candidate) {
        if (expected < 0 || candidate.Kind() == expected)
        {
            return true;
        }
        QV_LOG_FN_BARE(Error,
                       L"refused a value of kind %1% for property '%2%' "
                       L"of kind %3%",
                       KindName(candidate.Kind()), key, KindName(expected));
        return false;
    };
    if (!kindMatches(value))
    {
        return false;
    }
    if (IsEnforced(key))
    {
        QV_LOG(Error, L"PropertyHandler tried to change enforced property '%1%'", key);
        return false;
    }

    PropertyValue previous;
    {
        // Held over reading, verifying and writing, so that two sets of one registered key cannot
        // both judge the same old value. std::mutex is not recursive: a verify function must not
        // set its own key.
        std::lock_guard lock(property->mutex);
        previous = GetValue(key);
        PropertyValue toSet = value;
        if (const auto verify = property->verify.load())
        {
            std::optional<PropertyValue> verified = (*verify)(previous, value);
            if (!verified)
            {
                QV_LOG_FN_BARE(Info,
                               L"verify function on property '%1%' "
                               L"prevents setting new value",
                               key);
                return false;
            }
            if (!kindMatches(*verified))
            {
                return false;
            }
            toSet = std::move(*verified);
        }
        const PropertyValue defaultValue = GetDefaultValue(key);
        const std::size_t defaultCount = CountDefaultDomainsDefining(key);
        if (!m_persistentDomain->SetPropInternal(key, property->flags, toSet, previous, defaultValue, skipSave,
                                                 defaultCount, scope, storage, changedBy))
        {
            return false;
        }
    }
    // Outside the mutex, so an observer may set the same key again. It must stop by itself, since
    // setting an unchanged value also notifies.
    NotifyObservers(key, previous);
    return true;
}

void PropertyHandler::NotifyObservers(const std::wstring& key, const PropertyValue& previous)
{
    const auto property = FindProperty(key);
    if (!property)
    {
        return;
    }
    // One typed signal at most, chosen by which one has observers.
    if (!property->intSignal.IsEmpty())
    {
        if (const auto* value = previous.GetIf<std::int32_t>())
        {
            property->intSignal.Emit(key, *value);
        }
    }
    else if (!property->boolSignal.IsEmpty())
    {
        if (const auto* value = previous.GetIf<bool>())
        {
            property->boolSignal.Emit(key, *value);
        }
    }
    else if (!property->stringSignal.IsEmpty())
    {
        if (const auto* value = previous.GetIf<std::wstring>())
        {
            property->stringSignal.Emit(key, *value);
        }
    }
    if (!property->valueSignal.IsEmpty())
    {
        property->valueSignal.Emit(key, previous);
    }
}

void PropertyHandler::ForEachProperty(const PropertyVisitor& visitor, bool) const
{
    // Each value is resolved anew and no list lock is held while the visitor runs, so a policy
    // change midway can show in the later keys only.
    for (const auto& [key, property] : *m_properties)
    {
        visitor(key, property->flags, GetValue(key));
    }
}

std::wstring PropertyHandler::GetScopeName() const
{
    switch (m_persistentDomain->GetScope())
    {
        case PropertyFlag::ScopeMachine:
            return L"MachineSettings";
        case PropertyFlag::ScopeUser:
            return L"UserSettings";
        default:
            return L"UnknownSettings";
    }
}

ObserverConnection PropertyHandler::RegisterObserverForProperty(const std::wstring& key, PropertyObserver observer,
                                                                PropertyTrigger trigger)
{
    const auto property = GetProperty(key);
    return Connect<decltype(property->valueSignal), PropertyObserver, PropertyValue>(
        property->valueSignal, std::move(observer), trigger, key, [&] { return GetValue(key); });
}

ObserverConnection PropertyHandler::RegisterObserverForIntProperty(const std::wstring& key,
                                                                   IntPropertyObserver observer,
                                                                   PropertyTrigger trigger)
{
    const auto property = GetProperty(key);
    return Connect<decltype(property->intSignal), IntPropertyObserver, std::int32_t>(
        property->intSignal, std::move(observer), trigger, key, [&] { return GetInt(key); });
}

ObserverConnection PropertyHandler::RegisterObserverForBoolProperty(const std::wstring& key,
                                                                    BoolPropertyObserver observer,
                                                                    PropertyTrigger trigger)
{
    const auto property = GetProperty(key);
    return Connect<decltype(property->boolSignal), BoolPropertyObserver, bool>(
        property->boolSignal, std::move(observer), trigger, key, [&] { return GetBool(key); });
}

ObserverConnection PropertyHandler::RegisterObserverForStringProperty(const std::wstring& key,
                                                                      StringPropertyObserver observer,
                                                                      PropertyTrigger trigger)
{
    const auto property = GetProperty(key);
    return Connect<decltype(property->stringSignal), StringPropertyObserver, std::wstring>(
        property->stringSignal, std::move(observer), trigger, key, [&] { return GetString(key); });
}

ObserverConnection PropertyHandler::RegisterObserverForEnforced(const std::wstring& key, EnforcedObserver observer,
                                                                PropertyTrigger trigger)
{
    const auto property = GetProperty(key);
    return Connect<decltype(property->enforcedSignal), EnforcedObserver, bool>(
        property->enforcedSignal, std::move(observer), trigger, key, [&] { return IsEnforced(key); });
}

void PropertyHandler::SetVerifyFunctionForProperty(const std::wstring& key, VerifyFunction function)
{
    // The exchange is atomic, and SetPropertyValueInStorage works on its own shared pointer, so a
    // verify function in use survives being replaced. On a second install the new function is
    // already in force when the exception is raised. To swap without one, pass an empty function
    // first.
    const auto property = GetProperty(key);
    const bool installing = static_cast<bool>(function);
    std::shared_ptr<const VerifyFunction> fresh =
        installing ? std::make_shared<const VerifyFunction>(std::move(function)) : nullptr;
    const auto old = property->verify.exchange(std::move(fresh));
    if (old && installing)
    {
        QV_LOG_FN_BARE(Error, L"verify function already set for property %1%", key);
        throw std::logic_error("VerifyFunction already set");
    }
}

void PropertyHandler::SetVerifyOnLoadFunctionForProperty(const std::wstring& key, VerifyOnLoadFunction function)
{
    const auto property = GetProperty(key);
    const bool installing = static_cast<bool>(function);
    std::shared_ptr<const VerifyOnLoadFunction> fresh =
        installing ? std::make_shared<const VerifyOnLoadFunction>(std::move(function)) : nullptr;
    const auto old = property->verifyOnLoad.exchange(std::move(fresh));
    if (old && installing)
    {
        QV_LOG_FN_BARE(Error,
                       L"verify function already set for "
                       L"property %1%",
                       key);
        throw std::logic_error("SetVerifyOnLoadFunctionForProperty already set");
    }
}

// Tells the observers of each key in the registered defaults, changed or not, and also when
// loading returns false. They get the registered default as the old value, whatever was in force
// before. The walk runs on a copy, so observers may use the domains.
bool PropertyHandler::LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags mask)
{
    const bool loaded = m_persistentDomain->LoadFromStorage(storage, mask, *this);
    m_defaultDomain->ForEachProperty(
        [this](const std::wstring& key, const PropertyValue& registeredDefault) {
            NotifyObservers(key, registeredDefault);
        },
        false);
    return loaded;
}

std::wstring PropertyHandler::GetString(const std::wstring& key) const
{
    return GetTyped<std::wstring>(*this, key, L"GetString failed for %1%", {});
}

std::int32_t PropertyHandler::GetInt(const std::wstring& key) const
{
    return GetTyped<std::int32_t>(*this, key, L"GetInt failed for %1%", 0);
}

std::int64_t PropertyHandler::GetInt64(const std::wstring& key) const
{
    return GetTyped<std::int64_t>(*this, key, L"GetInt64 failed for %1%", 0);
}

double PropertyHandler::GetDouble(const std::wstring& key) const
{
    return GetTyped<double>(*this, key, L"GetDouble failed for %1%", 0.0);
}

bool PropertyHandler::GetBool(const std::wstring& key) const
{
    return GetTyped<bool>(*this, key, L"GetBool failed for %1%", false);
}

qvstd::ByteArray PropertyHandler::GetByteArrayPtrTuple(const std::wstring& key) const
{
    return GetTyped<qvstd::ByteArray>(*this, key, L"GetByteArrayPtrTuple failed for %1%", {});
}

std::vector<std::int32_t> PropertyHandler::GetIntVector(const std::wstring& key) const
{
    return GetVector<std::int32_t>(*this, key);
}

std::vector<std::wstring> PropertyHandler::GetStringVector(const std::wstring& key) const
{
    return GetVector<std::wstring>(*this, key);
}

std::vector<bool> PropertyHandler::GetBoolVector(const std::wstring& key) const
{
    return GetVector<bool>(*this, key);
}

std::vector<std::int64_t> PropertyHandler::GetInt64Vector(const std::wstring& key) const
{
    return GetVector<std::int64_t>(*this, key);
}

std::vector<qvstd::ByteArray> PropertyHandler::GetByteArrayVector(const std::wstring& key) const
{
    return GetVector<qvstd::ByteArray>(*this, key);
}

// Prints the layers in the order GetValue asks them, so the first entry that shows a key comes
// from the layer that decides it. Encrypted values are masked by the test each domain was given.
std::string PropertyHandler::ToString(bool withValues) const
{
    std::ostringstream out;
    {
        std::shared_lock lock(m_enforcedListLock);
        for (const auto& domain : m_enforcedDomains)
        {
            out << domain->ToString(withValues);
        }
    }
    out << m_persistentDomain->ToString(withValues);
    std::shared_lock lock(m_defaultListLock);
    for (const auto& domain : m_defaultDomains)
    {
        out << domain->ToString(withValues);
    }
    return out.str();
}

}  // namespace qvsettings
