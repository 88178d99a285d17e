/*
 * Declares an IPC object with no connection behind it. Sends, handler registrations and queue
 * queries are recorded or answered from state under one mutex; the rest of the interface does
 * nothing or returns a fixed value. A test sets up refusals and queued numbers first, runs the
 * component, then reads the lists.
 */
#pragma once

// An IInterProcessBase that records what is handed to it, for tests of
// components that send through the IPC object (the relay, handlers).
// SendCommand numbers the command as the real client does (keeping a number
// the sender gave) and keeps it.
//
// Thread-safe: every operation takes the object's mutex (never while a
// callback runs).

#include <mutex>
#include <set>
#include <vector>

#include "ipc/qvinterprocessbase/IInterProcessBase.h"

namespace qvtesting
{

class RecordingInterProcess final : public qvinterprocessbase::IInterProcessBase
{
public:
    // One accepted send with its arguments as given; the command copy already holds its number.
    // The callback is kept so that a test can play the answer.
    struct Sent
    {
        qvbcommand::BCommand command;
        std::uint32_t destinationMask = 0;
        AnswerCallback callback;
        std::uint32_t timeoutSeconds = 0;
        bool onlyIfConnected = false;
        AdminVerification adminVerification = AdminVerification_None;
    };
    // One call of RegisterHandlerForCommand. Nothing here invokes the handler, so a test that
    // wants a command handled calls it through this copy.
    struct Registration
    {
        std::uint8_t commandClass = 0;
        std::set<std::uint8_t> types;
        qvinterprocessbase::IpcPrioritizedHandler handler;
    };

    std::vector<Sent> SentCommands() const;
    std::vector<Registration> Registrations() const;
    // SendCommand answers 0 (refused) while set.
    void RefuseSends(bool refuse);
    // IsCommandQueued answers true for these numbers.
    void SetQueued(std::set<std::uint32_t> numbers);

    void ShutDown(std::uint32_t, bool) override {}
    // Shares the numbering, refusal and recording of SendCommand; the entry has an empty callback
    // and timeout 0, and the last argument leaves no trace.
    std::uint32_t SendCommandNoCallback(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                        std::int32_t) override
    {
        return SendCommand(command, destinationMask, {}, 0, false, AdminVerification_None);
    }
    std::uint32_t SendCommand(qvbcommand::BCommand& command, std::uint32_t destinationMask, AnswerCallback callback,
                              std::uint32_t timeoutSeconds, bool onlyIfConnected,
                              AdminVerification adminVerification) override;
    void RegisterHandlerForCommand(std::uint8_t commandClass, const std::set<std::uint8_t>& commandTypes,
                                   const qvinterprocessbase::IpcPrioritizedHandler& handler) override;
    // Dropped, so default handlers do not appear in Registrations.
    void SetDefaultHandler(std::uint8_t, const qvinterprocessbase::IpcPrioritizedHandler&) override {}
    // The function is discarded and never called, so code that waits for this signal gets no event
    // from here.
    qvstd::SignalConnection ConnectToIpcConnected(ConnectedFunction) override { return {}; }
    qvstd::SignalConnection ConnectToProcessInitialized(ProcessInitializedFunction) override { return {}; }
    std::int32_t GetStopReason() override { return 0; }
    // Code under test gets no clock from here and must handle null.
    std::shared_ptr<qvinterprocessbase::IpcRouterClock> SubscribeToRouterClock() override { return nullptr; }
    bool IsAdminVerified() override { return false; }
    bool IsServiceRunningAsRoot() override { return true; }
    // Any process counts as connected, so code that checks this first goes on to send.
    bool IsProcessConnected(std::uint32_t) override { return true; }
    ProcessInfo GetProcessInfo(std::uint32_t) override { return {}; }
    void SetReadyToProcessCommands(bool) override {}
    std::int32_t ConnectToOtherProcess(std::optional<std::uint16_t>, bool, bool,
                                       std::shared_ptr<qvinterprocessbase::IIpcSettings>) override
    {
        return 0;
    }
    bool IsCommandQueued(std::uint32_t commandNumber) override;
    // Forgets a number set by SetQueued; the numbers withdrawn are kept.
    bool WithdrawQueuedCommand(std::uint32_t commandNumber) override;
    std::vector<std::uint32_t> WithdrawnCommands() const;

protected:
    void OnCommunicationTerminated() override {}
    void ShutdownInternal(std::uint32_t) override {}
    void StopCommunication(std::uint32_t) override {}
    void ProcessControlCommand(const qvbcommand::BCommandPtr&) override {}
    void OnConnectionClosed() override {}
    void EventConnectFailed() override {}
    void EventReadFailed() override {}
    std::uint32_t GetClientNumber() override { return 0; }
    void AddInitIpcParameters(qvbcommand::BCommand&) override {}
    void ReceivedInitIpc(const qvbcommand::BCommandPtr&) override {}
    void ReceivedInitIpcResponse(const qvbcommand::BCommandPtr&) override {}
    void ReceivedDisconnectIpc(const qvbcommand::BCommandPtr&) override {}
    void ReceivedTerminateProcess(const qvbcommand::BCommandPtr&) override {}
    void CheckAllProcessesInitialized() override {}
    void FinalizeConnection() override {}

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<Sent> m_sent;
    std::vector<Registration> m_registrations;
    // Changed only by SetQueued, which replaces the whole set, and by WithdrawQueuedCommand.
    std::set<std::uint32_t> m_queued;
    std::vector<std::uint32_t> m_withdrawn;
    bool m_refuse = false;
    // Raised before use, so the first number given out is 1001.
    std::uint32_t m_nextNumber = 1000;
};

}  // namespace qvtesting
