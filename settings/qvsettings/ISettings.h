#pragma once

// The settings interface every component holds.
//
// Values resolve through the layers: enforced policy domains, then the
// stored value, then policy default domains by priority, then the registered
// default. Typed getters log at level 300 and return 0, false or empty when
// the value is of another kind (vector getters silently return an empty
// vector); they never convert between kinds.
//
// Thread safety: getters may be called from any thread concurrently. Setters
// and domain changes run their observers synchronously on the calling
// thread, with no settings lock held, before they return.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/PropertyObserver.h"
#include "settings/qvsettings/PropertyValue.h"

namespace qvsettings
{

class ISettings
{
public:
    using PropertyVisitor =
        std::function<void(const std::wstring& key, PropertyFlags flags, const PropertyValue& value)>;

    virtual ~ISettings() = default;

    virtual ObserverConnection RegisterObserverForProperty(const std::wstring& key, PropertyObserver observer,
                                                           PropertyTrigger trigger) = 0;
    virtual ObserverConnection RegisterSimpleObserverForProperty(const std::wstring& key,
                                                                 SimplePropertyObserver observer,
                                                                 PropertyTrigger trigger) = 0;
    virtual ObserverConnection RegisterObserverForIntProperty(const std::wstring& key, IntPropertyObserver observer,
                                                              PropertyTrigger trigger) = 0;
    virtual ObserverConnection RegisterObserverForBoolProperty(const std::wstring& key, BoolPropertyObserver observer,
                                                               PropertyTrigger trigger) = 0;
    // The setter for a property sent by the main daemon's control command;
    // `current` is not used. Product classes restrict it to allow-lists.
    virtual void SetPropertyFromIpc(const std::wstring& key, const PropertyValue& current,
                                    const PropertyValue& value) = 0;
    // Forwards every later change of "Logging", "Log_Level", "Log_Directory"
    // and "Logging_Is_Paused" to the logging front end.
    virtual void RegisterForLoggingChange() = 0;
    virtual ObserverConnection RegisterObserverForStringProperty(const std::wstring& key,
                                                                 StringPropertyObserver observer,
                                                                 PropertyTrigger trigger) = 0;
    virtual ObserverConnection RegisterObserverForEnforced(const std::wstring& key, EnforcedObserver observer,
                                                           PropertyTrigger trigger) = 0;
    virtual PropertyValue GetDefaultValue(const std::wstring& key) = 0;
    virtual PropertyFlags GetPropertyFlags(const std::wstring& key) = 0;
    virtual PropertyValue GetValue(const std::wstring& key) = 0;
    virtual std::wstring GetString(const std::wstring& key) = 0;
    virtual std::int32_t GetInt(const std::wstring& key) = 0;
    virtual std::uint32_t GetUInt(const std::wstring& key) = 0;
    virtual std::int64_t GetInt64(const std::wstring& key) = 0;
    virtual std::uint64_t GetUInt64(const std::wstring& key) = 0;
    virtual double GetDouble(const std::wstring& key) = 0;
    virtual bool GetBool(const std::wstring& key) = 0;
    virtual qvstd::ByteArray GetByteArrayPtrTuple(const std::wstring& key) = 0;
    virtual std::vector<std::int32_t> GetIntVector(const std::wstring& key) = 0;
    virtual std::vector<std::wstring> GetStringVector(const std::wstring& key) = 0;
    virtual std::vector<bool> GetBoolVector(const std::wstring& key) = 0;
    virtual std::vector<std::int64_t> GetInt64Vector(const std::wstring& key) = 0;
    virtual std::vector<qvstd::ByteArray> GetByteArrayVector(const std::wstring& key) = 0;
    virtual bool IsPropertyRegistered(const std::wstring& key) = 0;
    virtual bool IsEnforced(const std::wstring& key) = 0;
    virtual void ForEachProperty(const PropertyVisitor& visitor, bool unused) = 0;
    // "MachineSettings", "UserSettings" or "UnknownSettings".
    virtual std::wstring GetScopeName() = 0;
    virtual std::uint32_t GetClientID() = 0;
    virtual std::uint32_t GetClientIDAsUInt() = 0;
    virtual std::wstring GetVersion() = 0;
    virtual std::string GetAppliedDomainName() = 0;
    virtual bool HasEnforcedDomains() = 0;
    // The general setter. False when refused (wrong kind, enforced key,
    // verify function); observers run before it returns, also when the value
    // is unchanged.
    virtual bool SetValue(const std::wstring& key, const PropertyValue& value, bool skipSave = false,
                          PropertyChangedBy changedBy = PropertyChangedBy::User) = 0;
};

}  // namespace qvsettings
