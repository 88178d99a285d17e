/*
 * Sends the hub's commands over IPC and packs decision data into them. SetDecisionDataValue and
 * ClearDecisionDataValue build commands for the own session. These and the registration commands
 * of ConfigurationHub end in SendToConfigurationHandler, which adds the process type and session
 * id and addresses the main daemon. Nothing is queued: without IPC or a readable session id the
 * command is dropped with a log entry. InstallConfigurationHubFactory lets the IPC layer create
 * this hub.
 */
#include "settings/qvconfiguration/InterProcessConfigurationHub.h"

#include <exception>
#include <limits>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/InterProcessBase.h"
#include "settings/qvconfiguration/ConfigurationHubProtocol.h"

namespace qvconfiguration
{
namespace
{

constexpr std::uint32_t kMainDaemon = 1;
// The largest uint32, 4294967295, sent as the session id when the hub was given no function to ask
// for it.
constexpr std::uint32_t kNoSession = std::numeric_limits<std::uint32_t>::max();

std::wstring ValueText(const DecisionValue& value)
{
    // The cases are positions in DecisionValue, the same numbers that travel as kValueKind.
    // Inserting an alternative before one of them shifts this switch and the one in
    // SetDecisionDataValue.
    switch (value.index())
    {
        case 1:
            return std::to_wstring(std::get<1>(value));
        case 2:
            return qvstd::Utf8ToWide(std::get<2>(value));
        case 9:
            return std::to_wstring(std::get<9>(value));
        case 11:
            return std::to_wstring(std::get<11>(value));
        default:
            return {};
    }
}

}  // namespace

InterProcessConfigurationHub::InterProcessConfigurationHub(std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc,
                                                           std::uint32_t ownProcessType,
                                                           std::function<std::uint32_t()> ownSessionId)
    : m_ipc(std::move(ipc)), m_ownProcessType(ownProcessType), m_ownSessionId(std::move(ownSessionId))
{
}

std::uint32_t InterProcessConfigurationHub::OwnSessionId() const
{
    return m_ownSessionId ? m_ownSessionId() : kNoSession;
}

void InterProcessConfigurationHub::SetDecisionDataValue(const DecisionValueMap& values)
{
    std::uint32_t session = 0;
    try
    {
        // The id goes into the command as parameter 5, so a CException here means that no value of
        // the map is sent. SendToConfigurationHandler asks again for its own parameter 3.
        session = OwnSessionId();
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"InterProcessConfigurationHub::SetDecisionDataValue(): Could not get own SessionID", e);
        return;
    }
    qvbcommand::BCommand command(kCommandType, kCommandClass, nullptr);
    command.SetParamUInt32(configuration_hub::kAction, SetDecisionData);
    std::vector<qvstd::ByteArray> entries;
    for (const auto& [key, value] : values)
    {
        qvbcommand::BCommand entry(configuration_hub::decision_entry::kRecordType);
        entry.SetParamUInt32(configuration_hub::decision_entry::kKey, key);
        // The kind is written for unsupported alternatives too: a bool gives an entry with its key
        // and kind 3 but no value, and the other entries still go out.
        entry.SetParamInt32(configuration_hub::decision_entry::kValueKind, static_cast<std::int32_t>(value.index()));
        switch (value.index())
        {
            case 1:
                entry.SetParamInt32(configuration_hub::decision_entry::kValue, std::get<1>(value));
                break;
            case 2:
                entry.SetParamUtf8StringOrEmpty(configuration_hub::decision_entry::kValue, std::get<2>(value));
                break;
            case 9:
                entry.SetParamInt64(configuration_hub::decision_entry::kValue, std::get<9>(value));
                break;
            case 11:
            {
                const std::uint64_t number = std::get<11>(value);
                // Numbers that fit in 32 bits take the shorter form: 4294967295 goes as uint32,
                // 4294967296 as uint64. The kind is 11 either way, so it does not tell the width.
                if (number < (std::uint64_t{1} << 32))
                {
                    entry.SetParamUInt32(configuration_hub::decision_entry::kValue, static_cast<std::uint32_t>(number));
                }
                else
                {
                    entry.SetParamUInt64(configuration_hub::decision_entry::kValue, number);
                }
                break;
            }
            default:
                QV_LOG(qvapplog::LogLevel::Error, L"Cannot set %1% for Session %2% because type %3% is not supported",
                       key, session, value.index());
                break;
        }
        if (value.index() == 2)
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"Setting %1% to \"%2%\" for Session %3%", key, ValueText(value),
                   session);
        }
        else if (value.index() == 1 || value.index() == 9 || value.index() == 11)
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"Setting %1% to %2% for Session %3%", key, ValueText(value), session);
        }
        entries.push_back(entry.Serialize());
    }
    command.SetParamVectorOfByteArray(configuration_hub::set_decision_data::kEntries, entries);
    command.SetParamUInt32(configuration_hub::set_decision_data::kSessionId, session);
    SendToConfigurationHandler(command, {});
}

void InterProcessConfigurationHub::ClearDecisionDataValue(const std::vector<std::uint32_t>& keys)
{
    std::uint32_t session = 0;
    try
    {
        session = OwnSessionId();
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"InterProcessConfigurationHub::ClearDecisionDataValue(): Could not get own SessionID", e);
        return;
    }
    qvbcommand::BCommand command(kCommandType, kCommandClass, nullptr);
    command.SetParamUInt32(configuration_hub::kAction, ClearDecisionData);
    // With no keys the parameter is left out, but the command is still sent.
    if (!keys.empty())
    {
        std::vector<unsigned char> bytes;
        for (const std::uint32_t key : keys)
        {
            // Lowest byte first, whatever the byte order of the machine: key 258 (0x102) becomes
            // 02 01 00 00. Keys follow each other without separators, so two keys give 8 bytes.
            for (int shift = 0; shift < 32; shift += 8)
            {
                bytes.push_back(static_cast<unsigned char>(key >> shift));
            }
        }
        command.SetParamData(configuration_hub::clear_decision_data::kKeys, bytes.data(), bytes.size());
    }
    command.SetParamUInt32(configuration_hub::clear_decision_data::kSessionId, session);
    SendToConfigurationHandler(command, {});
}

void InterProcessConfigurationHub::SendToConfigurationHandler(qvbcommand::BCommand& command,
                                                              qvclientbase::BCommandCallback::Function callback)
{
    // The local shared pointer keeps the IPC object alive through SendCommand. If the one given at
    // construction is gone, the process-wide one is used.
    std::shared_ptr<qvinterprocessbase::IInterProcessBase> ipc = m_ipc.lock();
    if (!ipc)
    {
        ipc = qvinterprocessbase::GetProcessIpc();
    }
    if (!ipc)
    {
        QV_LOG_FN(qvapplog::LogLevel::Info,
                  L"IPC not available, could not send "
                  L"command: %1%",
                  command.ToString());
        // The callback is not called on this path, nor when the session id cannot be read, so a
        // caller must not count on getting a result.
        return;
    }
    std::uint32_t session = 0;
    try
    {
        session = OwnSessionId();
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"InterProcessConfigurationHub::SendToConfigurationHandler(): Could not get own SessionID", e);
        return;
    }
    // These go into the caller's own command as parameters 2 and 3; the action-specific ids start
    // at 4 and do not collide with them.
    command.SetParamUInt32(configuration_hub::kProcessType, m_ownProcessType);
    command.SetParamUInt32(configuration_hub::kSessionId, session);
    ipc->SendCommand(command, kMainDaemon, std::move(callback), 0, false,
                     qvinterprocessbase::IInterProcessBase::AdminVerification_None);
}

void InstallConfigurationHubFactory(std::function<std::uint32_t()> ownSessionId)
{
    qvinterprocessbase::SetConfigurationHubFactory(
        [ownSessionId](const std::shared_ptr<qvinterprocessbase::IInterProcessBase>& ipc)
            -> std::shared_ptr<qvinterprocessbase::IIpcConfigurationHub> {
            // Stays 0 when the IPC object is not an InterProcessBase, and is then sent as the
            // process type.
            std::uint32_t processType = 0;
            if (const auto client = std::dynamic_pointer_cast<qvinterprocessbase::InterProcessBase>(ipc))
            {
                processType = client->GetOwnProcessType();
            }
            // The hub must be owned by a shared pointer: otherwise weak_from_this() in
            // ConfigurationHub gives an empty pointer, and ended registrations would never reach
            // the hub. It takes ipc as a weak pointer and so does not keep it alive.
            return std::make_shared<InterProcessConfigurationHub>(ipc, processType, ownSessionId);
        });
}

}  // namespace qvconfiguration
