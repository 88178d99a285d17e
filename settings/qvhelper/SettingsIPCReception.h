#pragma once

// Turns the settings and policy commands of the main daemon (class 1, types
// 82 add, 83 update, 84 remove a policy, 96 synchronise settings) into
// changes of the settings object. A policy becomes an enforced and a
// defaults domain; a synchronisation goes through the allow-listed IPC
// setter.
//
// Malformed data never changes anything and never escapes as an exception:
// a container that is not a command is refused as a whole; an entry that a
// converter cannot take, whose key is not remoteable, or whose value is of
// another kind than its key is dropped on its own, with a log line.
//
// Thread safety: no state besides a weak reference to the settings object;
// runs on the thread that delivers IPC commands.

#include <memory>
#include <optional>

#include "foundation/qvstd/ByteArray.h"
#include "settings/qvhelper/ISettingsIPCReception.h"
#include "settings/qvhelper/SettingsDeliveryProtocol.h"
#include "settings/qvhelper/SettingsIPCContainer.h"
#include "settings/qvsettings/ISettingsConverter.h"
#include "settings/qvsettings/Settings.h"

namespace qvhelper
{

class SettingsIPCReception : public ISettingsIPCReception
{
public:
    enum CommandType : std::uint8_t
    {
        AddPolicy = settings_delivery::ToByte(settings_delivery::DeliveryType::kAddPolicy),
        UpdatePolicy = settings_delivery::ToByte(settings_delivery::DeliveryType::kUpdatePolicy),
        RemovePolicy = settings_delivery::ToByte(settings_delivery::DeliveryType::kRemovePolicy),
        SynchroniseSettings = settings_delivery::ToByte(settings_delivery::DeliveryType::kSynchroniseSettings),
    };

    explicit SettingsIPCReception(std::weak_ptr<qvsettings::Settings> settings);

    bool HandleCommand(const std::shared_ptr<qvbcommand::BCommand>& command) override;
    // A policy is refused as a whole, and what was held before stays, when
    // its container cannot be read, a value of it cannot be read or is
    // beyond its key's bound (Settings::SetPolicyValueBound), or the policy
    // table cannot take it.
    Outcome Receive(const std::shared_ptr<qvbcommand::BCommand>& command) override;

    // The enforced domain first, the defaults domain second; an empty list
    // when the settings object is gone or the bytes are not a container.
    qvsettings::Settings::DomainList GenerateDomainsWithPolicyData(
        const qvstd::ByteArray& bytes, const std::shared_ptr<qvsettings::ISettingsConverter>& converter);

    static void ReceivedSetPropertyContainer(qvsettings::Settings& settings, const SettingsIPCContainer& container);

private:
    struct Generated
    {
        qvsettings::Settings::DomainList domains;
        std::optional<settings_delivery::PolicyRefusal> refused;
        boost::uuids::uuid policy{};
    };
    Generated Generate(const qvstd::ByteArray& bytes, const std::shared_ptr<qvsettings::ISettingsConverter>& converter);

    const std::weak_ptr<qvsettings::Settings> m_settings;
};

}  // namespace qvhelper
