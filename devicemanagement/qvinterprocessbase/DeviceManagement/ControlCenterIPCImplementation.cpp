#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"

#include <exception>

#include "devicemanagement/qvinterprocessbase/ControlCenterCallbackHandle.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbcommand/IntegerParam.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvrcmd/RCmdAck.h"
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"

namespace qvinterprocessbase::DeviceManagement
{

namespace
{

namespace Function
{
constexpr std::int32_t Register = 1;
constexpr std::int32_t AddOwner = 2;
constexpr std::int32_t SendPacket = 3;
constexpr std::int32_t SendPacketToAccount = 4;
constexpr std::int32_t SendResult = 5;
constexpr std::int32_t Packet = 6;
constexpr std::int32_t Function7 = 7;
constexpr std::int32_t DeleteAllManagers = 8;
constexpr std::int32_t SendPacketWithReply = 9;
constexpr std::int32_t Reply = 10;
constexpr std::int32_t SendEncryptedPacket = 11;
constexpr std::int32_t GetKey = 12;
constexpr std::int32_t Function13 = 13;
constexpr std::int32_t Function15 = 15;
constexpr std::int32_t Function16 = 16;
constexpr std::int32_t Function17 = 17;
}  // namespace Function

constexpr int kInvalidParameter = 4;
constexpr int kInternalServerError = 7;
constexpr int kIpcNotAvailable = 16;

qvbcommand::BCommand MakeControlCenterCommand(std::int32_t function)
{
    qvbcommand::BCommand command(ControlCenterIPCImplementation::kCommandType,
                                 ControlCenterIPCImplementation::kCommandClass, nullptr);
    command.SetParamInt32(1, function);
    return command;
}

boost::system::error_code ManagedDeviceError(int value)
{
    return qvproviderapi::ManagedDeviceV1::make_error_code(value);
}

std::wstring Braced(const boost::uuids::uuid& id)
{
    return qvstd::UuidToWString(id, qvstd::UuidStyleBraces);
}

}  // namespace

// ---- request tables ---------------------------------------------------------

template <typename Callback>
std::optional<boost::uuids::uuid> ControlCenterIPCImplementation::RequestTable<Callback>::Add(
    const Callback& callback)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    boost::uuids::uuid id{};
    try
    {
        id = qvstd::GenerateRandomUuid();
    }
    catch (const std::exception& e)
    {
        qvapplog::LogException(L"ControlCenterIPCImplementation: no request id", e);
        return std::nullopt;
    }
    m_waiting[id] = callback;
    return id;
}

template <typename Callback>
std::optional<Callback> ControlCenterIPCImplementation::RequestTable<Callback>::Take(
    const boost::uuids::uuid& id)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_waiting.find(id);
    if (found == m_waiting.end())
    {
        return std::nullopt;
    }
    std::optional<Callback> callback(std::move(found->second));
    m_waiting.erase(found);
    return callback;
}

// ---- life cycle --------------------------------------------------------------

std::shared_ptr<ControlCenterIPCImplementation> ControlCenterIPCImplementation::Create(IpcAccessor ipc)
{
    return std::make_shared<ControlCenterIPCImplementation>(std::move(ipc));
}

ControlCenterIPCImplementation::ControlCenterIPCImplementation(IpcAccessor ipc)
    : m_ipc(ipc ? std::move(ipc) : IpcAccessor([] { return GetProcessIpc(); }))
{
}

std::uint32_t ControlCenterIPCImplementation::Send(qvbcommand::BCommand& command, Mode mode) const
{
    const std::shared_ptr<IInterProcessBase> ipc = m_ipc();
    if (!ipc)
    {
        return 0;
    }
    return ipc->SendCommand(command, ProcessTypes::Service, {}, 0, mode == Mode::Connected,
                            mode == Mode::Verified ? IInterProcessBase::AdminVerification_Required
                                                   : IInterProcessBase::AdminVerification_None);
}

// ---- packets -------------------------------------------------------------------

ControlCenterIPCImplementation::HandlePtr ControlCenterIPCImplementation::OtherSideOperation()
{
    QV_LOG(qvapplog::LogLevel::Warning, L"This function should not be called from the GUI side");
    return nullptr;
}

void ControlCenterIPCImplementation::SendBuiltPacket(qvbcommand::BCommand& command,
                                                     std::uint32_t sendCallbackId)
{
    if (Send(command, Mode::Connected) != 0)
    {
        return;
    }
    if (sendCallbackId != 0)
    {
        m_sendCallbacks.Complete(sendCallbackId, ManagedDeviceError(kIpcNotAvailable),
                                 qvbcommand::BCommand());
    }
}

void ControlCenterIPCImplementation::SendPacket(std::uint32_t destination,
                                                const qvbcommand::BCommand& command,
                                                const SendCallback& onSent,
                                                const std::shared_ptr<AccountInfo>& account)
{
    qvbcommand::BCommand packet = MakeControlCenterCommand(Function::SendPacket);
    try
    {
        packet.SetParamUInt32(2, destination);
        packet.SetParamByteArray(3, command.Serialize());
        if (account)
        {
            qvstd::ByteArray record;
            AccountInfo::Serialize(*account, record);
            packet.SetParamByteArray(5, record);
        }
    }
    catch (const qvstd::CException& e)
    {
        qvapplog::LogException(L"ControlCenterIPCImplementation::SendPacket()", e);
        if (onSent)
        {
            onSent(ManagedDeviceError(kInternalServerError), qvbcommand::BCommand());
        }
        return;
    }
    std::uint32_t id = 0;
    if (onSent)
    {
        id = m_sendCallbacks.Add(onSent);
        packet.SetParamUInt32(4, id);
    }
    SendBuiltPacket(packet, id);
}

void ControlCenterIPCImplementation::SendPacketToAccount(std::int64_t destination,
                                                         const qvbcommand::BCommand& command,
                                                         const SendCallback& onSent, std::int32_t value,
                                                         const std::shared_ptr<AccountInfo>& account)
{
    qvbcommand::BCommand packet = MakeControlCenterCommand(Function::SendPacketToAccount);
    try
    {
        packet.SetParamUInt32(5, static_cast<std::uint32_t>(value));
        packet.SetParamByteArray(3, command.Serialize());
        packet.SetParamByteArray(2, qvbcommand::MakeIntegerParam(destination));
        if (account)
        {
            qvstd::ByteArray record;
            AccountInfo::Serialize(*account, record);
            packet.SetParamByteArray(6, record);
        }
    }
    catch (const qvstd::CException& e)
    {
        qvapplog::LogException(L"ControlCenterIPCImplementation::SendPacketToAccount()", e);
        if (onSent)
        {
            onSent(ManagedDeviceError(kInternalServerError), qvbcommand::BCommand());
        }
        return;
    }
    std::uint32_t id = 0;
    if (onSent)
    {
        id = m_sendCallbacks.Add(onSent);
        packet.SetParamUInt32(4, id);
    }
    SendBuiltPacket(packet, id);
}

void ControlCenterIPCImplementation::SendPacketWithReply(std::int64_t destination,
                                                         const qvbcommand::BCommand& command,
                                                         const std::shared_ptr<AccountInfo>& account,
                                                         const ReplyCallback& onReply,
                                                         const SendCallback& onSent)
{
    const auto fail = [&](int error)
    {
        if (onSent)
        {
            onSent(ManagedDeviceError(error), qvbcommand::BCommand());
        }
        if (onReply)
        {
            onReply(std::make_shared<AccountInfo>(), false);
        }
    };
    if (!account)
    {
        // The main daemon cannot route a reply without the account.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"no account given");
        fail(kInvalidParameter);
        return;
    }
    qvbcommand::BCommand packet = MakeControlCenterCommand(Function::SendPacketWithReply);
    try
    {
        packet.SetParamByteArray(2, qvbcommand::MakeIntegerParam(destination));
        packet.SetParamByteArray(3, command.Serialize());
        qvstd::ByteArray record;
        AccountInfo::Serialize(*account, record);
        packet.SetParamByteArray(4, record);
    }
    catch (const qvstd::CException& e)
    {
        qvapplog::LogException(L"ControlCenterIPCImplementation::SendPacketWithReply()", e);
        fail(kInternalServerError);
        return;
    }
    std::optional<boost::uuids::uuid> replyId;
    if (onReply)
    {
        replyId = m_replies.Add(onReply);
        if (!replyId)
        {
            fail(kInternalServerError);
            return;
        }
        packet.SetParamUuid(6, *replyId);
    }
    std::uint32_t id = 0;
    if (onSent)
    {
        id = m_sendCallbacks.Add(onSent);
        packet.SetParamUInt32(5, id);
    }
    if (Send(packet, Mode::Connected) != 0)
    {
        return;
    }
    if (id != 0)
    {
        m_sendCallbacks.Complete(id, ManagedDeviceError(kIpcNotAvailable), qvbcommand::BCommand());
    }
    if (replyId)
    {
        if (std::optional<ReplyCallback> reply = m_replies.Take(*replyId))
        {
            (*reply)(std::make_shared<AccountInfo>(), false);
        }
    }
}

void ControlCenterIPCImplementation::SendEncryptedPacket(const std::int64_t& destination, std::int32_t value1,
                                                         std::int32_t value2,
                                                         const boost::uuids::uuid& targetId,
                                                         const qvbcommand::BCommand& command,
                                                         const SendCallback& onSent)
{
    qvbcommand::BCommand packet = MakeControlCenterCommand(Function::SendEncryptedPacket);
    try
    {
        packet.SetParamByteArray(2, command.Serialize());
        packet.SetParamByteArray(3, qvbcommand::MakeIntegerParam(destination));
        packet.SetParamUInt32(4, static_cast<std::uint32_t>(value1));
        packet.SetParamUInt32(5, static_cast<std::uint32_t>(value2));
        packet.SetParamUuid(6, targetId);
    }
    catch (const qvstd::CException& e)
    {
        qvapplog::LogException(L"ControlCenterIPCImplementation::SendEncryptedPacket()", e);
        if (onSent)
        {
            onSent(ManagedDeviceError(kInternalServerError), qvbcommand::BCommand());
        }
        return;
    }
    std::uint32_t id = 0;
    if (onSent)
    {
        id = m_sendCallbacks.Add(onSent);
        packet.SetParamUInt32(7, id);
    }
    SendBuiltPacket(packet, id);
}

// ---- owners and keys ---------------------------------------------------------------

void ControlCenterIPCImplementation::AddOwner(std::uint32_t, std::int32_t, std::int32_t,
                                              const std::shared_ptr<qvencrypt::ICryptoKey>&,
                                              const ResultCallback& callback)
{
    // Owners need the key handling and the administrator proof; until this
    // build has them the request fails instead of waiting.
    QV_LOG_FN(qvapplog::LogLevel::Error, L"not available");
    if (callback)
    {
        callback(false, kInternalServerError);
    }
}

void ControlCenterIPCImplementation::DeleteAllManagers(const ResultCallback& callback)
{
    QV_LOG_FN(qvapplog::LogLevel::Error, L"not available");
    if (callback)
    {
        callback(false, kInternalServerError);
    }
}

void ControlCenterIPCImplementation::GetKey(const boost::uuids::uuid&, const KeyCallback& callback)
{
    QV_LOG_FN(qvapplog::LogLevel::Error, L"not available");
    if (callback)
    {
        callback(nullptr);
    }
}

// ---- plain functions and requests ------------------------------------------------------

void ControlCenterIPCImplementation::SendFunction7(std::uint32_t first, std::uint32_t second)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(Function::Function7);
    command.SetParamUInt32(2, first);
    command.SetParamUInt32(3, second);
    Send(command, Mode::Verified);
}

void ControlCenterIPCImplementation::SendFunction15(std::uint32_t first, std::uint32_t second)
{
    // The reverse order of function 7.
    qvbcommand::BCommand command = MakeControlCenterCommand(Function::Function15);
    command.SetParamUInt32(2, second);
    command.SetParamUInt32(3, first);
    Send(command, Mode::Plain);
}

void ControlCenterIPCImplementation::RequestFunction13(const boost::uuids::uuid& id,
                                                       const ValueCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(Function::Function13);
    command.SetParamUuid(3, id);
    const std::optional<boost::uuids::uuid> requestId = m_function13Requests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            callback(0);
        }
        return;
    }
    command.SetParamUuid(2, *requestId);
    if (Send(command, Mode::Plain) == 0)
    {
        // No answer can come; a waiting entry would wait for ever.
        if (std::optional<ValueCallback> taken = m_function13Requests.Take(*requestId); taken && *taken)
        {
            (*taken)(0);
        }
    }
}

void ControlCenterIPCImplementation::RequestFunction16(const FlagCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(Function::Function16);
    const std::optional<boost::uuids::uuid> requestId = m_function16Requests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            callback(false);
        }
        return;
    }
    command.SetParamUuid(2, *requestId);
    if (Send(command, Mode::Plain) == 0)
    {
        if (std::optional<FlagCallback> taken = m_function16Requests.Take(*requestId); taken && *taken)
        {
            (*taken)(false);
        }
    }
}

void ControlCenterIPCImplementation::RequestFunction17(bool flag, const ResultCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(Function::Function17);
    command.SetParamBool(3, flag);
    const std::optional<boost::uuids::uuid> requestId = m_function17Requests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            callback(false, kInternalServerError);
        }
        return;
    }
    command.SetParamUuid(2, *requestId);
    if (Send(command, Mode::Plain) == 0)
    {
        if (std::optional<ResultCallback> taken = m_function17Requests.Take(*requestId); taken && *taken)
        {
            (*taken)(false, kIpcNotAvailable);
        }
    }
}

// ---- packet callbacks ----------------------------------------------------------------

ControlCenterIPCImplementation::HandlePtr ControlCenterIPCImplementation::RegisterPacketCallback(
    std::uint8_t commandClass, std::uint8_t commandType, const PacketCallback& callback)
{
    boost::uuids::uuid callbackId{};
    try
    {
        callbackId = qvstd::GenerateRandomUuid();
    }
    catch (const std::exception& e)
    {
        qvapplog::LogException(L"ControlCenterIPCImplementation::RegisterPacketCallback()", e);
        return nullptr;
    }
    qvbcommand::BCommand registration = MakeControlCenterCommand(Function::Register);
    registration.SetParamUInt8(3, commandType);
    registration.SetParamUInt32(2, commandClass);
    registration.SetParamUuid(4, callbackId);
    QV_LOG(qvapplog::LogLevel::Info,
           L"ControlCenterIPCImplementation::RegisterPacketCallback(): CC: %1%, CT: %2%, CallbackID: %3%",
           static_cast<unsigned>(commandClass), static_cast<unsigned>(commandType), Braced(callbackId));

    const PacketKey key(commandClass, commandType, callbackId);
    qvstd::SignalConnection connection;
    {
        // In place before the registration leaves, so a packet that comes at
        // once is delivered.
        const std::lock_guard<std::mutex> lock(m_packetMutex);
        std::shared_ptr<PacketSignal>& signal = m_packetCallbacks[key];
        if (!signal)
        {
            signal = std::make_shared<PacketSignal>();
        }
        connection = signal->Connect(callback, 0);
    }
    if (Send(registration, Mode::Plain) == 0)
    {
        ErasePacketEntry(key);
        return nullptr;
    }
    const std::weak_ptr<ControlCenterIPCImplementation> weakSelf = weak_from_this();
    return std::make_shared<ControlCenterCallbackHandle>(commandClass, commandType, callbackId,
                                                         std::move(connection), m_ipc,
                                                         [weakSelf, key]
                                                         {
                                                             if (const auto self = weakSelf.lock())
                                                             {
                                                                 self->ErasePacketEntry(key);
                                                             }
                                                         });
}

void ControlCenterIPCImplementation::ErasePacketEntry(const PacketKey& key)
{
    std::shared_ptr<PacketSignal> erased;
    {
        const std::lock_guard<std::mutex> lock(m_packetMutex);
        const auto found = m_packetCallbacks.find(key);
        if (found == m_packetCallbacks.end())
        {
            return;
        }
        erased = std::move(found->second);
        m_packetCallbacks.erase(found);
    }
}

std::size_t ControlCenterIPCImplementation::PacketCallbackEntries() const
{
    const std::lock_guard<std::mutex> lock(m_packetMutex);
    return m_packetCallbacks.size();
}

void ControlCenterIPCImplementation::HandlePacket(const qvbcommand::BCommand& command)
{
    CallbackData record(command.GetParamByteArray(2));
    const boost::uuids::uuid callbackId = command.GetParamUuid(4).second;
    const std::uint32_t ackId = command.GetParamUInt32(3).second;
    if (ackId != 0)
    {
        const std::weak_ptr<ControlCenterIPCImplementation> weakSelf = weak_from_this();
        record.ack = qvrcmd::RCmdAck::Create(
            [weakSelf, ackId, callbackId](qvrcmd::RCmdAckContent& content)
            {
                if (const auto self = weakSelf.lock())
                {
                    self->HandlePacketAck(content, ackId, callbackId);
                }
            });
    }

    const qvbcommand::BCommandPtr& dispatchOn = record.innerCommand ? record.innerCommand : record.command;
    if (!dispatchOn)
    {
        // Nothing to dispatch on; the acknowledgement reports "not handled".
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"packet without command, CallbackID: %1%",
                  Braced(callbackId));
        return;
    }
    const std::uint8_t commandClass = dispatchOn->GetCommandClass();
    const std::uint8_t commandType = dispatchOn->GetCommandType();
    if (!record.innerCommand && commandClass == 14 && commandType == 31)
    {
        // Managed-device packets need their key handling, which this build
        // does not have; they are answered as not handled.
        QV_LOG_FN(qvapplog::LogLevel::Error,
                  L"managed-device packet not supported, "
                  L"CallbackID: %1%",
                  Braced(callbackId));
        return;
    }

    std::shared_ptr<PacketSignal> signal;
    {
        const std::lock_guard<std::mutex> lock(m_packetMutex);
        const auto found = m_packetCallbacks.find(PacketKey(commandClass, commandType, callbackId));
        if (found != m_packetCallbacks.end())
        {
            signal = found->second;
        }
    }
    if (signal)
    {
        signal->Emit(record);
    }
}

void ControlCenterIPCImplementation::HandlePacketAck(const qvrcmd::RCmdAckContent& content,
                                                     std::uint32_t ackId,
                                                     const boost::uuids::uuid& callbackId)
{
    if (content.result == qvrcmd::AckResult::NotHandled)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"ControlCenterIPCImplementation::HandlePacketAck(): Not handled, CallbackID: %1%",
               Braced(callbackId));
    }
    const boost::system::error_code error = qvrcmd::MakeErrorCodeFromAckResult(content.result);
    qvbcommand::BCommand ack = MakeControlCenterCommand(Function::SendResult);
    ack.SetParamUInt32(2, ackId);
    ack.SetParamInt32(3, error.value());
    if (error.value() != 0)
    {
        ack.SetParamUtf8String(4, qvrcmd::GetErrorCategory().name());
    }
    if (!content.answer.IsEmpty())
    {
        ack.SetParamByteArray(5, content.answer);
    }
    const std::shared_ptr<IInterProcessBase> ipc = m_ipc();
    if (!ipc)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"ControlCenterIPCImplementation::HandlePacketAck(): IPC pointer is not initialized");
        return;
    }
    ipc->SendCommand(ack, ProcessTypes::Service, {}, 0, false, IInterProcessBase::AdminVerification_None);
}

// ---- received commands --------------------------------------------------------------------

void ControlCenterIPCImplementation::HandleIpcCommand(const qvbcommand::BCommand& command)
{
    const std::int32_t function = command.GetParamInt32(1).second;
    switch (function)
    {
        case Function::AddOwner:
            AnswerAddOwner(command);
            break;
        case Function::SendResult:
            m_sendCallbacks.HandleSendCallback(command);
            break;
        case Function::Packet:
            HandlePacket(command);
            break;
        case Function::DeleteAllManagers:
            AnswerDeleteAllManagers(command);
            break;
        case Function::Reply:
            AnswerReply(command);
            break;
        case Function::GetKey:
            AnswerGetKey(command);
            break;
        case Function::Function13:
            AnswerFunction13(command);
            break;
        case Function::Function16:
            AnswerFunction16(command);
            break;
        case Function::Function17:
            AnswerFunction17(command);
            break;
        default:
            QV_LOG(qvapplog::LogLevel::Error,
                   L"ControlCenterIPCImplementation: Received Unexpected packed with function %1%", function);
            break;
    }
}

void ControlCenterIPCImplementation::AnswerAddOwner(const qvbcommand::BCommand& command)
{
    if (std::optional<ResultCallback> callback = m_addOwnerRequests.Take(command.GetParamUuid(6).second);
        callback && *callback)
    {
        (*callback)(command.GetParamBool(7).second, command.GetParamUInt32(8).second);
    }
}

void ControlCenterIPCImplementation::AnswerDeleteAllManagers(const qvbcommand::BCommand& command)
{
    if (std::optional<ResultCallback> callback =
            m_deleteAllManagersRequests.Take(command.GetParamUuid(2).second);
        callback && *callback)
    {
        (*callback)(command.GetParamBool(3).second, qvserverapi::ManagedDeviceCommands::InvalidResponse);
    }
}

void ControlCenterIPCImplementation::AnswerReply(const qvbcommand::BCommand& command)
{
    if (std::optional<ReplyCallback> callback = m_replies.Take(command.GetParamUuid(3).second);
        callback && *callback)
    {
        (*callback)(std::make_shared<AccountInfo>(command.GetParamByteArray(2)),
                    command.GetParamBool(4).second);
    }
}

void ControlCenterIPCImplementation::AnswerGetKey(const qvbcommand::BCommand& command)
{
    if (std::optional<KeyCallback> callback = m_keyRequests.Take(command.GetParamUuid(2).second);
        callback && *callback)
    {
        (*callback)(nullptr);
    }
}

void ControlCenterIPCImplementation::AnswerFunction13(const qvbcommand::BCommand& command)
{
    if (std::optional<ValueCallback> callback = m_function13Requests.Take(command.GetParamUuid(2).second);
        callback && *callback)
    {
        (*callback)(command.GetParamUInt32(4).second);
    }
}

void ControlCenterIPCImplementation::AnswerFunction16(const qvbcommand::BCommand& command)
{
    if (std::optional<FlagCallback> callback = m_function16Requests.Take(command.GetParamUuid(2).second);
        callback && *callback)
    {
        (*callback)(command.GetParamBool(3).second);
    }
}

void ControlCenterIPCImplementation::AnswerFunction17(const qvbcommand::BCommand& command)
{
    if (std::optional<ResultCallback> callback = m_function17Requests.Take(command.GetParamUuid(2).second);
        callback && *callback)
    {
        (*callback)(command.GetParamBool(4).second, qvserverapi::ManagedDeviceCommands::InvalidResponse);
    }
}

// ---- clearing ----------------------------------------------------------------------------------

void ControlCenterIPCImplementation::ClearCallbacks()
{
    m_sendCallbacks.Clear();
    std::map<PacketKey, std::shared_ptr<PacketSignal>> dropped;
    {
        const std::lock_guard<std::mutex> lock(m_packetMutex);
        dropped.swap(m_packetCallbacks);
    }
}

void ControlCenterIPCImplementation::ClearSendCallbacks()
{
    m_sendCallbacks.Clear();
}

}  // namespace qvinterprocessbase::DeviceManagement
