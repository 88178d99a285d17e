#pragma once

// Handles of registrations for data that remote peers send: releasing one
// ends the observation.
//
// Thread safety: Release may be called from any thread.

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <memory>

#include "foundation/qvstd/SignalConnection.h"

namespace qvinterprocessbase
{

class IInterProcessBase;

class NetworkCallbackHandleBase
{
public:
    explicit NetworkCallbackHandleBase(qvstd::SignalConnection connection) : m_connection(std::move(connection)) {}
    virtual ~NetworkCallbackHandleBase() { m_connection.Release(); }
    NetworkCallbackHandleBase(const NetworkCallbackHandleBase&) = delete;
    NetworkCallbackHandleBase& operator=(const NetworkCallbackHandleBase&) = delete;

    // Disconnects the slot.
    virtual void Release() { m_connection.Disconnect(); }

private:
    qvstd::SignalConnection m_connection;
};

// A registration of the secure-network relay. Release (and destruction)
// also tells the main daemon (command 79) while there is an IPC object.
class NetworkCallbackHandle final : public NetworkCallbackHandleBase
{
public:
    using IpcAccessor = std::function<std::shared_ptr<IInterProcessBase>()>;

    NetworkCallbackHandle(qvstd::SignalConnection connection, const boost::uuids::uuid& registrationId,
                          IpcAccessor ipc);
    ~NetworkCallbackHandle() override;

    void Release() override;
    const boost::uuids::uuid& GetRegistrationId() const { return m_registrationId; }

private:
    const boost::uuids::uuid m_registrationId;
    const IpcAccessor m_ipc;
};

}  // namespace qvinterprocessbase
