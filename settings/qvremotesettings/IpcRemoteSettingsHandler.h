#pragma once

// The IPC command handler through which the main daemon's settings and
// policy commands (class 1, types 82, 83, 84, 96) reach the settings
// reception, and which confirms updates (97), removals (97) and
// synchronisations (108) to the main daemon. An add or update whose policy
// was not taken is answered 97 with the refusal (policy_answer::kRefusal).
//
// Thread safety: HandleIpcCommand runs on the IPC client's dispatch thread;
// the registration map is guarded by its own mutex (never held while a
// handler runs). Nothing a handler throws leaves HandleIpcCommand.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/qvstd/Nn.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "ipc/qvinterprocessbase/IpcCommandHandlerBase.h"
#include "settings/qvhelper/ISettingsIPCReception.h"
#include "settings/qvremotesettings/IIpcRemoteSettingsHandler.h"
#include "settings/qvsettings/Settings.h"

namespace qvremotesettings
{

class IpcRemoteSettingsHandler : public qvinterprocessbase::IpcCommandHandlerBase, public IIpcRemoteSettingsHandler
{
public:
    IpcRemoteSettingsHandler(std::shared_ptr<qvhelper::ISettingsIPCReception> reception,
                             std::shared_ptr<qvsettings::Settings> settings,
                             std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc);

    bool HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command) override;
    void GetCommandsToRegister(CommandsToRegister& commands) override;

    void ClearRegistrations() override;
    void Register(std::uint32_t id, std::shared_ptr<IRemoteSettingsPolicyHandler> handler) override;

    void RefuseAboveItsLimit(const qvbcommand::BCommand& command) override;

    // Sends the answer for the command's type (none for an add that was
    // taken) and logs it; a policy that was not taken is answered with the
    // refusal, its id and why, so the main daemon can tell.
    void HandleCommand(const qvbcommand::BCommand& command,
                       const qvhelper::ISettingsIPCReception::Outcome& outcome = {});

private:
    bool OfferToPolicyHandler(const std::shared_ptr<qvbcommand::BCommand>& command);

    const std::shared_ptr<qvhelper::ISettingsIPCReception> m_reception;
    const std::shared_ptr<qvsettings::Settings> m_settings;
    const std::weak_ptr<qvinterprocessbase::IInterProcessBase> m_ipc;
    std::mutex m_registrationsMutex;
    std::map<std::uint32_t, std::shared_ptr<IRemoteSettingsPolicyHandler>> m_registrations;
};

}  // namespace qvremotesettings

namespace qvhelper
{

// Creates the reception over `settings` and the handler, and registers the
// handler at `ipc` (nothing registered, and logged, without one).
std::shared_ptr<qvremotesettings::IIpcRemoteSettingsHandler> CreateSettingsReception(
    const qvstd::nn_shared_ptr<qvsettings::Settings>& settings,
    const std::shared_ptr<qvinterprocessbase::IInterProcessBase>& ipc);

}  // namespace qvhelper
