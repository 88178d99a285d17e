/*
 * Ends each wait for a sent packet's outcome by taking the stored callback out of the map and
 * calling it with an error and an answer. Add hands out the id that goes into the packet;
 * HandleSendCallback decodes a received outcome and passes it to Complete, while Clear ends
 * everything that waits in one go. Since an entry leaves the map under the mutex before it is
 * called, a concurrent Complete and Clear cannot both call it.
 */
#include "devicemanagement/qvinterprocessbase/DeviceManagement/IPCCallbackMap.h"

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterProtocol.h"
#include "devicemanagement/qvserverapi/ManagedDeviceCommands.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "ipc/qvclientbase/CategoryParseError.h"
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"

namespace qvinterprocessbase::DeviceManagement
{

std::uint32_t IPCCallbackMap::Add(const SendCallback& callback)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counter;
    if (m_counter == 0)
    {
        // Wrapped: 0 stands for "no callback".
        ++m_counter;
    }
    m_callbacks.emplace(m_counter, callback);
    return m_counter;
}

void IPCCallbackMap::Complete(std::uint32_t id, const boost::system::error_code& error,
                              const qvbcommand::BCommand& answer)
{
    // Lives outside the locked block so that the call below happens after unlocking: a callback
    // that calls Add would otherwise lock the same non-recursive mutex a second time.
    SendCallback callback;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_callbacks.find(id);
        if (found == m_callbacks.end())
        {
            return;
        }
        callback = std::move(found->second);
        m_callbacks.erase(found);
    }
    // Calling an empty std::function would throw std::bad_function_call.
    if (callback)
    {
        callback(error, answer);
    }
}

// The main daemon sends outcomes: its lines are held to their sites'
// budgets like every line.
void IPCCallbackMap::HandleSendCallback(const qvbcommand::BCommand& command)
{
    const std::uint32_t id = command.GetParamUInt32(cc_send_result::kCallbackId).second;
    // An outcome that cannot be read still ends the wait: the sender learns
    // that the answer was unusable instead of waiting for ever.
    const auto invalid = [&] {
        Complete(id,
                 qvproviderapi::ManagedDeviceV1::make_error_code(qvserverapi::ManagedDeviceCommands::InvalidResponse),
                 qvbcommand::BCommand());
    };

    qvbcommand::BCommand answer;
    if (command.HasParam(cc_send_result::kAnswer))
    {
        const qvstd::ByteArray bytes = command.GetParamByteArray(cc_send_result::kAnswer);
        try
        {
            answer.Deserialize(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        catch (const qvstd::CException&)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Could not deserialize innerBcmd");
            invalid();
            return;
        }
    }

    boost::system::error_code error;
    const std::int32_t value = command.GetParamInt32(cc_send_result::kErrorValue).second;
    // The category is read for a nonzero value only. Value 0 completes with a default error code
    // whatever category came along; value 4 with an unknown category ends as InvalidResponse.
    if (value != 0)
    {
        try
        {
            error = qvclientbase::MakeErrorCodeFromCategoryName(
                command.GetParamUtf8String(cc_send_result::kCategory).second, value);
        }
        catch (const qvclientbase::CategoryParseError& e)
        {
            QV_LOG_EXCEPTION(L"IPCCallbackMap::HandleSendCallback(): Caught CategoryParseError-Exception.", e);
            invalid();
            return;
        }
    }
    Complete(id, error, answer);
}

void IPCCallbackMap::Clear()
{
    // Swapping empties the member map at once, so a callback that sends again from the loop below
    // adds to the fresh map and is not ended by this call.
    std::map<std::uint32_t, SendCallback> taken;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        taken.swap(m_callbacks);
    }
    const boost::system::error_code error =
        qvproviderapi::ManagedDeviceV1::make_error_code(qvserverapi::ManagedDeviceCommands::IpcNotAvailable);
    for (auto& [id, callback] : taken)
    {
        if (callback)
        {
            callback(error, qvbcommand::BCommand());
        }
    }
}

std::size_t IPCCallbackMap::WaitingCount() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_callbacks.size();
}

}  // namespace qvinterprocessbase::DeviceManagement
