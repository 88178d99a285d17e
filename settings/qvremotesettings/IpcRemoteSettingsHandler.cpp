#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvhelper/SettingsDeliveryProtocol.h"
#include "settings/qvhelper/SettingsIPCReception.h"

namespace qvremotesettings
{
namespace
{

namespace delivery = qvhelper::settings_delivery;
using DeliveryType = delivery::DeliveryType;

constexpr std::uint8_t kControlClass = delivery::kCommandClass;
constexpr std::uint8_t kPolicyAnswer = delivery::ToByte(DeliveryType::kPolicyAnswer);
constexpr std::uint8_t kSyncAnswer = delivery::ToByte(DeliveryType::kSynchroniseAnswer);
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
    commands[kControlClass][0] = {
        qvhelper::SettingsIPCReception::AddPolicy, qvhelper::SettingsIPCReception::UpdatePolicy,
        qvhelper::SettingsIPCReception::RemovePolicy, qvhelper::SettingsIPCReception::SynchroniseSettings};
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
    const auto type = static_cast<DeliveryType>(command->GetCommandType());
    // Parameter 2 holds the handler id in all three types.
    static_assert(delivery::add_update_policy::kHandlerId == delivery::remove_policy::kHandlerId);
    if ((type != DeliveryType::kAddPolicy && type != DeliveryType::kUpdatePolicy &&
         type != DeliveryType::kRemovePolicy) ||
        !command->HasParam(delivery::remove_policy::kHandlerId))
    {
        return false;
    }
    const std::uint32_t id = command->GetParamUInt32(delivery::remove_policy::kHandlerId).second;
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
        case DeliveryType::kAddPolicy:
            return handler->HandleAdd(command, id);
        case DeliveryType::kUpdatePolicy:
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
    qvhelper::ISettingsIPCReception::Outcome outcome;
    try
    {
        if (OfferToPolicyHandler(command))
        {
            return true;
        }
        if (m_reception)
        {
            outcome = m_reception->Receive(command);
        }
    }
    catch (const std::exception& e)
    {
        // The IPC thread must go on; the main daemon still gets its answer.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1% failed: %2%", command->ToString(), qvstd::Utf8ToWide(e.what()));
    }
    HandleCommand(*command, outcome);
    return outcome.handled;
}

void IpcRemoteSettingsHandler::RefuseAboveItsLimit(const qvbcommand::BCommand& command)
{
    const auto type = static_cast<DeliveryType>(command.GetCommandType());
    if (command.GetCommandClass() != kControlClass ||
        (type != DeliveryType::kAddPolicy && type != DeliveryType::kUpdatePolicy))
    {
        return;
    }
    qvhelper::ISettingsIPCReception::Outcome outcome;
    outcome.refused = delivery::PolicyRefusal::kAboveItsLimit;
    // The id only: the entries are what the limit keeps from being read.
    qvbcommand::BCommand container;
    if (container.TryDeserialize(command.GetParamByteArray(delivery::add_update_policy::kContainer)))
    {
        const auto [size, uuid] = container.GetParamUuid(delivery::container::kId);
        if (size == 16)
        {
            outcome.policy = uuid;
        }
    }
    QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"refused the policy %1%: its command is above the limit of its kind",
                      qvstd::Utf8ToWide(boost::uuids::to_string(outcome.policy)));
    HandleCommand(command, outcome);
}

void IpcRemoteSettingsHandler::HandleCommand(const qvbcommand::BCommand& command,
                                             const qvhelper::ISettingsIPCReception::Outcome& outcome)
{
    const auto type = static_cast<DeliveryType>(command.GetCommandType());
    const bool refused =
        outcome.refused.has_value() && (type == DeliveryType::kAddPolicy || type == DeliveryType::kUpdatePolicy);
    if (!refused && type != DeliveryType::kUpdatePolicy && type != DeliveryType::kRemovePolicy &&
        type != DeliveryType::kSynchroniseSettings)
    {
        return;
    }
    const bool synchronise = type == DeliveryType::kSynchroniseSettings;
    qvbcommand::BCommand answer(synchronise ? kSyncAnswer : kPolicyAnswer, kControlClass, nullptr);
    if (synchronise)
    {
        answer.SetParamEmpty(delivery::synchronise_answer::kUnknown1);
    }
    else
    {
        answer.SetParamUInt8(delivery::policy_answer::kAnsweredType, command.GetCommandType());
        if (type == DeliveryType::kRemovePolicy)
        {
            const auto [size, uuid] = command.GetParamUuid(delivery::remove_policy::kPolicyId);
            answer.SetParamUuid(delivery::policy_answer::kPolicyId, size == 16 ? uuid : boost::uuids::nil_uuid());
        }
        else if (refused)
        {
            // The assignment was not taken: what was held before stays in
            // force, and the main daemon is told which and why.
            answer.SetParamUuid(delivery::policy_answer::kPolicyId, outcome.policy);
            answer.SetParamInt32(delivery::policy_answer::kRefusal, static_cast<std::int32_t>(*outcome.refused));
        }
    }
    if (const auto ipc = m_ipc.lock())
    {
        ipc->SendCommand(answer, kMainDaemon, {}, 0, false,
                         qvinterprocessbase::IInterProcessBase::AdminVerification_None);
    }
    const std::wstring scope = m_settings ? m_settings->GetScopeName() : std::wstring();
    if (synchronise)
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"IpcRemoteSettingsHandler::HandleCommand %1% process sends sync settings response to network.", scope);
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
