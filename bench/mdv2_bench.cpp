// Dispatch of received manager commands to registered handlers: the second
// managed-device protocol (registration looked up by its id, a manager
// command object made, the handler replies, the answer built) against the
// control-center link (packet record parsed, callback looked up by class,
// type and callback id). The IPC side is a stand-in that drops what is sent.

#include <boost/uuid/uuid.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"
#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"
#include "foundation/qvlogging/Logging.h"

namespace
{

// Takes the place of the IPC connection below the device interface. It sends nothing and never
// calls a reply callback, but it notes the registration ids, which the benchmark needs to address
// its commands to the registered handlers.
class DroppingFacade final : public MDv2::Dependencies::IManagedDeviceIpcFacade
{
public:
    void SendCommand(qvbcommand::BCommand& command, std::uint32_t, const ReplyCallback&) override
    {
        // The value 15 in parameter 1 picks out the registrations, whose id is in parameter 100.
        // Whatever else is sent, such as the handlers' replies, is dropped.
        if (command.GetParamUInt32(1).second == 15)
        {
            registrations.push_back(command.GetParamUuid(100).second);
        }
    }
    std::shared_ptr<void> RegisterCommandHandler(
        std::uint8_t, const std::set<std::uint8_t>&,
        const std::shared_ptr<MDv2::Dependencies::IManagedDeviceIpcCommandHandler>&) override
    {
        // Gives the caller a handle that isn't null. The handler itself is not stored, because the
        // benchmark calls HandleIpcCommand() on the device directly.
        return std::make_shared<int>(0);
    }
    // Kept in the order of sending, so entry i belongs to the i-th registered type.
    std::vector<boost::uuids::uuid> registrations;
};

// Numbers and drops what is sent; keeps the callback ids of registrations.
class DroppingInterProcess final : public qvinterprocessbase::IInterProcessBase
{
public:
    void ShutDown(std::uint32_t, bool) override {}
    std::uint32_t SendCommandNoCallback(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                        std::int32_t) override
    {
        // Passes through the full SendCommand(), so both ways of sending share one numbering and
        // one record of registrations.
        return SendCommand(command, destinationMask, {}, 0, false, AdminVerification_None);
    }
    std::uint32_t SendCommand(qvbcommand::BCommand& command, std::uint32_t, AnswerCallback, std::uint32_t, bool,
                              AdminVerification) override
    {
        // On this link a registration has the value 1 in parameter 1 and its callback id in
        // parameter 4.
        if (command.GetParamInt32(1).second == 1)
        {
            registrations.push_back(command.GetParamUuid(4).second);
        }
        // Incremented before it is returned, so the first command gets number 1 and not 0.
        return ++m_number;
    }
    void RegisterHandlerForCommand(std::uint8_t, const std::set<std::uint8_t>&,
                                   const qvinterprocessbase::IpcPrioritizedHandler&) override
    {
    }
    void SetDefaultHandler(std::uint8_t, const qvinterprocessbase::IpcPrioritizedHandler&) override {}
    qvstd::SignalConnection ConnectToIpcConnected(ConnectedFunction) override { return {}; }
    qvstd::SignalConnection ConnectToProcessInitialized(ProcessInitializedFunction) override { return {}; }
    std::int32_t GetStopReason() override { return 0; }
    std::shared_ptr<qvinterprocessbase::IpcRouterClock> SubscribeToRouterClock() override { return nullptr; }
    bool IsAdminVerified() override { return false; }
    bool IsServiceRunningAsRoot() override { return true; }
    // Reports every process as connected, so a caller that asks first has no reason to hold its
    // commands back.
    bool IsProcessConnected(std::uint32_t) override { return true; }
    ProcessInfo GetProcessInfo(std::uint32_t) override { return {}; }
    void SetReadyToProcessCommands(bool) override {}
    std::int32_t ConnectToOtherProcess(std::optional<std::uint16_t>, bool, bool,
                                       std::shared_ptr<qvinterprocessbase::IIpcSettings>) override
    {
        return 0;
    }
    bool IsCommandQueued(std::uint32_t) override { return false; }
    bool WithdrawQueuedCommand(std::uint32_t) override { return false; }
    std::vector<boost::uuids::uuid> registrations;

protected:
    void OnCommunicationTerminated() override {}
    void ShutdownInternal(std::uint32_t) override {}
    void StopCommunication(std::uint32_t) override {}
    void ProcessControlCommand(const qvbcommand::BCommandPtr&) override {}
    void OnConnectionClosed() override {}
    void EventConnectFailed() override {}
    void EventReadFailed() override {}
    std::uint32_t GetClientNumber() override { return 0; }
    void AddInitIpcParameters(qvbcommand::BCommand&) override {}
    void ReceivedInitIpc(const qvbcommand::BCommandPtr&) override {}
    void ReceivedInitIpcResponse(const qvbcommand::BCommandPtr&) override {}
    void ReceivedDisconnectIpc(const qvbcommand::BCommandPtr&) override {}
    void ReceivedTerminateProcess(const qvbcommand::BCommandPtr&) override {}
    void CheckAllProcessesInitialized() override {}
    void FinalizeConnection() override {}

private:
    std::uint32_t m_number = 0;
};

// The handlers are registered in this order and the test commands are built in the same order. The
// building loops count to 6, so a change to the list must be made there as well.
constexpr std::uint8_t kTypes[] = {5, 124, 127, 135, 136, 185};

void BM_MDv2ManagerCommandDispatch(benchmark::State& state)
{
    qvlogging::SetLogLevel(1000);
    const auto facade = std::make_shared<DroppingFacade>();
    const auto device = MDv2::InterProcess::ManagedDeviceInterfaceIpc::Create(facade);
    std::vector<qvstd::SignalConnection> connections;
    for (const std::uint8_t type : kTypes)
    {
        // The returned connections are held until the end of the benchmark, so the registrations
        // last as long as commands are dispatched.
        connections.push_back(device->RegisterCommandHandler(18, type, {}, [](const auto& command) {
            qvbcommand::BCommand ack(37, 18, nullptr);
            ack.SetParamInt32(1, 0);
            // The reply ends in DroppingFacade::SendCommand(), so the timing covers building the
            // answer but no transport.
            command->Reply(ack);
        }));
    }
    // The commands are prepared before the timed loop, which then measures dispatch and reply
    // only.
    std::vector<std::shared_ptr<qvbcommand::BCommand>> commands;
    for (std::size_t i = 0; i < 6; ++i)
    {
        auto command = std::make_shared<qvbcommand::BCommand>(137, 1, nullptr);
        command->SetParamUInt32(1, 15);
        command->SetParamUInt32(2, 2);
        boost::uuids::uuid id{};
        // Only the first byte differs, which is enough to give each of the six commands an id of
        // its own.
        id.data[0] = static_cast<std::uint8_t>(i);
        command->SetParamUuid(100, id);
        // The id noted when the handler for kTypes[i] was registered; the device finds the handler
        // by it. at() throws if a registration never reached the facade, so the benchmark can't go
        // on with a wrong id.
        command->SetParamUuid(101, facade->registrations.at(i));
        // The actual manager command travels serialized inside the outer one, and its type has to
        // match the handler registered under the id above.
        command->SetParamByteArray(102, qvbcommand::BCommand(kTypes[i], 18, nullptr).Serialize());
        command->SetParamUuid(103, id);
        command->SetParamUInt32(104, 1234567);
        commands.push_back(command);
    }
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            // Goes round the six commands: i = 5 takes the last and i = 6 the first again. The
            // lookup therefore changes its target with every call.
            benchmark::DoNotOptimize(device->HandleIpcCommand(commands[i % commands.size()]));
        }
    }
    // Counts single commands, not passes of the outer loop: one iteration with the argument
    // 100,000 adds 100,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_MDv2ManagerCommandDispatch)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ControlCenterPacketDispatch(benchmark::State& state)
{
    qvlogging::SetLogLevel(1000);
    using Link = qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation;
    const auto ipc = std::make_shared<DroppingInterProcess>();
    // The link gets its IPC object through a function. The lambda holds a shared pointer, so the
    // object lives at least as long as the function does.
    const auto link = Link::Create([ipc] { return ipc; });
    std::vector<Link::HandlePtr> handles;
    for (const std::uint8_t type : kTypes)
    {
        // Using the inner command keeps the compiler from dropping the work that produced it.
        // Unlike the handlers of the other benchmark, this one sends no reply.
        handles.push_back(link->RegisterPacketCallback(
            18, type, [](const Link::CallbackData& data) { benchmark::DoNotOptimize(data.innerCommand); }));
    }
    std::vector<qvbcommand::BCommand> packets;
    for (std::size_t i = 0; i < 6; ++i)
    {
        qvbcommand::BCommand record(1, 17, nullptr);
        record.SetParamUInt64(1, 1234567);
        // Two layers of nesting: the command is serialized into parameter 4 of the record, and the
        // record into parameter 2 of the packet. Both have to be unpacked on dispatch.
        record.SetParamByteArray(4, qvbcommand::BCommand(kTypes[i], 18, nullptr).Serialize());
        qvbcommand::BCommand packet(71, 1, nullptr);
        packet.SetParamInt32(1, 6);
        packet.SetParamByteArray(2, record.Serialize());
        packet.SetParamUInt32(3, 0);
        // The callback id that the link sent when kTypes[i] was registered. It must belong to the
        // same class and type as the inner command, since the lookup uses all three.
        packet.SetParamUuid(4, ipc->registrations.at(i));
        packets.push_back(packet);
    }
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            link->HandleIpcCommand(packets[i % packets.size()]);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ControlCenterPacketDispatch)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
