#pragma once

// Sends commands or data to a remote peer (named by a 64-bit device id)
// through the main daemon, and completes a callback with the main daemon's
// acknowledgement: an error code of a named category and the answer command.
//
// Thread safety: every operation may be called from any thread; callbacks
// run later, on the thread that processes the acknowledgement (or, for a
// local failure, on an I/O worker).

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvbrumletid/MagicBrumletID.h"
#include "ipc/qvsecurenetwork/ContextMap.h"
#include "ipc/qvsecurenetwork/SecureNetworkData.h"

namespace qvinterprocessbase
{
class NetworkCallbackHandle;
}

namespace qvsecurenetwork
{

class ISecureNetwork
{
public:
    using Callback = std::function<void(const boost::system::error_code&, const qvbcommand::BCommand&)>;
    using DataCallback = std::function<void(const SecureNetworkData&)>;

    // Payload kinds.
    static constexpr std::int32_t kPayloadKindCommand = 2;

    virtual ~ISecureNetwork() = default;

    // The destination widened to a device id (zero-extended).
    virtual void SendCommand(qvbrumletid::MagicBrumletID destination, const qvbcommand::BCommand& command,
                             Callback callback) = 0;
    // The serialised command as payload kind 2, with an empty context.
    virtual void SendCommand(const std::int64_t& deviceId, const qvbcommand::BCommand& command, Callback callback) = 0;
    virtual void SendData(qvbrumletid::MagicBrumletID destination, std::int32_t kind, const qvstd::ByteArray& payload,
                          Callback callback) = 0;
    virtual void SendData(const std::int64_t& deviceId, std::int32_t kind, const qvstd::ByteArray& payload,
                          Callback callback) = 0;
    // The one operation that does the work.
    virtual void Send(const std::int64_t& deviceId, std::int32_t kind, const qvstd::ByteArray& payload,
                      Callback callback, const ContextMap& context) = 0;
    // A handle whose release unregisters; empty when the registration could
    // not be sent.
    virtual std::shared_ptr<qvinterprocessbase::NetworkCallbackHandle> RegisterBCommandCallback(
        std::uint8_t commandClass, DataCallback callback) = 0;
};

}  // namespace qvsecurenetwork
