#pragma once

// Observer functions of a property and the handle that keeps an observation
// alive: dropping or disconnecting it ends the observation.
//
// Observers run synchronously on the thread that changed the value, with no
// settings lock held. They receive the value from before the change; the
// getters already return the new one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/qvstd/SignalConnection.h"
#include "settings/qvsettings/PropertyValue.h"

namespace qvsettings
{

using PropertyObserver = std::function<void(const std::wstring& key, const PropertyValue& previous)>;
using SimplePropertyObserver = std::function<void()>;
using IntPropertyObserver = std::function<void(const std::wstring& key, std::int32_t previous)>;
using BoolPropertyObserver = std::function<void(const std::wstring& key, bool previous)>;
using StringPropertyObserver = std::function<void(const std::wstring& key, const std::wstring& previous)>;
using EnforcedObserver = std::function<void(const std::wstring& key, bool previouslyEnforced)>;

using ObserverConnection = std::shared_ptr<qvstd::SignalConnection>;

}  // namespace qvsettings
