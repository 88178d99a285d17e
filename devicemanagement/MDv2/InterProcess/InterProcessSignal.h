#pragma once

// A signal that stands for one subscription or registration at the main
// daemon: destroying it ends that subscription there (function 1 with its
// id) while the facade lives.
//
// Thread safety: as qvstd::DirectSignal; destroyed by its one owner.

#include <boost/uuid/uuid.hpp>
#include <memory>

#include "devicemanagement/MDv2/Dependencies/IManagedDeviceIpcFacade.h"
#include "devicemanagement/qvhelper/ManagedDeviceV2Internal.h"
#include "foundation/qvstd/Signal.h"

namespace MDv2::InterProcess
{

// The end-of-subscription message for an id.
inline void SendEndOfSubscription(Dependencies::IManagedDeviceIpcFacade& facade, const boost::uuids::uuid& id)
{
    namespace md = qvhelper::ManagedDeviceV2Internal;
    qvbcommand::BCommand command(md::kCommandType, md::kCommandClass, nullptr);
    command.SetParamUInt32(md::Param::kFunction, static_cast<std::uint32_t>(md::Function::kEndOfSubscription));
    command.SetParamUInt32(md::Param::kFunctionType, static_cast<std::uint32_t>(md::FunctionType::kRequest));
    command.SetParamUuid(md::Param::kEndedId, id);
    facade.SendCommand(command, md::kDestinationMainDaemon, {});
}

template <typename Signature>
class InterProcessSignal final : public qvstd::DirectSignal<Signature>
{
public:
    InterProcessSignal(const boost::uuids::uuid& id, std::weak_ptr<Dependencies::IManagedDeviceIpcFacade> facade)
        : m_id(id), m_facade(std::move(facade))
    {
    }
    InterProcessSignal(const InterProcessSignal&) = delete;
    InterProcessSignal& operator=(const InterProcessSignal&) = delete;

    ~InterProcessSignal()
    {
        if (m_id.is_nil())
        {
            return;
        }
        if (const auto facade = m_facade.lock())
        {
            SendEndOfSubscription(*facade, m_id);
        }
    }

    const boost::uuids::uuid& GetId() const noexcept { return m_id; }

private:
    const boost::uuids::uuid m_id;
    const std::weak_ptr<Dependencies::IManagedDeviceIpcFacade> m_facade;
};

}  // namespace MDv2::InterProcess
