#pragma once

// The layer of a settings object that holds the values read from and written
// to its storage, and who changed each of them.

#include <memory>

#include "settings/qvsettings/ISettingsDomain.h"
#include "settings/qvsettings/IStorage.h"
#include "settings/qvsettings/PropertyFlags.h"

namespace qvsettings
{

class PropertyHandler;

class ISettingsDomainPersistent : public virtual ISettingsDomain
{
public:
    // Stores `value` in memory and, where the write rules allow, in
    // `storage`. False when the value's kind does not match the flags' type
    // code: then nothing changes.
    virtual bool SetPropInternal(const std::wstring& key, PropertyFlags flags, const PropertyValue& value,
                                 const PropertyValue& previous, const PropertyValue& defaultValue, bool skipSave,
                                 std::size_t defaultCount, PropertyFlags scope,
                                 const std::shared_ptr<IStorage>& storage, PropertyChangedBy changedBy) = 0;
    // Makes `storage` current and reads every registered key that passes the
    // load test. False when there is no storage.
    virtual bool LoadFromStorage(const std::shared_ptr<IStorage>& storage, PropertyFlags mask,
                                 PropertyHandler& handler) = 0;
    virtual void SetStorage(std::shared_ptr<IStorage> storage) = 0;
    virtual std::shared_ptr<IStorage> GetStorage() const = 0;
    virtual PropertyFlags GetScope() const = 0;
    // The recorded PropertyChangedBy as an integer, 0 when none.
    virtual int GetChangedBy(const std::wstring& key) const = 0;
    virtual void SetChangedBy(const std::wstring& key, int changedBy) = 0;
};

}  // namespace qvsettings
