/*
 * Keeps the persistent layer in memory and in step with a storage. LoadFromStorage walks the
 * registered properties, filters them with PassesLoadTest and puts what it reads into the base's
 * map. SetPropInternal works the other way: it first saves to or deletes from the storage it is
 * given, then updates the map and records who made the change. The storage pointer and the
 * changed-by map each have a mutex of their own, apart from the base's lock.
 */
#include "settings/qvsettings/SettingsDomainPersistent.h"

#include <boost/uuid/nil_generator.hpp>
#include <sstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvsettings/PropertyHandler.h"
#include "settings/qvsettings/PropertyTypeTable.h"

namespace qvsettings
{

// The construction storage is separate from the one SetStorage replaces. It serves only as the
// source of machine-wide values that SetPropInternal compares with.
SettingsDomainPersistent::SettingsDomainPersistent(std::shared_ptr<IStorage> constructionStorage, PropertyFlags scope,
                                                   bool isRoot, int role)
    : SettingsDomainBase(DomainTypePersistent, kName, 0, boost::uuids::nil_uuid()),
      m_constructionStorage(std::move(constructionStorage)),
      m_scope(scope),
      m_isRoot(isRoot),
      m_role(role)
{
}

void SettingsDomainPersistent::SetStorage(std::shared_ptr<IStorage> storage)
{
    std::lock_guard lock(m_storageMutex);
    m_storage = std::move(storage);
}

std::shared_ptr<IStorage> SettingsDomainPersistent::GetStorage() const
{
    // Hands out a shared pointer copy, so the caller's storage object stays alive even if
    // SetStorage replaces it meanwhile.
    std::lock_guard lock(m_storageMutex);
    return m_storage;
}

// Returns 0 for a key with no recorded change. That includes values that were only loaded, since
// loading records no changer.
int SettingsDomainPersistent::GetChangedBy(const std::wstring& key) const
{
    std::lock_guard lock(m_changedByMutex);
    const auto it = m_changedBy.find(key);
    return it == m_changedBy.end() ? 0 : it->second;
}

void SettingsDomainPersistent::SetChangedBy(const std::wstring& key, int changedBy)
{
    std::lock_guard lock(m_changedByMutex);
    m_changedBy[key] = changedBy;
}

// The tests run in order and the first failure decides. For the mask, with mask 0x6 a key with
// flags 0x6 is left out, while one with only 0x2 passes that step.
bool SettingsDomainPersistent::PassesLoadTest(PropertyFlags flags, PropertyFlags mask) const
{
    if ((flags & PropertyFlag::NeverLoad) != 0)
    {
        return false;
    }
    // Every bit of the domain's scope must be set in the flags, whereas SetPropInternal asks for
    // just one common bit with the scope it is passed.
    if ((flags & m_scope) != m_scope)
    {
        return false;
    }
    // A non-zero mask excludes the keys that carry all of its bits.
    if (mask != 0 && (flags & mask) == mask)
    {
        return false;
    }
    // Roles 3 and 4 load only keys that carry their own opt-in flag; any other role loads
    // everything that got this far.
    if (m_role == SettingsRole::Role3)
    {
        return (flags & PropertyFlag::LoadForRole3) != 0;
    }
    if (m_role == SettingsRole::Role4)
    {
        return (flags & PropertyFlag::LoadForRole4) != 0;
    }
    return true;
}

bool SettingsDomainPersistent::LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags mask,
                                               PropertyHandler& handler)
{
    SetStorage(storage);
    if (!storage)
    {
        return false;
    }
    try
    {
        // A CException here is logged and does not end the load; the keys are still tried one by
        // one below.
        storage->Open();
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"SettingsDomainPersistent::LoadFromStorage() load from storage", e);
    }
    handler.ForEachProperty([&](const std::wstring& key, PropertyFlags flags, const PropertyValue&) {
        if (!PassesLoadTest(flags, mask))
        {
            return;
        }
        std::optional<PropertyValue> loaded;
        try
        {
            // Reading is guarded per key, so a CException costs only this key and the walk goes
            // on.
            loaded = PropertyTypeTable::Load(*storage, key, flags);
        }
        catch (const qvstd::CException& e)
        {
            QV_LOG_EXCEPTION(L"SettingsDomainPersistent::LoadFromStorage() load from storage", e);
            return;
        }
        if (!loaded)
        {
            // Nothing is stored for the key, so this domain gets no entry for it.
            return;
        }
        // The hook may accept, replace or reject the loaded value; an empty result drops the key.
        if (const auto verify = handler.GetProperty(key)->verifyOnLoad.load())
        {
            loaded = (*verify)(*loaded);
            if (!loaded)
            {
                return;
            }
            // A hook can return any kind, so its result is checked against the kind the flags call
            // for. A negative expected kind means there is nothing to compare with.
            const int expected = PropertyTypeTable::ExpectedKind(flags);
            if (expected >= 0 && loaded->Kind() != expected)
            {
                QV_LOG_FN(qvapplog::LogLevel::Error,
                          L"verify-on-load of '%1%' gave a "
                          L"value of kind %2%; dropped",
                          key, KindName(loaded->Kind()));
                return;
            }
        }
        // Uses the base's setter, so loading neither writes back to the storage nor touches the
        // changed-by map.
        SetProperty(key, *loaded);
    });
    storage->Close();
    // True means that a storage was given, not that every key could be read.
    return true;
}

bool SettingsDomainPersistent::SetPropInternal(const std::wstring& key, PropertyFlags flags, const PropertyValue& value,
                                               const PropertyValue& previous, const PropertyValue& defaultValue,
                                               bool skipSave, std::size_t defaultCount, PropertyFlags scope,
                                               const std::shared_ptr<IStorage>& storage, PropertyChangedBy changedBy)
{
    // With one default, setting 5 over a previous 5 skips the storage; with defaultCount 2 the
    // same call still reaches it. A scope argument of 0 shares no bit with any flags and so never
    // writes.
    const bool touchStorage = storage && !skipSave && (flags & PropertyFlag::NeverSave) == 0 &&
                              m_role != SettingsRole::Role3 && (flags & scope) != 0 &&
                              (defaultCount > 1 || value != previous) &&
                              !(scope == PropertyFlag::ScopeUser && m_isRoot);
    if (touchStorage)
    {
        bool deleteValue = false;
        if (defaultCount == 1 && value == defaultValue)
        {
            // A value equal to its registered default is never kept in the
            // file, so a later change of the default reaches it.
            deleteValue = true;
        }
        else if (defaultCount == 1 && m_scope == PropertyFlag::ScopeMachine && !m_isRoot && m_constructionStorage)
        {
            // A per-process copy equal to the machine-wide value is dropped.
            std::optional<PropertyValue> machineWide;
            // If this read fails, machineWide stays empty and the value is saved instead of
            // deleted.
            try
            {
                machineWide = PropertyTypeTable::Load(*m_constructionStorage, key, flags);
            }
            catch (const qvstd::CException& e)
            {
                QV_LOG_EXCEPTION(L"SettingsDomainPersistent::SetPropInternal() load from storage", e);
            }
            // With a machine-wide value of 10, setting 10 deletes the local copy and setting 11
            // saves it. A storage of kind 1 keeps its copy even when the two are equal.
            deleteValue = machineWide && *machineWide == value && storage->GetStorageKind() != 1;
        }

        if (deleteValue)
        {
            try
            {
                storage->DeleteValue(key);
            }
            catch (const qvstd::CException& e)
            {
                QV_LOG_EXCEPTION(L"SettingsDomainPersistent::SetPropInternal() DeleteValue", e);
            }
        }
        else
        {
            // Starts as Saved so that a CException from Save is only logged: the new value still
            // takes effect in memory. Just a kind mismatch refuses the change.
            PropertyTypeTable::SaveResult result = PropertyTypeTable::SaveResult::Saved;
            try
            {
                result = PropertyTypeTable::Save(*storage, key, value, flags);
            }
            catch (const qvstd::CException& e)
            {
                QV_LOG_EXCEPTION(L"SettingsDomainPersistent::SetPropInternal() save to storage", e);
            }
            if (result == PropertyTypeTable::SaveResult::KindMismatch)
            {
                QV_LOG_FN(qvapplog::LogLevel::Error,
                          L"value of kind %1% does not fit "
                          L"property '%2%'",
                          KindName(value.Kind()), key);
                // Leaves before the map is touched, so a refused value changes neither memory nor
                // the changed-by record.
                return false;
            }
        }
    }
    // Also reached when the storage was left alone, so a change with skipSave or a NeverSave key
    // still applies in memory.
    SetProperty(key, value);
    SetChangedBy(key, static_cast<int>(changedBy));
    return true;
}

// The base's dump has released its lock before the changed-by mutex is taken, so the two are never
// held together. The filter then runs under that mutex and must not call GetChangedBy or
// SetChangedBy.
std::string SettingsDomainPersistent::ToString(bool withValues, const KeyFilter& filter) const
{
    std::ostringstream out;
    out << SettingsDomainBase::ToString(withValues, filter);
    std::lock_guard lock(m_changedByMutex);
    for (const auto& [key, changedBy] : m_changedBy)
    {
        if (filter && !filter(key))
        {
            continue;
        }
        out << "\t\t\t" << qvstd::WideToUtf8(key) << ": " << PropertyChangedByToString(changedBy) << "\n";
    }
    return out.str();
}

}  // namespace qvsettings
