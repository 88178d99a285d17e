#pragma once

// Persistent domain ("Persistent Domain", type 1). It decides per change
// whether a value is written to the storage, removed from it or kept in
// memory only:
// - nothing is written while skipSave is set, for keys with bit 5, for a
//   role-3 object, for keys outside the domain's scope, for a per-user scope
//   in a root process, or when the value is unchanged and only the
//   registered default defines the key;
// - a value equal to its registered default is deleted from the storage
//   (unless a policy default domain also defines the key).

#include <map>
#include <mutex>

#include "settings/qvsettings/ISettingsDomainPersistent.h"
#include "settings/qvsettings/SettingsDomainBase.h"

namespace qvsettings
{

class SettingsDomainPersistent : public SettingsDomainBase, public ISettingsDomainPersistent
{
public:
    SettingsDomainPersistent(std::shared_ptr<IStorage> constructionStorage, PropertyFlags scope, bool isRoot, int role);

    // ISettingsDomain: the base's, with the changed-by lines added to the dump.
    std::string ToString(bool withValues, const KeyFilter& filter = {}) const override;

    // ISettingsDomainPersistent
    bool SetPropInternal(const std::wstring& key, PropertyFlags flags, const PropertyValue& value,
                         const PropertyValue& previous, const PropertyValue& defaultValue, bool skipSave,
                         std::size_t defaultCount, PropertyFlags scope, const std::shared_ptr<IStorage>& storage,
                         PropertyChangedBy changedBy) override;
    bool LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags mask,
                         PropertyHandler& handler) override;
    void SetStorage(std::shared_ptr<IStorage> storage) override;
    std::shared_ptr<IStorage> GetStorage() const override;
    PropertyFlags GetScope() const override { return m_scope; }
    int GetChangedBy(const std::wstring& key) const override;
    void SetChangedBy(const std::wstring& key, int changedBy) override;

    // Whether a key of these flags is read back at load.
    bool PassesLoadTest(PropertyFlags flags, PropertyFlags mask) const;

    static constexpr const char* kName = "Persistent Domain";

private:
    const std::shared_ptr<IStorage> m_constructionStorage;
    const PropertyFlags m_scope;
    const bool m_isRoot;
    const int m_role;

    mutable std::mutex m_storageMutex;
    std::shared_ptr<IStorage> m_storage;

    mutable std::mutex m_changedByMutex;
    std::map<std::wstring, int> m_changedBy;
};

}  // namespace qvsettings
