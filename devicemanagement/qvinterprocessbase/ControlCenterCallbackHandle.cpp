/*
 * Ends one packet-callback registration in the three places that know it: the signal connection
 * handed to the base class, the link's table entry, reached through an eraser function, and the
 * main daemon, reached through a command. Release works through them in that order, and the
 * destructor takes the same path. The IPC object is fetched through an accessor at each release
 * instead of being held, so the local part still works when there is none.
 */
#include "devicemanagement/qvinterprocessbase/ControlCenterCallbackHandle.h"

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterProtocol.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvinterprocessbase
{

ControlCenterCallbackHandle::ControlCenterCallbackHandle(std::uint8_t commandClass, std::uint8_t commandType,
                                                         const boost::uuids::uuid& callbackId,
                                                         qvstd::SignalConnection connection, IpcAccessor ipc,
                                                         EntryEraser eraseEntry)
    : NetworkCallbackHandleBase(std::move(connection)),
      m_commandClass(commandClass),
      m_commandType(commandType),
      m_callbackId(callbackId),
      m_ipc(std::move(ipc)),
      m_eraseEntry(std::move(eraseEntry))
{
    QV_LOG(qvapplog::LogLevel::Verbose,
           L"qvclientbase::ControlCenterCallbackHandle created (Command Type: %1%, Command Class: %2%, "
           L"Command UUID: "
           L"%3%)",
           static_cast<unsigned>(m_commandType), static_cast<unsigned>(m_commandClass),
           qvstd::UuidToWString(m_callbackId, qvstd::UuidStyleBraces));
}

ControlCenterCallbackHandle::~ControlCenterCallbackHandle()
{
    // Has to happen here: the eraser and the accessor are members of this class and are gone by
    // the time the base destructor runs.
    Release();
    QV_LOG(qvapplog::LogLevel::Verbose,
           L"qvclientbase::ControlCenterCallbackHandle destroyed (Command Type: %1%, Command Class: %2%, "
           L"Command "
           L"UUID: %3%)",
           static_cast<unsigned>(m_commandType), static_cast<unsigned>(m_commandClass),
           qvstd::UuidToWString(m_callbackId, qvstd::UuidStyleBraces));
}

void ControlCenterCallbackHandle::Release()
{
    NetworkCallbackHandleBase::Release();
    // The table entry goes with the first release, so it never outlives the
    // registration.
    if (!m_entryErased.exchange(true) && m_eraseEntry)
    {
        // The exchange lets one of several concurrent releases through, so the eraser runs at most
        // once.
        m_eraseEntry();
    }
    // The main daemon is told at every release, the one in the destructor
    // included: it counts on hearing of each.
    const std::shared_ptr<IInterProcessBase> ipc = m_ipc ? m_ipc() : nullptr;
    if (!ipc)
    {
        QV_LOG(qvapplog::LogLevel::Verbose,
               L"ControlCenterCallbackHandle::ControlCenterCallbackHandle ipcBase is NULL");
        // Nobody to tell; the callback and the table entry are already gone at this point.
        return;
    }
    namespace param = DeviceManagement::cc_packet_callback;
    qvbcommand::BCommand release(DeviceManagement::kCcCommandType, DeviceManagement::kCcCommandClass, nullptr);
    release.SetParamInt32(DeviceManagement::kFunction,
                          static_cast<std::int32_t>(DeviceManagement::CcFunction::kReleasePacketCallback));
    // The same three values, in the same widths, as in the registration command: the type in 8
    // bits, the class widened to 32.
    release.SetParamUInt8(param::kCommandType, m_commandType);
    release.SetParamUInt32(param::kCommandClass, m_commandClass);
    release.SetParamUuid(param::kCallbackId, m_callbackId);
    ipc->SendCommand(release, ProcessTypes::Service, {}, 0, false, IInterProcessBase::AdminVerification_None);
}

}  // namespace qvinterprocessbase
