#pragma once

// The logic of the configuration hub: one data signal and one registration
// uuid per feature, registrations sent on the first registration and renewed
// whenever the IPC link becomes ready, withdrawn with the last one, and
// feature data delivered to the registered callbacks.
//
// Thread safety: one mutex guards both maps; it is never held while a
// command is sent or a callback runs (the registration table is copied
// first). Callbacks hold the hub weakly.

#include <boost/uuid/uuid.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/qvstd/Signal.h"
#include "settings/qvconfiguration/ConfigurationHubProtocol.h"
#include "settings/qvconfiguration/IConfigurationHub.h"

namespace qvconfiguration
{

class ConfigurationHub : public IConfigurationHub, public std::enable_shared_from_this<ConfigurationHub>
{
public:
    enum Action : std::uint32_t
    {
        SetDecisionData = 1,
        ClearDecisionData = 2,
        RegisterFeature = 4,
        UnregisterFeature = 6,
        FeatureData = 7,
    };
    static constexpr std::uint8_t kCommandType = configuration_hub::kCommandType;
    static constexpr std::uint8_t kCommandClass = configuration_hub::kCommandClass;

    void RegisterForFeature(FeatureID feature, RegisteredCallback onRegistered, FeatureDataCallback onData) override;
    void HandleIPCResponse(const qvbcommand::BCommandPtr& command) override;
    void HandleIPCConnect() override;

    // The feature's registration uuid; nil when it has none.
    boost::uuids::uuid GetRegistrationId(FeatureID feature);

private:
    using FeatureSignal = qvstd::DirectSignal<void(const std::vector<qvstd::ByteArray>&)>;

    void SendRegistration(FeatureID feature, const boost::uuids::uuid& uuid);
    void HandleRegistrationResponse(FeatureID feature, qvclientbase::BCommandCallback::CallbackResult result);
    void EndRegistration(FeatureID feature);

    std::mutex m_mutex;
    std::map<FeatureID, std::shared_ptr<FeatureSignal>> m_signals;
    std::map<FeatureID, boost::uuids::uuid> m_registrationIds;
};

}  // namespace qvconfiguration
