#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"

#include <boost/uuid/nil_generator.hpp>
#include <exception>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvhelper/SettingsIPCReception.h"

namespace qvremotesettings
{
namespace
{

constexpr std::uint8_t kControlClass = 1;
constexpr std::uint8_t kPolicyAnswer = 97;
constexpr std::uint8_t kSyncAnswer = 108;
constexpr std::uint32_t kMainDaemon = 1;

}  // namespace

IpcRemoteSettingsHandler::IpcRemoteSettingsHandler(std::shared_ptr<qvhelper::ISettingsIPCReception> reception,
                                                   std::shared_ptr<qvsettings::Settings> settings,
                                                   std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc)
    : m_reception(std::move(reception)), m_settings(std::move(settings)), m_ipc(std::move(ipc))
{
}

void IpcRemoteSettingsHandler::GetCommandsToRegister(CommandsToRegister& commands)
{
    commands[kControlClass][0] = {qvhelper::SettingsIPCReception::AddPolicy,
                                  qvhelper::SettingsIPCReception::UpdatePolicy,
                                  qvhelper::SettingsIPCReception::RemovePolicy,
                                  qvhelper::SettingsIPCReception::SynchroniseSettings};
}

void IpcRemoteSettingsHandler::ClearRegistrations()
{
    std::lock_guard lock(m_registrationsMutex);
    m_registrations.clear();
}

void IpcRemoteSettingsHandler::Register(std::uint32_t id, std::shared_ptr<IRemoteSettingsPolicyHandler> handler)
{
    std::lock_guard lock(m_registrationsMutex);
    m_registrations.emplace(id, std::move(handler));
}

bool IpcRemoteSettingsHandler::OfferToPolicyHandler(const std::shared_ptr<qvbcommand::BCommand>& command)
{
    const std::uint8_t type = command->GetCommandType();
    if ((type != 82 && type != 83 && type != 84) || !command->HasParam(2))
    {
        return false;
    }
    const std::uint32_t id = command->GetParamUInt32(2).second;
    std::shared_ptr<IRemoteSettingsPolicyHandler> handler;
    {
        std::lock_guard lock(m_registrationsMutex);
        const auto found = m_registrations.find(id);
        if (found == m_registrations.end())
        {
            return false;
        }
        handler = found->second;
    }
    if (!handler)
    {
        return false;
    }
    switch (type)
    {
        case 82:
            return handler->HandleAdd(command, id);
        case 83:
            return handler->HandleUpdate(command, id);
        default:
            return handler->HandleRemove(command, id);
    }
}

bool IpcRemoteSettingsHandler::HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command)
{
    if (!command)
    {
        return false;
    }
    bool handled = false;
    try
    {
        if (OfferToPolicyHandler(command))
        {
            return true;
        }
        handled = m_reception && m_reception->HandleCommand(command);
    }
    catch (const std::exception& e)
    {
        // The IPC thread must go on; the main daemon still gets its answer.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1% failed: %2%", command->ToString(),
                  qvstd::Utf8ToWide(e.what()));
    }
    HandleCommand(*command);
    return handled;
}

void IpcRemoteSettingsHandler::HandleCommand(const qvbcommand::BCommand& command)
{
    const std::uint8_t type = command.GetCommandType();
    if (type != 83 && type != 84 && type != 96)
    {
        return;
    }
    qvbcommand::BCommand answer(type == 96 ? kSyncAnswer : kPolicyAnswer, kControlClass, nullptr);
    if (type == 96)
    {
        answer.SetParamEmpty(1);
    }
    else
    {
        answer.SetParamUInt8(1, type);
        if (type == 84)
        {
            const auto [size, uuid] = command.GetParamUuid(1);
            answer.SetParamUuid(2, size == 16 ? uuid : boost::uuids::nil_uuid());
        }
    }
    if (const auto ipc = m_ipc.lock())
    {
        ipc->SendCommand(answer, kMainDaemon, {}, 0, false,
                         qvinterprocessbase::IInterProcessBase::AdminVerification_None);
    }
    const std::wstring scope = m_settings ? m_settings->GetScopeName() : std::wstring();
    if (type == 96)
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"IpcRemoteSettingsHandler::HandleCommand %1% process sends sync settings response to network.",
               scope);
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"IpcRemoteSettingsHandler::HandleCommand %1% process sends response to network.", scope);
    }
}

}  // namespace qvremotesettings

namespace qvhelper
{

std::shared_ptr<qvremotesettings::IIpcRemoteSettingsHandler> CreateSettingsReception(
    const qvstd::nn_shared_ptr<qvsettings::Settings>& settings,
    const std::shared_ptr<qvinterprocessbase::IInterProcessBase>& ipc)
{
    const std::shared_ptr<qvsettings::Settings>& strong = settings;
    auto reception = std::make_shared<SettingsIPCReception>(std::weak_ptr<qvsettings::Settings>(strong));
    auto handler = std::make_shared<qvremotesettings::IpcRemoteSettingsHandler>(std::move(reception), strong, ipc);
    qvinterprocessbase::IpcCommandHandlerBase::RegisterForCommands(handler, ipc);
    return handler;
}

}  // namespace qvhelper
