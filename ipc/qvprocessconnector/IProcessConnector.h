#pragma once

// The link to one peer process as its owner (the IPC client) sees it.
//
// Thread safety: SendCommand and SendAuthCommand may be called from any
// thread; completions, closes and events run on the connector's strand.
// GetNextCommand belongs on that strand too (the owner calls it from the
// data event).

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include <cryptopp/cryptlib.h>

#include "foundation/qvasyncwrapper/IStrand.h"
#include "ipc/qvbcommand/BCommand.h"

namespace qvprocessconnector
{

class ProcessConnector;

class IProcessConnector
{
public:
    enum EventFuncError : int
    {
        // Connected, and every time new bytes have arrived.
        EventFuncError_NoError = 0,
        // The connect failed with an error that is not a broken link.
        EventFuncError_ConnectFailed = 1,
        // A read or write failed, or a received frame was refused.
        EventFuncError_ReadFailed = 2,
        // The peer closed the connection in an orderly way.
        EventFuncError_Closed = 3,
        // A broken link while the broken-link retry flag is set.
        EventFuncError_Retry = 4,
    };

    using EventFunction = std::function<void(std::weak_ptr<ProcessConnector>, EventFuncError)>;

    // The IPC authentication status the owner keeps here.
    enum IPCAuthStatus : std::int32_t
    {
        AuthNotStarted = 0,
        Authenticating = 1,
        Authorized = 2,
    };

    enum ConnectorKind : int
    {
        ConnectorKind_Tcp = 1,
    };

    virtual ~IProcessConnector() = default;

    // The next complete command, or null when more bytes are needed or the
    // link was refused (then it closes with EventFuncError_ReadFailed).
    virtual qvbcommand::BCommandPtr GetNextCommand() = 0;
    // Queues the command for sending. Refused (false, logged) before the
    // link is authorised: until then only authentication commands leave.
    virtual bool SendCommand(const qvbcommand::BCommand& command) = 0;
    // Queues an authentication command ("Control_IPCAuth"); refuses any
    // other command.
    virtual bool SendAuthCommand(const qvbcommand::BCommand& command) = 0;
    // Ends sending; the peer sees the end of the stream.
    virtual void Stop() = 0;
    virtual std::int32_t GetPeerProcessId() const = 0;
    virtual void SetPeerProcessId(std::int32_t processId) = 0;
    virtual std::int32_t GetPeerProcessType() const = 0;
    virtual void SetPeerProcessType(std::int32_t processType) = 0;
    virtual bool GetOwnerFlag1() const = 0;
    virtual void SetOwnerFlag1(bool value) = 0;
    virtual bool IsStopped() const = 0;
    // Closes on the strand (inline when already there); a reason other than
    // 0 is reported through the event function, which is cleared either way,
    // so no event follows a close.
    virtual void CloseConnection(EventFuncError reason) = 0;
    virtual int GetConnectorKind() const = 0;
    // The running MD5 of the authentication; only the owner touches it, on
    // the strand.
    virtual CryptoPP::HashTransformation& GetAuthHash() = 0;
    virtual std::int32_t GetIPCAuthStatus() const = 0;
    virtual void SetIPCAuthStatus(std::int32_t status) = 0;
    virtual void SetBrokenLinkRetry(bool retry) = 0;
    virtual std::shared_ptr<qvasyncwrapper::IStrand> GetStrand() const = 0;
    virtual void SetOwnerFlag2(bool value) = 0;
    virtual bool GetOwnerFlag2() const = 0;
    virtual void SetOwnerFlag3(bool value) = 0;
    virtual bool GetOwnerFlag3() const = 0;
    // Whether the error means a broken link (ignoring the retry flag).
    virtual bool IsBrokenLinkError(const boost::system::error_code& error) const = 0;
};

}  // namespace qvprocessconnector
