#pragma once

// The acknowledgement (command type 37, class 18) that answers every
// monitoring request: parameter 1 the result code (signed 32-bit, a
// "RemoteManagement" value, 0 success), parameter 2 optionally one
// serialised answer command.
//
// Thread safety: AckWrapper objects are immutable once built and may be
// called from any thread; CreateAck and RegisterIpcHooks too.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"

namespace RemoteManagementHelper
{

inline constexpr std::uint8_t kAckCommandType = 37;
inline constexpr std::uint8_t kAckCommandClass = 18;
inline constexpr std::uint8_t kAckParamResult = 1;
inline constexpr std::uint8_t kAckParamPayload = 2;

// Unwraps the answer to a monitoring request and calls the wrapped callback
// exactly once (nothing when it is empty):
// - a failing error code passes on unchanged, with an empty command;
// - an acknowledgement gives the "RemoteManagement" code of its result and
//   the command in its payload (empty without one); a payload that does not
//   parse gives "RemoteManagement" 8 and an empty command;
// - any other answer gives "RemoteManagement" 8 and an empty command.
class AckWrapper
{
public:
    using Callback = std::function<void(const boost::system::error_code&, const qvbcommand::BCommand&)>;

    explicit AckWrapper(Callback callback) : m_callback(std::move(callback)) {}

    void operator()(const boost::system::error_code& error, const qvbcommand::BCommand& answer) const;

    // The same, for a callback given per call.
    static void Unwrap(const Callback& callback, const boost::system::error_code& error,
                       const qvbcommand::BCommand& answer);

private:
    Callback m_callback;
};

// An acknowledgement with the result code and, when not empty, the payload
// (shared, not copied).
qvbcommand::BCommand CreateAck(std::int32_t resultCode, const qvstd::ByteArray& payload);

// Hands the IPC layer what it needs of this layer: the "ManagedDevice"
// and "RemoteManagement" categories for parsing category names, and
// AckWrapper for the command sender. The start-up code calls it once before
// the IPC link is used.
void RegisterIpcHooks();

}  // namespace RemoteManagementHelper
