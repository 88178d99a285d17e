/*
 * Builds the table of size limits for the commands the main daemon sends, keyed by command class
 * and type. The table starts from a default-constructed CommandSizeLimits and gets entries in
 * three tiers: link messages, a single setting, and policy-sized data. A kind without an entry
 * keeps the frame limit, so a new command that needs a tighter bound has to be entered here.
 */
#include "monitoring/qvpelmoramonitoring/ReceivedCommandLimits.h"

#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "monitoring/qvpelmoramonitoring/ProviderRegistrationProtocol.h"
#include "settings/qvconfiguration/ConfigurationHubProtocol.h"
#include "settings/qvhelper/SettingsDeliveryProtocol.h"

namespace qvpelmoramonitoring
{

qvinterprocessbase::CommandSizeLimits ReceivedCommandLimits()
{
    namespace control = qvinterprocessbase::ipc_control;
    namespace delivery = qvhelper::settings_delivery;
    qvinterprocessbase::CommandSizeLimits limits;
    for (const control::ControlType type :
         {control::ControlType::kInitIpc, control::ControlType::kInitIpcResponse,
          control::ControlType::kTerminateProcess, control::ControlType::kDisconnectIpc, control::ControlType::kIpcAuth,
          control::ControlType::kUnknown53, control::ControlType::kIpcConnected, control::ControlType::kRouterTime,
          control::ControlType::kAccessDenied})
    {
        limits.Set(control::kCommandClass, control::ToByte(type), kLinkMessageLimit);
    }
    limits.Set(provider_registration::kCommandClass, provider_registration::manager_command::kCommandType,
               kLinkMessageLimit);
    limits.Set(delivery::kCommandClass, delivery::ToByte(delivery::DeliveryType::kRemovePolicy), kLinkMessageLimit);
    limits.Set(delivery::kCommandClass, delivery::ToByte(delivery::DeliveryType::kSetProperty), kSettingLimit);
    for (const delivery::DeliveryType type : {delivery::DeliveryType::kAddPolicy, delivery::DeliveryType::kUpdatePolicy,
                                              delivery::DeliveryType::kSynchroniseSettings})
    {
        // Handling takes about nine times the frame, so one message at this 4 MiB limit can need
        // some 36 MiB while it is worked on; raising the limit raises that cost ninefold.
        limits.Set(delivery::kCommandClass, delivery::ToByte(type), kPolicyLimit);
    }
    limits.Set(qvconfiguration::configuration_hub::kCommandClass, qvconfiguration::configuration_hub::kCommandType,
               kPolicyLimit);
    return limits;
}

}  // namespace qvpelmoramonitoring
