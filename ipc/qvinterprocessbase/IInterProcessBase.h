#pragma once

// The IPC link to the main daemon as the rest of the program sees it:
// stopping it, sending commands with or without answer callbacks,
// registering command handlers per command class, following its state, and
// the hooks that the service's own client implements.
//
// Thread safety: the public operations may be called from any thread; the
// hooks are called by the client on its I/O threads and strands.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "foundation/qvstd/SignalConnection.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvclientbase/BCommandCallback.h"
#include "ipc/qvinterprocessbase/PrioritizedHandler.h"

namespace qvprocessconnector
{
class ProcessConnector;
}

namespace qvinterprocessbase
{

class IIpcSettings;
class IpcRouterClock;

// Process types are single bits of a 32-bit mask.
namespace ProcessTypes
{
inline constexpr std::uint32_t Service = 0x1;
inline constexpr std::uint32_t TypeWithHook = 0x4;
inline constexpr std::uint32_t Monitoring = 0x8000;
}  // namespace ProcessTypes

// Stop reasons; number and name travel in "Control_DisconnectIPC".
enum DisconnectReason : std::uint32_t
{
    Invalid = 0,
    UserEnd = 1,
    Logoff = 2,
    SystemShutdown = 3,
    TerminatedByNetwork = 4,
    ConnectionClosed = 5,
    ReadFailed = 6,
    ExternalAPITooOld = 7,
    IncompatibleVersion = 8,
    ExternalAPITooNew = 9,
    Maintenance = 10,
    AuthentificationFailed = 11,
    OtherGUIProcessRunning = 12,
};

// The name of reasons 0 to 12; empty for any other value.
std::wstring DisconnectReasonName(std::uint32_t reason);

class IInterProcessBase
{
public:
    enum AdminVerification : int
    {
        AdminVerification_None = 0,
        // The command may leave only after this process proved administrator
        // rights.
        AdminVerification_Required = 1,
    };

    struct ProcessInfo
    {
        std::int32_t pid = 0;
        bool runsAsRoot = false;
        bool flag13 = false;
    };

    using AnswerCallback = qvclientbase::BCommandCallback::Function;
    using ConnectedFunction = std::function<void(const std::shared_ptr<qvprocessconnector::ProcessConnector>&)>;
    using ProcessInitializedFunction = std::function<void(std::uint32_t)>;

    virtual ~IInterProcessBase() = default;

    virtual void ShutDown(std::uint32_t reason, bool final) = 0;
    // SendCommand without callback; a routing value other than -1 becomes
    // optional value 5 of the command's IPC parameter.
    virtual std::uint32_t SendCommandNoCallback(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                                std::int32_t routingValue) = 0;
    // Numbers the command (in place) and sends or queues it; the answer
    // callback completes exactly once unless the link was stopped before.
    // Returns the command number, or 0 when refused because the destination
    // was not connected (with onlyIfConnected).
    virtual std::uint32_t SendCommand(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                      AnswerCallback callback, std::uint32_t timeoutSeconds, bool onlyIfConnected,
                                      AdminVerification adminVerification) = 0;
    virtual void RegisterHandlerForCommand(std::uint8_t commandClass, const std::set<std::uint8_t>& commandTypes,
                                           const IpcPrioritizedHandler& handler) = 0;
    virtual void SetDefaultHandler(std::uint8_t commandClass, const IpcPrioritizedHandler& handler) = 0;
    virtual qvstd::SignalConnection ConnectToIpcConnected(ConnectedFunction function) = 0;
    virtual qvstd::SignalConnection ConnectToProcessInitialized(ProcessInitializedFunction function) = 0;
    virtual std::int32_t GetStopReason() = 0;
    virtual std::shared_ptr<IpcRouterClock> SubscribeToRouterClock() = 0;
    virtual bool IsAdminVerified() = 0;
    virtual bool IsServiceRunningAsRoot() = 0;
    virtual bool IsProcessConnected(std::uint32_t processMask) = 0;
    virtual ProcessInfo GetProcessInfo(std::uint32_t processType) = 0;
    virtual void SetReadyToProcessCommands(bool ready) = 0;
    // Blocks until the link is ready or the attempt was given up.
    virtual std::int32_t ConnectToOtherProcess(std::optional<std::uint16_t> port, bool connectAlways,
                                               bool serviceRunning, std::shared_ptr<IIpcSettings> settings) = 0;
    // Whether a command of this number waits in the send queue for the next
    // ready link (it has not left yet).
    virtual bool IsCommandQueued(std::uint32_t commandNumber) = 0;
    // Takes a command that still waits in the send queue out of it, so it
    // never leaves (its answer callback, if any, is cancelled). False when
    // it is not queued: it has left already, or never waited.
    virtual bool WithdrawQueuedCommand(std::uint32_t commandNumber) = 0;

protected:
    // Hooks and operations of the client's life cycle, in the order the
    // derived clients know them.
    virtual void SetServiceInitFlag(bool) {}
    virtual void OnCommunicationTerminated() = 0;
    virtual void ShutdownInternal(std::uint32_t reason) = 0;
    virtual void StopCommunication(std::uint32_t reason) = 0;
    virtual void OnAfterShutdown() {}
    virtual void ProcessControlCommand(const qvbcommand::BCommandPtr& command) = 0;
    virtual void ProcessClass6Command(const qvbcommand::BCommandPtr&) {}
    virtual void ProcessClass3Command(const qvbcommand::BCommandPtr&) {}
    virtual void ProcessClass26Command(const qvbcommand::BCommandPtr&) {}
    virtual void ProcessClass2Command(const qvbcommand::BCommandPtr&) {}
    virtual void ProcessClass4Command(const qvbcommand::BCommandPtr&) {}
    virtual void ProcessClass12Command(const qvbcommand::BCommandPtr&) {}
    virtual void ProcessClass119Command(const qvbcommand::BCommandPtr&) {}
    virtual void ProcessClass13Command(const qvbcommand::BCommandPtr&) {}
    virtual void ProcessClass128Command(const qvbcommand::BCommandPtr&) {}
    virtual void OnConnectionClosed() = 0;
    virtual void EventConnectFailed() = 0;
    virtual void EventReadFailed() = 0;
    virtual void OnBeforeRetry() {}
    virtual std::uint32_t GetClientNumber() = 0;
    virtual void AddInitIpcParameters(qvbcommand::BCommand& command) = 0;
    virtual void OnServiceResponseRecorded() {}
    virtual void OnProcessType4Initialized() {}
    virtual void ReceivedInitIpc(const qvbcommand::BCommandPtr& command) = 0;
    virtual void ReceivedInitIpcResponse(const qvbcommand::BCommandPtr& command) = 0;
    virtual void AddInitIpcResponseParameters(qvbcommand::BCommand&) {}
    virtual void ReceivedDisconnectIpc(const qvbcommand::BCommandPtr& command) = 0;
    virtual void ReceivedTerminateProcess(const qvbcommand::BCommandPtr& command) = 0;
    virtual void CheckAllProcessesInitialized() = 0;
    virtual void FinalizeConnection() = 0;
    virtual void OnBeforeIpcConnected() {}
};

// Calls ShutDown on the process's IPC object (see SetProcessIpc); nothing
// when it is gone.
void ShutdownIpc(std::uint32_t reason, bool final);
// The process's IPC object, held weakly; the service frame sets it.
void SetProcessIpc(const std::shared_ptr<IInterProcessBase>& ipc);
std::shared_ptr<IInterProcessBase> GetProcessIpc();

}  // namespace qvinterprocessbase
