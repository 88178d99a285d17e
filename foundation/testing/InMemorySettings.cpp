/*
 * Keeps declared defaults and set values in two maps under one mutex and answers reads from the
 * set values first. The typed getters go through GetValue and take no lock themselves, because the
 * mutex is not recursive. SetValue stores, counts and then notifies, while Preset writes the same
 * map without the last two steps.
 */
#include "foundation/testing/InMemorySettings.h"

#include <variant>

namespace qvtesting
{

// The integers are spelled as std::int32_t so that the stored type is the one GetInt asks for. The
// declarations made here also show up in Declarations().
std::shared_ptr<InMemorySettings> InMemorySettings::WithLoggingDefaults()
{
    auto settings = std::make_shared<InMemorySettings>();
    settings->DeclareProperty(L"Logging", true, 0);
    settings->DeclareProperty(L"Log_Level", std::int32_t{100}, 0);
    settings->DeclareProperty(L"Log_Directory", std::wstring(), 0);
    settings->DeclareProperty(L"Logging_Is_Paused", false, 0);
    settings->DeclareProperty(L"MaxLogFileSize", std::int32_t{10}, 0);
    settings->DeclareProperty(L"LogLevelVerboseStarted", std::wstring(), 0);
    settings->DeclareProperty(L"MaxPelmoraLogfileSize", std::int32_t{20}, 0);
    return settings;
}

qvsettingsapi::SettingValue InMemorySettings::GetValue(const std::wstring& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A set value hides the default even when its type differs: a string set over an integer
    // default makes GetInt return 0, not the default.
    if (const auto value = values_.find(key); value != values_.end())
    {
        return value->second;
    }
    if (const auto value = defaults_.find(key); value != defaults_.end())
    {
        return value->second;
    }
    return {};
}

qvsettingsapi::SettingValue InMemorySettings::GetDefaultValue(const std::wstring& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto value = defaults_.find(key);
    return value != defaults_.end() ? value->second : qvsettingsapi::SettingValue();
}

bool InMemorySettings::GetBool(const std::wstring& key)
{
    const qvsettingsapi::SettingValue value = GetValue(key);
    // The stored type must match exactly, with no conversion: an integer 1 reads as false here.
    const bool* b = std::get_if<bool>(&value);
    return b != nullptr && *b;
}

std::int32_t InMemorySettings::GetInt(const std::wstring& key)
{
    const qvsettingsapi::SettingValue value = GetValue(key);
    const std::int32_t* i = std::get_if<std::int32_t>(&value);
    return i != nullptr ? *i : 0;
}

std::wstring InMemorySettings::GetString(const std::wstring& key)
{
    const qvsettingsapi::SettingValue value = GetValue(key);
    const std::wstring* s = std::get_if<std::wstring>(&value);
    return s != nullptr ? *s : std::wstring();
}

bool InMemorySettings::SetValue(const std::wstring& key, const qvsettingsapi::SettingValue& value)
{
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[key] = value;
        ++setCounts_[key];
        // The observers are copied under the lock and called after its release, so an observer may
        // read, set or observe keys without deadlock. One that is added during the notification
        // misses this change.
        const auto [first, last] = observers_.equal_range(key);
        for (auto it = first; it != last; ++it)
        {
            observers.push_back(it->second);
        }
    }
    for (const Observer& observer : observers)
    {
        observer(value);
    }
    return true;
}

std::uint32_t InMemorySettings::GetClientIDAsUInt()
{
    // A negative value wraps, so -1 becomes 4294967295; an undeclared or non-integer ClientID
    // gives 0.
    return static_cast<std::uint32_t>(GetInt(L"ClientID"));
}

void InMemorySettings::DeclareProperty(const std::wstring& key, const qvsettingsapi::SettingValue& defaultValue,
                                       std::uint64_t flags)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Declaring a key again replaces its default but appends a second record, and a value already
    // set stays in force.
    defaults_[key] = defaultValue;
    declarations_.push_back(Declaration{key, defaultValue, flags});
}

void InMemorySettings::Preset(const std::wstring& key, const qvsettingsapi::SettingValue& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
}

void InMemorySettings::Observe(const std::wstring& key, Observer observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.emplace(key, std::move(observer));
}

std::vector<InMemorySettings::Declaration> InMemorySettings::Declarations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return declarations_;
}

int InMemorySettings::SetCount(const std::wstring& key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto count = setCounts_.find(key);
    return count != setCounts_.end() ? count->second : 0;
}

}  // namespace qvtesting
