#pragma once

// The device side of MDv2: the requests of the protocol as asynchronous
// operations, the state and data subscriptions, and the registry of
// manager-command handlers with the dispatch of received manager commands.
//
// Handlers are registered per (command class, command type, rights); the
// first handler of a key registers it at the main daemon (function 15), the
// main daemon then names the registration in each manager command. A
// registration whose handlers are all gone ends at its next command.
//
// Thread safety: any operation from any thread. The registry is guarded by
// one mutex, never held while a handler runs or a command is sent; a new
// handler is connected under it, so a received command sees a registration
// either without the handler or with it. Received commands arrive on the IPC
// layer's dispatch thread; handlers run there.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "devicemanagement/MDv2/Dependencies/IManagedDeviceIpcCommandHandler.h"
#include "devicemanagement/MDv2/Dependencies/IManagedDeviceIpcFacade.h"
#include "devicemanagement/MDv2/IManagedDeviceInterface.h"
#include "devicemanagement/MDv2/InterProcess/InterProcessSignal.h"
#include "devicemanagement/qvhelper/ManagedDeviceV2Internal.h"

namespace MDv2::InterProcess
{

class ManagedDeviceInterfaceIpc final : public IManagedDeviceInterface,
                                        public Dependencies::IManagedDeviceIpcCommandHandler,
                                        public std::enable_shared_from_this<ManagedDeviceInterfaceIpc>
{
    struct PrivateTag
    {
    };

public:
    // Subscribes to the state and data notifications and registers for
    // the MDv2 commands the main daemon sends.
    static std::shared_ptr<ManagedDeviceInterfaceIpc> Create(
        const std::shared_ptr<Dependencies::IManagedDeviceIpcFacade>& facade);

    ManagedDeviceInterfaceIpc(PrivateTag, std::shared_ptr<Dependencies::IManagedDeviceIpcFacade> facade);
    ~ManagedDeviceInterfaceIpc() override;

    // ---- IManagedDeviceInterface -------------------------------------------
    qvstd::SignalConnection RegisterStateHandler(std::function<void()> handler) override;
    void GetModuleState(std::function<void(const ModuleState&)> callback) override;
    void GetManagerKey(const boost::uuids::uuid& managerId,
                       std::function<void(const qvstd::ByteArray&)> callback) override;
    void FindManagerMappings(const std::vector<std::uint32_t>& first, const std::vector<std::uint32_t>& second,
                             std::function<void(const std::vector<ManagerMapping>&)> callback) override;
    void GetManagerMappings(const std::vector<boost::uuids::uuid>& managerIds,
                            std::function<void(const std::vector<ManagerMapping>&)> callback) override;
    void GetManagerDetails(const std::vector<boost::uuids::uuid>& managerIds,
                           std::function<void(const std::vector<ManagerDetail>&)> callback) override;
    void GetManager(const boost::uuids::uuid& managerId, std::function<void(const ManagerPtr&)> callback) override;
    void GetManagers(std::function<void(const std::vector<ManagerPtr>&)> callback) override;
    void GetManagementId(std::function<void(const ManagementId&)> callback) override;
    void GetProperty(const boost::uuids::uuid& propertyId, std::function<void(const PropertyPtr&)> callback) override;
    void GetPropertiesOfType(const std::string& propertyType,
                             std::function<void(const std::vector<PropertyPtr>&)> callback) override;
    void GetProperties(std::function<void(const std::vector<PropertyPtr>&)> callback) override;
    void SendManagerIds(const std::vector<boost::uuids::uuid>& managerIds, std::function<void()> callback) override;
    void SetDeviceFlags(const std::optional<DeviceFlagSet>& first, const std::optional<DeviceFlagSet>& second,
                        std::function<void()> callback) override;
    void AssignDevice(const qvstd::ByteArray& data, std::function<void(AssignmentResultCode)> callback) override;
    qvstd::SignalConnection RegisterCommandHandler(std::uint8_t commandClass, std::uint8_t commandType,
                                                   const std::vector<std::string>& rights,
                                                   ManagerCommandHandler handler) override;

    // ---- IManagerInterface --------------------------------------------------
    void SendCommandStatus(const boost::uuids::uuid& id, std::uint32_t value, std::function<void()> callback) override;
    void SendReady(std::function<void()> callback) override;
    qvstd::SignalConnection RegisterDataHandler(std::function<void(const qvstd::ByteArray&)> handler) override;

    // ---- IManagedDeviceIpcCommandHandler -------------------------------------
    bool HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command) override;

    // Registrations at the main daemon that still exist.
    std::size_t RegistrationCount() const;
    // Tests: runs on the registering thread each time RegisterCommandHandler
    // has updated the registry, before a new registration is sent, with no
    // lock held.
    void SetRegistryUpdatedHook(std::function<void()> hook);

private:
    using Function = qvhelper::ManagedDeviceV2Internal::Function;
    using StateSignal = InterProcessSignal<void()>;
    using DataSignal = InterProcessSignal<void(const qvstd::ByteArray&)>;
    using CommandSignal = InterProcessSignal<void(const std::shared_ptr<CommandHandling::IManagerCommand>&)>;
    // The key itself, so that different keys never share a registration.
    using Key = std::tuple<std::uint8_t, std::uint8_t, std::vector<std::string>>;

    struct Registration
    {
        std::shared_ptr<CommandSignal> signal;
        Key key;
    };

    static qvbcommand::BCommand MakeRequest(Function function);
    // Sends a request; onAnswer gets the answer when it is a valid response
    // to it, else null (logged).
    void Invoke(Function function, qvbcommand::BCommand& request,
                std::function<void(const qvbcommand::BCommand* answer)> onAnswer);
    void Send(qvbcommand::BCommand& command);
    void Subscribe();
    void HandleManagerCommand(const qvbcommand::BCommand& command);
    void SendManagerCommandAnswer(const boost::uuids::uuid& commandId, const qvstd::ByteArray& data);

    const std::shared_ptr<Dependencies::IManagedDeviceIpcFacade> m_facade;
    std::shared_ptr<void> m_ipcRegistration;

    mutable std::mutex m_mutex;
    std::shared_ptr<StateSignal> m_stateSignal;
    std::shared_ptr<DataSignal> m_dataSignal;
    std::map<boost::uuids::uuid, Registration> m_registrations;
    std::map<Key, boost::uuids::uuid> m_keys;
    std::function<void()> m_registryUpdated;
};

// Decoders of reply values (parameter 100 of a response).
IManagedDeviceInterface::ModuleState DeserializeModuleState(const qvstd::ByteArray& data);
std::vector<ManagerMapping> DeserializeManagerMappings(const qvstd::ByteArray& data);
std::vector<ManagerDetail> DeserializeManagerDetails(const qvstd::ByteArray& data);
// A list reply (items of 32-bit length and bytes): one entry per item, null
// where the item is no manager or no property record.
std::vector<IManagedDeviceInterface::ManagerPtr> DeserializeManagers(const qvstd::ByteArray& data);
std::vector<IManagedDeviceInterface::PropertyPtr> DeserializeProperties(const qvstd::ByteArray& data);

}  // namespace MDv2::InterProcess
