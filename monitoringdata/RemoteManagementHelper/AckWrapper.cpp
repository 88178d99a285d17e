/*
 * Turns an acknowledgement command into the result code and the inner command it carries, and
 * builds such acknowledgements for the other direction. CreateAck and Unwrap use the same two
 * parameters, one for the result and one for the optional payload, so they must change together.
 * RegisterIpcHooks hands Unwrap and two error categories to the IPC libraries, which has to happen
 * before these need them.
 */
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "ipc/qvclientbase/CategoryParseError.h"
#include "ipc/qvhelper/BCommandToString.h"
#include "ipc/qvpelmoracommon/AckUnwrapper.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"

namespace RemoteManagementHelper
{

namespace
{

constexpr int kInvalidPayload = 8;

}  // namespace

void AckWrapper::operator()(const boost::system::error_code& error, const qvbcommand::BCommand& answer) const
{
    Unwrap(m_callback, error, answer);
}

// Calls a given callback once on every path that returns. An incoming error is passed on as it is,
// with an empty command and without a look at the answer.
void AckWrapper::Unwrap(const Callback& callback, const boost::system::error_code& error,
                        const qvbcommand::BCommand& answer)
{
    if (!callback)
    {
        return;
    }
    qvbcommand::BCommand inner;
    boost::system::error_code result = error;
    if (!error.failed())
    {
        if (answer.GetCommandType() == kAckCommandType && answer.GetCommandClass() == kAckCommandClass)
        {
            const auto [size, value] = answer.GetParamInt32(kAckParamResult);
            // A result that is absent or not four bytes long counts as 0.
            result = qvmonitoringlayer::make_error_code(size == 4 ? value : 0);
            const auto [data, length] = answer.GetParamData(kAckParamPayload);
            if (data != nullptr && length != 0)
            {
                try
                {
                    inner.Deserialize(reinterpret_cast<const char*>(data), length);
                }
                catch (const std::exception&)
                {
                    QV_LOG(qvapplog::LogLevel::Error,
                           L"RemoteManagementHelper::AckWrapper(): deserialize of payload failed");
                    // A failed deserialize may leave the command partly filled, so the callback
                    // gets a fresh one.
                    inner = qvbcommand::BCommand();
                    result = qvmonitoringlayer::make_error_code(kInvalidPayload);
                }
            }
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Error, L"RemoteManagementHelper::AckWrapper(): Invalid payload: %1%",
                   qvhelper::BCommandToString(answer));
            result = qvmonitoringlayer::make_error_code(kInvalidPayload);
        }
    }
    callback(result, inner);
}

qvbcommand::BCommand CreateAck(std::int32_t resultCode, const qvstd::ByteArray& payload)
{
    qvbcommand::BCommand ack(kAckCommandType, kAckCommandClass, nullptr);
    ack.SetParamInt32(kAckParamResult, resultCode);
    // An empty payload is left out altogether; Unwrap then delivers an empty command with the
    // result.
    if (!payload.IsEmpty())
    {
        ack.SetParamByteArray(kAckParamPayload, payload);
    }
    return ack;
}

void RegisterIpcHooks()
{
    qvclientbase::SetManagedDeviceErrorCategory(&qvproviderapi::ManagedDeviceV1::GetErrorCategory());
    qvclientbase::SetRemoteManagementErrorCategory(&qvmonitoringlayer::GetErrorCategory());
    qvpelmoracommon::InterProcess::SetAckUnwrapper(&AckWrapper::Unwrap);
}

}  // namespace RemoteManagementHelper
