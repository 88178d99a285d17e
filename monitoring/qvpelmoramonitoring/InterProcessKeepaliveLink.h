#pragma once

// IKeepaliveLink over the service's IPC object: to the main daemon (process
// type 1), answer time-out 6 seconds, only while connected. The IPC object
// is asked for on every use, as the service frame replaces it.
//
// Thread-safe as far as the IPC object and the settings reader are.

#include <functional>
#include <memory>

#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"
#include "monitoring/qvpelmoramonitoring/IKeepaliveLink.h"

namespace qvpelmoramonitoring
{

class InterProcessKeepaliveLink final : public IKeepaliveLink
{
public:
    static constexpr std::uint32_t kAnswerTimeoutSeconds = 6;

    using IpcGetter = std::function<std::shared_ptr<qvinterprocessbase::IInterProcessBase>()>;

    InterProcessKeepaliveLink(IpcGetter ipc, std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> settings);

    // Main daemon connected and "Is_Logged_In" set.
    bool HasKeepaliveConnection() override;
    void SendRegistrationCommand(qvbcommand::BCommand& command,
                                 qvclientbase::BCommandCallback::Function callback) override;

private:
    const IpcGetter m_ipc;
    const std::shared_ptr<qvinterprocessbase::IIpcSettingsReader> m_settings;
};

}  // namespace qvpelmoramonitoring
