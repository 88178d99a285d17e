#pragma once

// The part of the settings object that foundation code uses: the logging
// settings facade and the start-up information block. The settings
// subsystem adapts its settings object to this interface; foundation code
// never sees the settings object itself.
//
// Contract for implementers: every operation may be called from any thread.
// The logger calls these only while it holds none of its own locks and
// never from a thread that is writing a log line (it reads and writes its
// settings on the start-up thread and on the I/O pool), so the settings
// object may log, and run its observers, under its own lock.

#include <cstdint>
#include <string>

#include "foundation/qvsettingsapi/SettingValue.h"

namespace qvsettingsapi
{

class ISettingsAccess
{
public:
    virtual ~ISettingsAccess() = default;

    // Effective values; false, 0 or empty when the key is unknown or holds
    // another type.
    virtual bool GetBool(const std::wstring& key) = 0;
    virtual std::int32_t GetInt(const std::wstring& key) = 0;
    virtual std::wstring GetString(const std::wstring& key) = 0;

    // The first value of the default domains; empty when there is none.
    virtual SettingValue GetDefaultValue(const std::wstring& key) = 0;
    // The effective value (enforced domains, stored value, defaults).
    virtual SettingValue GetValue(const std::wstring& key) = 0;
    // Runs the key's observers before returning; false when the value was
    // not taken.
    virtual bool SetValue(const std::wstring& key, const SettingValue& value) = 0;

    // The device's client id.
    virtual std::uint32_t GetClientIDAsUInt() = 0;
};

}  // namespace qvsettingsapi
