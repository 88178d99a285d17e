/*
 * Speaks the managed-device protocol with the main daemon over the IPC facade. A request is built
 * by MakeRequest, sent by Invoke, and its checked answer is decoded by a Deserialize function or a
 * small lambda before the caller's callback runs. Traffic the daemon starts enters at
 * HandleIpcCommand and goes to the state signal, the data signal or, by registration id, a command
 * signal. One mutex guards the signals and the two registration maps; signals are emitted and
 * messages sent outside it. Objects come from Create, which subscribes before it registers for
 * incoming commands.
 */
#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"

#include <limits>
#include <stdexcept>

#include "devicemanagement/MDv2/CommandHandling/ManagerCommand.h"
#include "devicemanagement/MDv2/DeviceManager.h"
#include "devicemanagement/MDv2/DeviceProperty.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"
#include "ipc/qvbcommand/IntegerParam.h"
#include "ipc/qvhelper/BCommandToString.h"
#include "ipc/qvrcmd/RCmdAck.h"

namespace MDv2::InterProcess
{

namespace md = qvhelper::ManagedDeviceV2Internal;
using Function = md::Function;

namespace
{

// Reads as 0 when the parameter does not have exactly four bytes, so a caller cannot tell a bad
// value from a sent 0.
std::uint32_t ReadUInt32(const qvbcommand::BCommand& command, std::uint8_t id)
{
    const auto [size, value] = command.GetParamUInt32(id);
    return size == 4 ? value : 0;
}

bool IsMDv2(const qvbcommand::BCommand& command, Function function, md::FunctionType type)
{
    if (command.GetCommandClass() != md::kCommandClass || command.GetCommandType() != md::kCommandType)
    {
        return false;
    }
    // Both sizes must be 4, so an absent or odd-sized parameter cannot pass as function or type 0.
    // This also turns away the empty command that stands for a cancelled or timed-out request.
    const auto [functionSize, functionValue] = command.GetParamUInt32(md::Param::kFunction);
    const auto [typeSize, typeValue] = command.GetParamUInt32(md::Param::kFunctionType);
    return functionSize == 4 && typeSize == 4 && functionValue == static_cast<std::uint32_t>(function) &&
           typeValue == static_cast<std::uint32_t>(type);
}

// Empty data counts as a failure here, so the decoders log it and return their default instead of
// reading parameters from a blank command.
std::optional<qvbcommand::BCommand> ParseWhole(const qvstd::ByteArray& data)
{
    qvbcommand::BCommand command;
    if (data.IsEmpty() || !command.TryDeserialize(data))
    {
        return std::nullopt;
    }
    return command;
}

std::vector<qvstd::ByteArray> ReadList(const qvbcommand::BCommand& command, std::uint8_t id)
{
    if (!command.HasParam(id))
    {
        return {};
    }
    return command.GetParamVectorOfByteArray(id).second;
}

// Each field falls back to 0 or nil by itself when its size is wrong; one bad field does not
// discard the item.
ManagerMapping ReadMapping(const qvbcommand::BCommand& item)
{
    ManagerMapping mapping;
    const auto [firstSize, first] = item.GetParamInt32(md::MappingParam::kFirstNumber);
    mapping.firstNumber = firstSize == 4 ? first : 0;
    mapping.accountId = ReadUInt32(item, md::MappingParam::kAccountId);
    mapping.thirdNumber = ReadUInt32(item, md::MappingParam::kThirdNumber);
    const auto [idSize, id] = item.GetParamUuid(md::MappingParam::kManagerId);
    mapping.managerId = idSize == 16 ? id : boost::uuids::uuid{};
    const auto [valueSize, value] = item.GetParamUInt64(md::MappingParam::kValue64);
    mapping.value64 = valueSize == 8 ? value : 0;
    return mapping;
}

// The items of a list reply value; a malformed list reads as empty, and so
// does one of more than maxItems items (found before any more are kept).
std::vector<qvstd::ByteArray> ReadItems(const qvstd::ByteArray& list,
                                        std::size_t maxItems = std::numeric_limits<std::size_t>::max())
{
    try
    {
        std::size_t count = 0;
        const auto keep = [&count, maxItems](const qvstd::ByteArray& item) {
            // Counts before keeping: with a limit of 4096 the 4096th item is kept and the 4097th
            // throws. The catch below turns that, like a malformed list, into an empty result, not
            // a truncated one.
            if (++count > maxItems)
            {
                throw std::length_error("too many items");
            }
            return qvstd::ByteArray::Share(item);
        };
        return qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(list, keep).second;
    }
    catch (const std::exception&)
    {
        return {};
    }
}

std::wstring ReadText(const qvbcommand::BCommand& item, std::uint8_t id)
{
    const auto [size, text] = item.GetParamUtf8String(id);
    return size == 0 ? std::wstring() : qvstd::Utf8ToWideChecked(text);
}

}  // namespace

// ---- decoders -----------------------------------------------------------------

IManagedDeviceInterface::ModuleState DeserializeModuleState(const qvstd::ByteArray& data)
{
    const auto command = ParseWhole(data);
    if (!command)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"invalid data");
        return {};
    }
    const auto flag = [&](std::uint8_t id) {
        const auto [size, value] = command->GetParamUInt8(id);
        // True takes exactly one byte with a non-zero value; an absent or wider parameter reads as
        // false, the same as the state given for invalid data.
        return size == 1 && value != 0;
    };
    return {flag(md::ModuleStateParam::kFirst), flag(md::ModuleStateParam::kSecond),
            flag(md::ModuleStateParam::kThird)};
}

std::vector<ManagerMapping> DeserializeManagerMappings(const qvstd::ByteArray& data)
{
    const auto command = ParseWhole(data);
    if (!command)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"invalid mapping data");
        return {};
    }
    std::vector<ManagerMapping> mappings;
    for (const qvstd::ByteArray& bytes : ReadList(*command, md::MappingParam::kMappingList))
    {
        const auto item = ParseWhole(bytes);
        if (!item)
        {
            QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"invalid mapping");
            // A bad item is left out, so the result can be shorter than the list sent and
            // positions need not match it; callers have to go by managerId. Managers and
            // properties keep a null in place instead.
            continue;
        }
        mappings.push_back(ReadMapping(*item));
    }
    return mappings;
}

std::vector<ManagerDetail> DeserializeManagerDetails(const qvstd::ByteArray& data)
{
    const auto command = ParseWhole(data);
    if (!command)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"invalid details data");
        return {};
    }
    std::vector<ManagerDetail> details;
    for (const qvstd::ByteArray& bytes : ReadList(*command, md::MappingParam::kDetailList))
    {
        const auto item = ParseWhole(bytes);
        if (!item)
        {
            QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"invalid details");
            continue;
        }
        ManagerDetail detail;
        static_cast<ManagerMapping&>(detail) = ReadMapping(*item);
        detail.firstText = ReadText(*item, md::MappingParam::kFirstText);
        detail.secondText = ReadText(*item, md::MappingParam::kSecondText);
        details.push_back(std::move(detail));
    }
    return details;
}

std::vector<IManagedDeviceInterface::ManagerPtr> DeserializeManagers(const qvstd::ByteArray& data)
{
    // A list beyond the bounds of what a device has reads as malformed.
    std::vector<IManagedDeviceInterface::ManagerPtr> managers;
    std::size_t segments = 0;
    for (const qvstd::ByteArray& item : ReadItems(data, DeviceManager::kMaxListed))
    {
        std::shared_ptr<DeviceManager> manager = DeviceManager::Parse(item);
        // An invalid manager costs nothing here but keeps its place as null. The sum is checked
        // after each item against 4096 * 64 = 262144, so a list of managers that each pass Parse
        // can still be refused as a whole: 64 managers of 4096 segments just fit, while 65 make
        // 266240 and give an empty list.
        segments += manager ? manager->GetRightsSegments() : 0;
        if (segments > DeviceManager::kMaxListedRightsSegments)
        {
            return {};
        }
        managers.push_back(std::move(manager));
    }
    return managers;
}

std::vector<IManagedDeviceInterface::PropertyPtr> DeserializeProperties(const qvstd::ByteArray& data)
{
    // A list beyond the bound reads as malformed, as one of managers does.
    std::vector<IManagedDeviceInterface::PropertyPtr> properties;
    for (const qvstd::ByteArray& item : ReadItems(data, DeviceProperty::kMaxListed))
    {
        properties.push_back(DeviceProperty::Parse(item));
    }
    return properties;
}

// ---- life -------------------------------------------------------------------------

std::shared_ptr<ManagedDeviceInterfaceIpc> ManagedDeviceInterfaceIpc::Create(
    const std::shared_ptr<Dependencies::IManagedDeviceIpcFacade>& facade)
{
    // Subscribing and registering wait until the object is owned by a shared pointer, since the
    // facade takes the handler as one and a constructor cannot supply it. Subscribe comes first,
    // so both signals exist before the first command is delivered to HandleIpcCommand.
    auto self = std::make_shared<ManagedDeviceInterfaceIpc>(PrivateTag{}, facade);
    self->Subscribe();
    const std::shared_ptr<Dependencies::IManagedDeviceIpcCommandHandler> handler = self;
    self->m_ipcRegistration = facade->RegisterCommandHandler(md::kCommandClass, {md::kCommandType}, handler);
    return self;
}

ManagedDeviceInterfaceIpc::ManagedDeviceInterfaceIpc(PrivateTag,
                                                     std::shared_ptr<Dependencies::IManagedDeviceIpcFacade> facade)
    : m_facade(std::move(facade))
{
}

ManagedDeviceInterfaceIpc::~ManagedDeviceInterfaceIpc()
{
    // Registrations first, then the data and the state subscription; each
    // ends itself at the main daemon.
    m_keys.clear();
    // Destroying a signal sends its end message. m_facade is a member and so outlives this body,
    // which lets the signals' weak pointers still lock it.
    m_registrations.clear();
    m_dataSignal.reset();
    m_stateSignal.reset();
    m_ipcRegistration.reset();
}

void ManagedDeviceInterfaceIpc::Subscribe()
{
    // Picks the id itself and sends it with the request. The signal built with the same id later
    // ends exactly this subscription from its destructor, so the two ids must not be swapped.
    const auto subscribe = [this](Function function) {
        const boost::uuids::uuid id = qvstd::GenerateRandomUuid();
        qvbcommand::BCommand command = MakeRequest(function);
        command.SetParamUuid(md::Param::kSubscriptionId, id);
        Send(command);
        return id;
    };
    const boost::uuids::uuid stateId = subscribe(Function::kStateSubscription);
    auto state = std::make_shared<StateSignal>(stateId, m_facade);
    const boost::uuids::uuid dataId = subscribe(Function::kDataSubscription);
    auto data = std::make_shared<DataSignal>(dataId, m_facade);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_stateSignal = std::move(state);
    m_dataSignal = std::move(data);
}

qvbcommand::BCommand ManagedDeviceInterfaceIpc::MakeRequest(Function function)
{
    qvbcommand::BCommand command(md::kCommandType, md::kCommandClass, nullptr);
    command.SetParamUInt32(md::Param::kFunction, static_cast<std::uint32_t>(function));
    command.SetParamUInt32(md::Param::kFunctionType, static_cast<std::uint32_t>(md::FunctionType::kRequest));
    return command;
}

void ManagedDeviceInterfaceIpc::Send(qvbcommand::BCommand& command)
{
    // For messages without a reply, such as subscriptions, registrations and command answers; a
    // failure to deliver them is not reported here.
    m_facade->SendCommand(command, md::kDestinationMainDaemon, {});
}

void ManagedDeviceInterfaceIpc::Invoke(Function function, qvbcommand::BCommand& request,
                                       std::function<void(const qvbcommand::BCommand* answer)> onAnswer)
{
    // The lambda holds the function and the caller's callback but not this object, so an answer
    // may arrive after the object is gone. The answer must name the function that was asked for;
    // otherwise onAnswer gets null, its sign to use the default. The pointer passed on success
    // refers to the facade's answer and must not be kept. onAnswer must not be empty, since it is
    // called without a check.
    m_facade->SendCommand(request, md::kDestinationMainDaemon,
                          [function, onAnswer = std::move(onAnswer)](const qvbcommand::BCommand& answer) {
                              if (!IsMDv2(answer, function, md::FunctionType::kResponse))
                              {
                                  QV_LOG(qvapplog::LogLevel::Error,
                                         L"ManagedDeviceInterfaceIpc::AsyncInvokeIpcRequest(): Received invalid "
                                         L"response command: %1%",
                                         qvhelper::BCommandToString(answer));
                                  onAnswer(nullptr);
                                  return;
                              }
                              onAnswer(&answer);
                          });
}

// ---- requests -------------------------------------------------------------------

void ManagedDeviceInterfaceIpc::GetModuleState(std::function<void(const ModuleState&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetModuleState);
    Invoke(Function::kGetModuleState, request, [callback](const qvbcommand::BCommand* answer) {
        // No answer gives a state with all three flags false, which looks the same as a daemon
        // that reports them so.
        callback(answer ? DeserializeModuleState(answer->GetParamByteArray(md::Param::kReplyValue)) : ModuleState{});
    });
}

void ManagedDeviceInterfaceIpc::GetManagerKey(const boost::uuids::uuid& managerId,
                                              std::function<void(const qvstd::ByteArray&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetManagerKey);
    request.SetParamUuid(md::Param::kArgument0, managerId);
    Invoke(Function::kGetManagerKey, request, [callback](const qvbcommand::BCommand* answer) {
        callback(answer ? answer->GetParamByteArrayCopy(md::Param::kReplyValue) : qvstd::ByteArray());
    });
}

void ManagedDeviceInterfaceIpc::FindManagerMappings(const std::vector<std::uint32_t>& first,
                                                    const std::vector<std::uint32_t>& second,
                                                    std::function<void(const std::vector<ManagerMapping>&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kFindManagerMappings);
    const auto asInt32 = [](const std::vector<std::uint32_t>& values) {
        // The values travel as signed numbers with the same 32 bits: 4294967295 is sent as -1.
        return std::vector<std::int32_t>(values.begin(), values.end());
    };
    request.SetParamVectorOfInt32(md::Param::kArgument0, asInt32(first));
    request.SetParamVectorOfInt32(md::Param::kArgument1, asInt32(second));
    Invoke(Function::kFindManagerMappings, request, [callback](const qvbcommand::BCommand* answer) {
        callback(answer ? DeserializeManagerMappings(answer->GetParamByteArray(md::Param::kReplyValue))
                        : std::vector<ManagerMapping>{});
    });
}

void ManagedDeviceInterfaceIpc::GetManagerMappings(const std::vector<boost::uuids::uuid>& managerIds,
                                                   std::function<void(const std::vector<ManagerMapping>&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetManagerMappings);
    request.SetParamVectorOfUuid(md::Param::kArgument0, managerIds);
    Invoke(Function::kGetManagerMappings, request, [callback](const qvbcommand::BCommand* answer) {
        callback(answer ? DeserializeManagerMappings(answer->GetParamByteArray(md::Param::kReplyValue))
                        : std::vector<ManagerMapping>{});
    });
}

void ManagedDeviceInterfaceIpc::GetManagerDetails(const std::vector<boost::uuids::uuid>& managerIds,
                                                  std::function<void(const std::vector<ManagerDetail>&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetManagerDetails);
    request.SetParamVectorOfUuid(md::Param::kArgument0, managerIds);
    Invoke(Function::kGetManagerDetails, request, [callback](const qvbcommand::BCommand* answer) {
        callback(answer ? DeserializeManagerDetails(answer->GetParamByteArray(md::Param::kReplyValue))
                        : std::vector<ManagerDetail>{});
    });
}

void ManagedDeviceInterfaceIpc::GetManager(const boost::uuids::uuid& managerId,
                                           std::function<void(const ManagerPtr&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetManager);
    request.SetParamUuid(md::Param::kArgument0, managerId);
    Invoke(Function::kGetManager, request, [callback](const qvbcommand::BCommand* answer) {
        std::shared_ptr<DeviceManager> manager;
        // Zero bytes can parse as a valid protobuf message with all defaults, so a reply without a
        // value is kept away from Parse. It could otherwise turn up as a manager with a nil id and
        // no rights instead of null.
        if (answer && answer->HasParam(md::Param::kReplyValue))
        {
            manager = DeviceManager::Parse(answer->GetParamByteArray(md::Param::kReplyValue));
        }
        if (manager)
        {
            // One manager is asked for to act on the device: with the
            // rights it may use there.
            manager->SetRightsWithheld(true);
        }
        callback(manager);
    });
}

void ManagedDeviceInterfaceIpc::GetManagers(std::function<void(const std::vector<ManagerPtr>&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetManagers);
    Invoke(Function::kGetManagers, request, [callback](const qvbcommand::BCommand* answer) {
        // SetRightsWithheld is not called on this path, so HasRight can grant rights here that
        // GetManager's object refuses, such as groupmanagement/delete.
        callback(answer ? DeserializeManagers(answer->GetParamByteArray(md::Param::kReplyValue))
                        : std::vector<ManagerPtr>{});
    });
}

void ManagedDeviceInterfaceIpc::GetProperty(const boost::uuids::uuid& propertyId,
                                            std::function<void(const PropertyPtr&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetProperty);
    request.SetParamUuid(md::Param::kArgument0, propertyId);
    Invoke(Function::kGetProperty, request, [callback](const qvbcommand::BCommand* answer) {
        // DeviceProperty::Parse refuses empty bytes itself, so unlike GetManager this has no
        // separate check for a missing value.
        callback(answer ? DeviceProperty::Parse(answer->GetParamByteArray(md::Param::kReplyValue)) : nullptr);
    });
}

void ManagedDeviceInterfaceIpc::GetPropertiesOfType(const std::string& propertyType,
                                                    std::function<void(const std::vector<PropertyPtr>&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetPropertiesOfType);
    // An empty type is sent as no argument at all, not as an empty text.
    if (!propertyType.empty())
    {
        request.SetParamUtf8String(md::Param::kArgument0, propertyType);
    }
    Invoke(Function::kGetPropertiesOfType, request, [callback](const qvbcommand::BCommand* answer) {
        callback(answer ? DeserializeProperties(answer->GetParamByteArray(md::Param::kReplyValue))
                        : std::vector<PropertyPtr>{});
    });
}

void ManagedDeviceInterfaceIpc::GetProperties(std::function<void(const std::vector<PropertyPtr>&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetProperties);
    Invoke(Function::kGetProperties, request, [callback](const qvbcommand::BCommand* answer) {
        callback(answer ? DeserializeProperties(answer->GetParamByteArray(md::Param::kReplyValue))
                        : std::vector<PropertyPtr>{});
    });
}

void ManagedDeviceInterfaceIpc::GetManagementId(std::function<void(const ManagementId&)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kGetManagementId);
    Invoke(Function::kGetManagementId, request, [callback](const qvbcommand::BCommand* answer) {
        ManagementId id;
        if (answer)
        {
            const auto [size, value] = answer->GetParamUuid(md::Param::kReplyValue);
            // An id of another size is ignored, leaving nil, the same value that a failed request
            // gives.
            if (size == 16)
            {
                id.value = value;
            }
        }
        callback(id);
    });
}

void ManagedDeviceInterfaceIpc::SendManagerIds(const std::vector<boost::uuids::uuid>& managerIds,
                                               std::function<void()> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kSendManagerIds);
    request.SetParamVectorOfUuid(md::Param::kArgument0, managerIds);
    // The callback runs whether or not the daemon answered properly; it marks the end of the
    // request, not its success.
    Invoke(Function::kSendManagerIds, request, [callback](const qvbcommand::BCommand*) { callback(); });
}

void ManagedDeviceInterfaceIpc::SetDeviceFlags(const std::optional<DeviceFlagSet>& first,
                                               const std::optional<DeviceFlagSet>& second,
                                               std::function<void()> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kSetDeviceFlags);
    const auto put = [&request](std::uint8_t id, const std::optional<DeviceFlagSet>& flags) {
        // No set leaves the parameter out, whereas an empty set sends two zero bytes, so the
        // daemon can tell the two apart.
        if (flags)
        {
            const std::uint16_t wire = flags->ToWire();
            // Low byte first, whatever the host's byte order. MobileWakeActive (4) with
            // BackupInstalled (9) gives 0x0210, sent as 0x10, 0x02.
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(wire & 0xFF),
                                           static_cast<std::uint8_t>(wire >> 8)};
            request.SetParamData(id, bytes, sizeof bytes);
        }
    };
    put(md::Param::kFirstFlags, first);
    put(md::Param::kSecondFlags, second);
    Invoke(Function::kSetDeviceFlags, request, [callback](const qvbcommand::BCommand*) { callback(); });
}

void ManagedDeviceInterfaceIpc::AssignDevice(const qvstd::ByteArray& data,
                                             std::function<void(AssignmentResultCode)> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kAssignDevice);
    if (data.IsEmpty())
    {
        request.SetParamEmpty(md::Param::kArgument0);
    }
    else
    {
        request.SetParamByteArray(md::Param::kArgument0, data);
    }
    Invoke(Function::kAssignDevice, request, [callback](const qvbcommand::BCommand* answer) {
        AssignmentResultCode code = 0;
        if (answer)
        {
            const auto [size, value] = answer->GetParamInt32(md::Param::kReplyValue);
            // A result of 0 also covers a lost answer or a value that is not four bytes, so 0
            // alone does not prove that the daemon replied.
            code = size == 4 ? value : 0;
        }
        callback(code);
    });
}

void ManagedDeviceInterfaceIpc::SendCommandStatus(const boost::uuids::uuid& id, std::uint32_t value,
                                                  std::function<void()> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kSendCommandStatus);
    request.SetParamUuid(md::Param::kStatusId, id);
    request.SetParamUInt32(md::Param::kStatusValue, value);
    Invoke(Function::kSendCommandStatus, request, [callback](const qvbcommand::BCommand*) { callback(); });
}

void ManagedDeviceInterfaceIpc::SendReady(std::function<void()> callback)
{
    qvbcommand::BCommand request = MakeRequest(Function::kSendReady);
    // Completion is reported even when the answer is refused or invalid, so a caller waiting on it
    // is not left hanging by one.
    Invoke(Function::kSendReady, request, [callback](const qvbcommand::BCommand*) { callback(); });
}

// ---- notifications and manager commands ------------------------------------------

qvstd::SignalConnection ManagedDeviceInterfaceIpc::RegisterStateHandler(std::function<void()> handler)
{
    std::shared_ptr<StateSignal> signal;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        signal = m_stateSignal;
    }
    // Connected outside the lock, on a copy of the pointer. Without a signal the caller gets an
    // empty connection and the handler is never called.
    return signal ? signal->Connect(std::move(handler)) : qvstd::SignalConnection();
}

qvstd::SignalConnection ManagedDeviceInterfaceIpc::RegisterDataHandler(
    std::function<void(const qvstd::ByteArray&)> handler)
{
    std::shared_ptr<DataSignal> signal;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        signal = m_dataSignal;
    }
    return signal ? signal->Connect(std::move(handler)) : qvstd::SignalConnection();
}

qvstd::SignalConnection ManagedDeviceInterfaceIpc::RegisterCommandHandler(std::uint8_t commandClass,
                                                                          std::uint8_t commandType,
                                                                          const std::vector<std::string>& rights,
                                                                          ManagerCommandHandler handler)
{
    Key key{commandClass, commandType, rights};
    std::shared_ptr<CommandSignal> signal;
    std::optional<qvbcommand::BCommand> registration;
    qvstd::SignalConnection connection;
    std::function<void()> updated;
    {
        // Connected under the lock that finds the registration: a command
        // for it that arrives meanwhile must not see it without handlers
        // and end it, leaving this handler on a registration the main
        // daemon no longer routes to. The signal is emitted outside this
        // lock, and connecting runs no handler.
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Handlers for the same class, type and rights share one registration at the daemon. A
        // registration whose handlers have all disconnected is reused as well, since it stays in
        // the maps until a command for it arrives.
        const auto known = m_keys.find(key);
        if (known != m_keys.end())
        {
            const auto entry = m_registrations.find(known->second);
            if (entry != m_registrations.end())
            {
                signal = entry->second.signal;
            }
        }
        // Both maps gain the new id under this lock, so a concurrent call with the same key finds
        // the entry and sends no second registration. The message is only built here and leaves
        // after the lock is released.
        if (!signal)
        {
            const boost::uuids::uuid id = qvstd::GenerateRandomUuid();
            signal = std::make_shared<CommandSignal>(id, m_facade);
            m_registrations[id] = Registration{signal, key};
            m_keys[key] = id;
            registration = MakeRequest(Function::kCommandHandler);
            registration->SetParamUuid(md::Param::kRegisterId, id);
            registration->SetParamUInt8(md::Param::kRegisterClass, commandClass);
            registration->SetParamUInt8(md::Param::kRegisterType, commandType);
            registration->SetParamVectorOfUtf8String(md::Param::kRegisterRights, rights);
        }
        // Also before a new registration leaves: a command that answers it
        // at once finds its handler.
        connection = signal->Connect(std::move(handler));
        updated = m_registryUpdated;
    }
    // The hook runs without the lock, so it may call RegistrationCount, which takes the same
    // mutex. It is also called when a handler joined a known registration, and before a new one is
    // sent.
    if (updated)
    {
        updated();
    }
    if (registration)
    {
        Send(*registration);
    }
    return connection;
}

bool ManagedDeviceInterfaceIpc::HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command)
{
    // A null command counts as taken, since there is nothing to offer to another handler.
    if (!command)
    {
        return true;
    }
    if (IsMDv2(*command, Function::kStateSubscription, md::FunctionType::kNotification))
    {
        // The pointer is copied under the lock and emitted after it, because a handler may call
        // back into this object and m_mutex cannot be locked twice by one thread. The copy also
        // keeps the signal alive while its handlers run.
        std::shared_ptr<StateSignal> signal;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            signal = m_stateSignal;
        }
        if (signal)
        {
            signal->Emit();
        }
        return true;
    }
    if (IsMDv2(*command, Function::kDataSubscription, md::FunctionType::kNotification))
    {
        std::shared_ptr<DataSignal> signal;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            signal = m_dataSignal;
        }
        if (signal)
        {
            signal->Emit(command->GetParamByteArray(md::Param::kNotificationData));
        }
        return true;
    }
    if (IsMDv2(*command, Function::kCommandHandler, md::FunctionType::kNotification))
    {
        // Taken whatever comes of it: a command that cannot be dispatched is answered inside
        // HandleManagerCommand, not passed on to others.
        HandleManagerCommand(*command);
        return true;
    }
    return false;
}

// Finds the registration the daemon names, wraps the inner command with its sender's data and an
// acknowledgement, and emits it to the handlers. If there is no readable command or no handler, an
// answer without data goes back at once, so the daemon is not left waiting.
void ManagedDeviceInterfaceIpc::HandleManagerCommand(const qvbcommand::BCommand& command)
{
    const auto [commandIdSize, commandId] = command.GetParamUuid(md::Param::kCommandId);
    // A missing or wrong-sized id becomes nil, and the answer is then sent for the nil id; the
    // command is still handled.
    const boost::uuids::uuid answerId = commandIdSize == 16 ? commandId : boost::uuids::uuid{};
    const auto [registrationSize, registrationId] = command.GetParamUuid(md::Param::kRegistrationId);

    qvbcommand::BCommand inner;
    if (!inner.TryDeserialize(command.GetParamByteArray(md::Param::kManagerCommand)))
    {
        // Comes from outside the machine: answered, never thrown.
        QV_LOG_FN(qvapplog::LogLevel::Error,
                  L"Manager command without a valid command, "
                  L"answered without data");
        SendManagerCommandAnswer(answerId, {});
        return;
    }

    std::shared_ptr<CommandSignal> signal;
    std::shared_ptr<CommandSignal> ended;
    if (registrationSize == 16)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto entry = m_registrations.find(registrationId);
        if (entry != m_registrations.end())
        {
            // Registrations are ended lazily: disconnecting the last handler sends nothing, and
            // the first command that finds the signal empty removes it.
            if (entry->second.signal->IsEmpty())
            {
                const auto key = m_keys.find(entry->second.key);
                // Removes the key only while it still points at this id, so a newer registration
                // under the same key would stay findable.
                if (key != m_keys.end() && key->second == registrationId)
                {
                    m_keys.erase(key);
                }
                // Moved out so that erasing the entry does not run the signal's destructor, which
                // sends a message, while m_mutex is held.
                ended = std::move(entry->second.signal);
                m_registrations.erase(entry);
            }
            else
            {
                signal = entry->second.signal;
            }
        }
    }
    // The ended registration says so to the main daemon here, outside the lock.
    ended.reset();
    // Reached for an unknown registration id, one of the wrong size, and one just ended for lack
    // of handlers.
    if (!signal)
    {
        SendManagerCommandAnswer(answerId, {});
        return;
    }

    // No value gives device id 0. The cast keeps the 64 bits, so an id read as -1 becomes
    // 18446744073709551615.
    const std::optional<std::int64_t> device =
        qvbcommand::GetParamOptionalInteger(command.GetParamByteArray(md::Param::kSenderDeviceId));
    const auto [managerSize, managerId] = command.GetParamUuid(md::Param::kManagerId);
    const std::uint32_t session = ReadUInt32(command, md::Param::kSenderSession);

    const std::weak_ptr<ManagedDeviceInterfaceIpc> weakSelf = weak_from_this();
    // Holds the object weakly: a handler may keep the command, and with it this acknowledgement,
    // after the interface is gone. A reply made then is dropped, and a kept command does not
    // prolong the registrations.
    auto ack = qvrcmd::RCmdAck::Create([weakSelf, answerId](qvrcmd::RCmdAckContent& content) {
        if (const auto self = weakSelf.lock())
        {
            self->SendManagerCommandAnswer(answerId, content.answer);
        }
    });
    const auto managerCommand = std::make_shared<CommandHandling::ManagerCommand>(
        std::move(inner), std::move(ack), device ? static_cast<std::uint64_t>(*device) : 0,
        managerSize == 16 ? managerId : boost::uuids::uuid{}, session);
    signal->Emit(managerCommand);
}

void ManagedDeviceInterfaceIpc::SendManagerCommandAnswer(const boost::uuids::uuid& commandId,
                                                         const qvstd::ByteArray& data)
{
    // Although it answers a command, the message goes out as a request of its own function, with
    // the command's id as the link between the two.
    qvbcommand::BCommand answer = MakeRequest(Function::kManagerCommandAnswer);
    answer.SetParamUuid(md::Param::kAnsweredCommandId, commandId);
    if (data.IsEmpty())
    {
        answer.SetParamEmpty(md::Param::kAnswerData);
    }
    else
    {
        answer.SetParamByteArray(md::Param::kAnswerData, data);
    }
    Send(answer);
}

void ManagedDeviceInterfaceIpc::SetRegistryUpdatedHook(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the previous hook; an empty one turns it off. RegisterCommandHandler copies the
    // hook under the lock, so a call already past that point still runs the old one.
    m_registryUpdated = std::move(hook);
}

std::size_t ManagedDeviceInterfaceIpc::RegistrationCount() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Includes registrations whose handlers have all disconnected, until a command for them
    // arrives.
    return m_registrations.size();
}

}  // namespace MDv2::InterProcess
