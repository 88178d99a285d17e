#pragma once

// The usual settings domain: an ordered map from key to value under a
// read-write lock, with a name, uuid, type and priority fixed at
// construction.

#include <map>

#include "settings/qvsettings/ISettingsDomain.h"
#include "settings/qvsettings/SharedMutex.h"

namespace qvsettings
{

class SettingsDomainBase : public virtual ISettingsDomain
{
public:
    SettingsDomainBase(int type, std::string name, std::uint32_t priority, const boost::uuids::uuid& uuid);

    void SetProperty(const std::wstring& key, const PropertyValue& value) override;
    PropertyValue GetProperty(const std::wstring& key) const override;
    std::string GetName() const override { return m_name; }
    int GetType() const override { return m_type; }
    std::uint32_t GetPriority() const override { return m_priority; }
    boost::uuids::uuid GetUUID() const override { return m_uuid; }
    bool IsEmpty() const override;
    std::size_t GetMemoryBytes() const override;
    std::string ToString(bool withValues, const KeyFilter& filter = {}) const override;
    void ForEachProperty(const Visitor& visitor, bool lock) const override;
    void SetSecretKeyTest(SecretKeyTest test) override;

    // Shown in place of a masked value.
    static constexpr const char* kMaskedValue = "********";

private:
    const int m_type;
    const std::string m_name;
    const std::uint32_t m_priority;
    const boost::uuids::uuid m_uuid;

    mutable SharedMutex m_mutex;
    std::map<std::wstring, PropertyValue> m_values;
    SecretKeyTest m_secretKeyTest;
};

}  // namespace qvsettings
