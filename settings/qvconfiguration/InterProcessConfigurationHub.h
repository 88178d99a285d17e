#pragma once

// The configuration hub over the IPC link: every command leaves with the
// own process type (parameter 2) and OS session id (parameter 3) to the
// main daemon. The IPC client makes it through the factory installed by
// InstallConfigurationHubFactory and holds it; the hub holds the client
// weakly.
//
// Thread safety: as ConfigurationHub.

#include <functional>
#include <memory>

#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "settings/qvconfiguration/ConfigurationHub.h"

namespace qvconfiguration
{

class InterProcessConfigurationHub : public ConfigurationHub
{
public:
    // `ownSessionId` may throw qvstd::CException when the session cannot be
    // determined; empty: no session (0xFFFFFFFF).
    InterProcessConfigurationHub(std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc, std::uint32_t ownProcessType,
                                 std::function<std::uint32_t()> ownSessionId);

    void SetDecisionDataValue(const DecisionValueMap& values) override;
    void ClearDecisionDataValue(const std::vector<std::uint32_t>& keys) override;
    void SendToConfigurationHandler(qvbcommand::BCommand& command,
                                    qvclientbase::BCommandCallback::Function callback) override;

private:
    std::uint32_t OwnSessionId() const;

    const std::weak_ptr<qvinterprocessbase::IInterProcessBase> m_ipc;
    const std::uint32_t m_ownProcessType;
    const std::function<std::uint32_t()> m_ownSessionId;
};

// Makes the IPC client create an InterProcessConfigurationHub on first use.
void InstallConfigurationHubFactory(std::function<std::uint32_t()> ownSessionId = {});

}  // namespace qvconfiguration
