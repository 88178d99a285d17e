#pragma once

// One registered key: its flags, the mutex that serialises its sets, its
// observer signals and verify functions.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/qvstd/Signal.h"
#include "settings/qvsettings/ISettingsVerification.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/PropertyValue.h"

namespace qvsettings
{

struct Property
{
    explicit Property(PropertyFlags propertyFlags) : flags(propertyFlags) {}
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;

    const PropertyFlags flags;
    // Held by the setter from reading the previous value to the persistent
    // write; never while observers run.
    std::mutex mutex;

    qvstd::DirectSignal<void(const std::wstring&, bool)> enforcedSignal;
    qvstd::DirectSignal<void(const std::wstring&, const PropertyValue&)> valueSignal;
    qvstd::DirectSignal<void(const std::wstring&, std::int32_t)> intSignal;
    qvstd::DirectSignal<void(const std::wstring&, bool)> boolSignal;
    qvstd::DirectSignal<void(const std::wstring&, const std::wstring&)> stringSignal;

    std::atomic<std::shared_ptr<const VerifyFunction>> verify;
    std::atomic<std::shared_ptr<const VerifyOnLoadFunction>> verifyOnLoad;
};

}  // namespace qvsettings
