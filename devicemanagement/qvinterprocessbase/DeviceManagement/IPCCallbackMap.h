#pragma once

// The send callbacks of packets that wait for their outcome, keyed by the id
// written into the packet. Ids start at 1; 0 means "no callback".
//
// Thread safety: all operations may be called from any thread; callbacks
// run after the mutex was released, so they may send further packets.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "ipc/qvbcommand/BCommand.h"

namespace qvinterprocessbase::DeviceManagement
{

class IPCCallbackMap
{
public:
    using SendCallback = std::function<void(const boost::system::error_code&, const qvbcommand::BCommand&)>;

    // The new id (counter + 1). Should that id still be waiting, the waiting
    // callback stays and this one is not stored.
    std::uint32_t Add(const SendCallback& callback);
    // Calls and removes the waiting callback; an id not waiting is ignored.
    void Complete(std::uint32_t id, const boost::system::error_code& error, const qvbcommand::BCommand& answer);
    // A received outcome (control-center function 5).
    void HandleSendCallback(const qvbcommand::BCommand& command);
    // Completes every waiting callback, in id order, with "IPC not
    // available". The counter goes on.
    void Clear();

    std::size_t WaitingCount() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, SendCallback> m_callbacks;
    std::uint32_t m_counter = 0;
};

}  // namespace qvinterprocessbase::DeviceManagement
