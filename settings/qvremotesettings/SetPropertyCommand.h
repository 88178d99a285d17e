#pragma once

// "Control_SetProperty" (class 1, type 3) from the main daemon: the key in
// parameter 1, the value in 2 with its type flags in 5, and an optional
// second value in 4 with its flags in 6. The settings object's IPC setter
// decides whether the key may be set.

#include "ipc/qvbcommand/BCommand.h"
#include "settings/qvhelper/SettingsDeliveryProtocol.h"
#include "settings/qvsettings/ISettings.h"

namespace qvremotesettings
{

inline constexpr std::uint8_t kControlSetPropertyType =
    qvhelper::settings_delivery::ToByte(qvhelper::settings_delivery::DeliveryType::kSetProperty);

// Hands the property to SetPropertyFromIpc. False (logged, nothing set) when
// the command cannot be read, e.g. a list of an unknown element type or a
// malformed list; nothing is thrown.
bool ApplySetPropertyCommand(qvsettings::ISettings& settings, const qvbcommand::BCommand& command);

}  // namespace qvremotesettings
