#pragma once

// The device side of the second managed-device protocol as its users see
// it: requests about managers, keys and the device, notifications, and the
// registration of manager-command handlers.
//
// Every request calls its callback exactly once per answer; a lost,
// refused or malformed answer gives the callback the request's default
// value. Callbacks run on the IPC layer's completion threads.
//
// Thread safety: every operation may be called from any thread.

#include <bitset>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devicemanagement/MDv2/CommandHandling/IManagerCommand.h"
#include "devicemanagement/MDv2/IDeviceManager.h"
#include "devicemanagement/MDv2/IDeviceProperty.h"
#include "devicemanagement/MDv2/IManagerInterface.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/SignalConnection.h"

namespace MDv2
{

// One manager of the device and the account it belongs to.
struct ManagerMapping
{
    std::int32_t firstNumber = 0;
    std::uint32_t accountId = 0;
    std::uint32_t thirdNumber = 0;
    boost::uuids::uuid managerId{};
    std::uint64_t value64 = 0;
};

struct ManagerDetail : ManagerMapping
{
    std::wstring firstText;
    std::wstring secondText;
};

// The device flags, numbered as they travel (flag n is bit n).
enum class DeviceFlags : unsigned
{
    RMMonitoringInstalled = 0,
    RMMonitoringInstallationInProgress = 1,
    RMMonitoringUninstallationInProgress = 2,
    WakeOnLanActive = 3,
    MobileWakeActive = 4,
    PatchManagementInstalled = 5,
    RMMonitoringMigrationInProgress = 6,
    PatchManagementMigrationInProgress = 7,
    RMMonitoringMigrationPossible = 8,
    BackupInstalled = 9,
};

class DeviceFlagSet
{
public:
    DeviceFlagSet& Set(DeviceFlags flag)
    {
        m_bits.set(static_cast<unsigned>(flag));
        return *this;
    }
    bool Test(DeviceFlags flag) const { return m_bits.test(static_cast<unsigned>(flag)); }
    // Two bytes: flag n in bit n mod 8 of byte n div 8.
    std::uint16_t ToWire() const { return static_cast<std::uint16_t>(m_bits.to_ulong()); }

private:
    std::bitset<10> m_bits;
};

struct ManagementIdTag
{
};
// The device's management id; nil when unknown.
struct ManagementId
{
    boost::uuids::uuid value{};
};

class IManagedDeviceInterface : public virtual IManagerInterface
{
public:
    struct ModuleState
    {
        bool first = false;
        bool second = false;
        bool third = false;
    };
    using AssignmentResultCode = std::int32_t;
    using ManagerCommandHandler = std::function<void(const std::shared_ptr<CommandHandling::IManagerCommand>&)>;
    using ManagerPtr = std::shared_ptr<const IDeviceManager>;
    using PropertyPtr = std::shared_ptr<const IDeviceProperty>;

    ~IManagedDeviceInterface() override = default;

    virtual qvstd::SignalConnection RegisterStateHandler(std::function<void()> handler) = 0;
    virtual void GetModuleState(std::function<void(const ModuleState&)> callback) = 0;
    virtual void GetManagerKey(const boost::uuids::uuid& managerId,
                               std::function<void(const qvstd::ByteArray&)> callback) = 0;
    virtual void FindManagerMappings(const std::vector<std::uint32_t>& first, const std::vector<std::uint32_t>& second,
                                     std::function<void(const std::vector<ManagerMapping>&)> callback) = 0;
    virtual void GetManagerMappings(const std::vector<boost::uuids::uuid>& managerIds,
                                    std::function<void(const std::vector<ManagerMapping>&)> callback) = 0;
    virtual void GetManagerDetails(const std::vector<boost::uuids::uuid>& managerIds,
                                   std::function<void(const std::vector<ManagerDetail>&)> callback) = 0;
    // The manager with the rights it may use on the device; null when the
    // main daemon has no valid one.
    virtual void GetManager(const boost::uuids::uuid& managerId, std::function<void(const ManagerPtr&)> callback) = 0;
    // Every manager with all its rights; an entry that is no valid manager
    // stays in its place as null.
    virtual void GetManagers(std::function<void(const std::vector<ManagerPtr>&)> callback) = 0;
    virtual void GetManagementId(std::function<void(const ManagementId&)> callback) = 0;
    virtual void GetProperty(const boost::uuids::uuid& propertyId,
                             std::function<void(const PropertyPtr&)> callback) = 0;
    // An entry that is no valid property stays in its place as null.
    virtual void GetPropertiesOfType(const std::string& propertyType,
                                     std::function<void(const std::vector<PropertyPtr>&)> callback) = 0;
    virtual void GetProperties(std::function<void(const std::vector<PropertyPtr>&)> callback) = 0;
    virtual void SendManagerIds(const std::vector<boost::uuids::uuid>& managerIds, std::function<void()> callback) = 0;
    virtual void SetDeviceFlags(const std::optional<DeviceFlagSet>& first, const std::optional<DeviceFlagSet>& second,
                                std::function<void()> callback) = 0;
    virtual void AssignDevice(const qvstd::ByteArray& data, std::function<void(AssignmentResultCode)> callback) = 0;
    // The handler is called for every manager command of (class, type,
    // rights) while the returned connection is held.
    virtual qvstd::SignalConnection RegisterCommandHandler(std::uint8_t commandClass, std::uint8_t commandType,
                                                           const std::vector<std::string>& rights,
                                                           ManagerCommandHandler handler) = 0;
};

}  // namespace MDv2
