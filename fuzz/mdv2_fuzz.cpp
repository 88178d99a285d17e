// What the main daemon may send through the second managed-device protocol
// meets the device interface: the command parser, the dispatch of received
// notifications and manager commands, and the reply decoders. Whatever the
// bytes, nothing throws and nothing crashes; a manager command is always
// answered.
//
// The first input byte picks the entry point, the rest is its input. Input 0
// and 1 go to the interface as a received command (1: addressed to the
// live registration), 2 to 4 to the decoders of module state, mappings and
// details, 5 and 6 to the readers of one manager message (with its rights
// asked about, listed, hashed and written back) and of one property record,
// 7 and 8 to the list readers of managers and properties.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devicemanagement/MDv2/DeviceManager.h"
#include "devicemanagement/MDv2/DeviceProperty.h"
#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"
#include "foundation/qvlogging/Logging.h"

namespace
{

// Keeps the last registration id and counts the answers.
class FuzzFacade final : public MDv2::Dependencies::IManagedDeviceIpcFacade
{
public:
    void SendCommand(qvbcommand::BCommand& command, std::uint32_t, const ReplyCallback&) override
    {
        const std::uint32_t function = command.GetParamUInt32(1).second;
        if (function == 15)
        {
            registration = command.GetParamUuid(100).second;
        }
        else if (function == 16)
        {
            ++answers;
        }
    }
    std::shared_ptr<void> RegisterCommandHandler(
        std::uint8_t, const std::set<std::uint8_t>&,
        const std::shared_ptr<MDv2::Dependencies::IManagedDeviceIpcCommandHandler>&) override
    {
        return std::make_shared<int>(0);
    }
    boost::uuids::uuid registration{};
    std::size_t answers = 0;
};

struct Target
{
    Target()
    {
        facade = std::make_shared<FuzzFacade>();
        device = MDv2::InterProcess::ManagedDeviceInterfaceIpc::Create(facade);
        connection = device->RegisterCommandHandler(18, 5, {}, [](const auto& command) {
            if (command->GetCommand().GetParamCount() % 2 == 0)
            {
                command->Reply(command->GetCommand());
            }
        });
    }
    std::shared_ptr<FuzzFacade> facade;
    std::shared_ptr<MDv2::InterProcess::ManagedDeviceInterfaceIpc> device;
    qvstd::SignalConnection connection;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Target* target = [] {
        qvlogging::SetLogLevel(1000);
        return new Target();
    }();
    if (size == 0)
    {
        return 0;
    }
    const std::uint8_t selector = data[0] % 9;
    const qvstd::ByteArray input(data + 1, size - 1);
    switch (selector)
    {
        case 0:
        case 1:
        {
            auto command = std::make_shared<qvbcommand::BCommand>();
            if (!command->TryDeserialize(input))
            {
                return 0;
            }
            const bool isManagerCommand =
                command->GetCommandType() == 137 && command->GetCommandClass() == 1 &&
                command->GetParamUInt32(1).second == 15 && command->GetParamUInt32(2).second == 2 &&
                command->GetParamUInt32(1).first == 4 && command->GetParamUInt32(2).first == 4;
            if (selector == 1)
            {
                command->SetParamUuid(101, target->facade->registration);
            }
            const std::size_t before = target->facade->answers;
            target->device->HandleIpcCommand(command);
            if (isManagerCommand && target->facade->answers != before + 1)
            {
                std::abort();  // a manager command left unanswered
            }
            break;
        }
        case 2:
            MDv2::InterProcess::DeserializeModuleState(input);
            break;
        case 3:
            MDv2::InterProcess::DeserializeManagerMappings(input);
            break;
        case 4:
            MDv2::InterProcess::DeserializeManagerDetails(input);
            break;
        case 5:
            if (const auto manager = MDv2::DeviceManager::Parse(input))
            {
                for (const std::string& right : manager->GetRights())
                {
                    manager->HasRight(right);
                    manager->HasRightsManagementRight(right);
                }
                manager->HasRight(input.ToString());
                manager->SetRightsWithheld(true);
                manager->HasRight("manager/unassign");
                manager->HasRightsManagementRight(std::vector<std::string>{"a", "*"});
                manager->GetId();
                if (manager->GetHash() != manager->GetHash())
                {
                    std::abort();  // a hash that depends on more than the message
                }
                manager->Serialize();
            }
            break;
        case 6:
            if (const auto property = MDv2::DeviceProperty::Parse(input))
            {
                property->GetId();
                property->GetData();
                property->GetHash();
                // What was read writes back to a record that reads the same.
                const auto again = MDv2::DeviceProperty::Parse(property->Serialize());
                if (!again || again->GetHash() != property->GetHash() ||
                    again->GetAttachedId() != property->GetAttachedId())
                {
                    std::abort();
                }
            }
            break;
        case 7:
            MDv2::InterProcess::DeserializeManagers(input);
            break;
        default:
            MDv2::InterProcess::DeserializeProperties(input);
            break;
    }
    return 0;
}
