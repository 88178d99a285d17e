#pragma once

// The one control-center link of the process: builds and sends the
// control-center commands (type 71, class 1, function number in parameter
// 1) to the main daemon, keeps the callbacks that wait for answers, and
// dispatches every received control-center command by its function number.
//
// Every callback completes at most once; a send that fails completes its
// callbacks at once on the caller's thread. A request that waits for its
// answering function (owners, keys, replies, functions 13, 16 and 17) ends
// after kRequestTimeout at the latest, or when the link drops; a plain
// answer of the IPC layer on the way does not end the wait. A request that
// ends so while it still waits in the IPC send queue is taken out of it, so
// it never leaves after its caller was told it failed.
//
// Managed-device packets (class 14, type 31) carry a command encrypted for
// the stored account: AES-GCM under a key wrapped with the account's RSA
// key. Key material is never logged and is overwritten once used.
//
// Thread safety: every operation may be called from any thread. Each table
// has its own mutex; none is held while a callback runs or a command is
// sent, and no two are held together.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "devicemanagement/qvclientbase/DeviceManagement/ControlCenterImplementationInterface.h"
#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterProtocol.h"
#include "devicemanagement/qvinterprocessbase/DeviceManagement/IPCCallbackMap.h"
#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvstd/Signal.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "ipc/qvrcmd/RCmdAckContent.h"

namespace qvinterprocessbase::DeviceManagement
{

class ControlCenterIPCImplementation final
    : public qvclientbase::DeviceManagement::ControlCenterImplementationInterface,
      public std::enable_shared_from_this<ControlCenterIPCImplementation>
{
public:
    using IpcAccessor = std::function<std::shared_ptr<IInterProcessBase>()>;

    static constexpr std::uint8_t kCommandType = kCcCommandType;
    static constexpr std::uint8_t kCommandClass = kCcCommandClass;
    static constexpr std::chrono::seconds kRequestTimeout{180};

    // The current account of managed-device packets; null: none.
    using AccountSource = std::function<std::shared_ptr<AccountInfo>()>;

    // `ipc` finds the IPC object for each send; null: the process's.
    // `timers` time the requests whose IPC-level answer came before their
    // answering function; null: the process-wide I/O service's.
    static std::shared_ptr<ControlCenterIPCImplementation> Create(
        IpcAccessor ipc = {}, std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers = {});

    // ---- ControlCenterImplementationInterface ------------------------------
    HandlePtr OtherSideOperation() override;
    void SendPacket(std::uint32_t destination, const qvbcommand::BCommand& command, const SendCallback& onSent,
                    const std::shared_ptr<AccountInfo>& account) override;
    void SendPacketToAccount(std::int64_t destination, const qvbcommand::BCommand& command, const SendCallback& onSent,
                             std::int32_t value, const std::shared_ptr<AccountInfo>& account) override;
    void SendPacketWithReply(std::int64_t destination, const qvbcommand::BCommand& command,
                             const std::shared_ptr<AccountInfo>& account, const ReplyCallback& onReply,
                             const SendCallback& onSent) override;
    void SendEncryptedPacket(const std::int64_t& destination, std::int32_t value1, std::int32_t value2,
                             const boost::uuids::uuid& targetId, const qvbcommand::BCommand& command,
                             const SendCallback& onSent) override;
    void AddOwner(std::uint32_t first, std::int32_t second, std::int32_t third,
                  const std::shared_ptr<qvencrypt::ICryptoKey>& key, const ResultCallback& callback) override;
    void SendFunction7(std::uint32_t first, std::uint32_t second) override;
    void DeleteAllManagers(const ResultCallback& callback) override;
    void IgnoredOperation() override {}
    void RequestFunction17(bool flag, const ResultCallback& callback) override;
    void RequestFunction13(const boost::uuids::uuid& id, const ValueCallback& callback) override;
    void GetKey(const boost::uuids::uuid& id, const KeyCallback& callback) override;
    void RequestFunction16(const FlagCallback& callback) override;
    void SendFunction15(std::uint32_t first, std::uint32_t second) override;

    // ---- the link -----------------------------------------------------------
    // Registers a callback for packets of (class, type); empty when the
    // registration could not be sent.
    HandlePtr RegisterPacketCallback(std::uint8_t commandClass, std::uint8_t commandType,
                                     const PacketCallback& callback);
    // A received control-center command.
    void HandleIpcCommand(const qvbcommand::BCommand& command);
    // At the end of the IPC link: pending send callbacks complete with "IPC
    // not available"; packet callbacks receive nothing any more. Waiting
    // requests stay.
    void ClearCallbacks();
    // When the link drops: only the pending send callbacks complete, with
    // "IPC not available" (their outcome can no longer arrive).
    void ClearSendCallbacks();
    // When the link drops: every waiting request completes as not
    // connected ("IPC not available" where its callback takes a code, the
    // empty value otherwise); its answer can no longer arrive.
    void EndWaitingRequests();

    void SetAccountSource(AccountSource source);
    // Decrypted managed-device commands of (class, type) reach the callback
    // while the connection is held.
    qvstd::SignalConnection RegisterManagedDeviceCallback(std::uint8_t commandClass, std::uint8_t commandType,
                                                          const PacketCallback& callback);

    std::size_t PendingSendCallbacks() const { return m_sendCallbacks.WaitingCount(); }
    std::size_t PacketCallbackEntries() const;

    // Not for direct use; see Create.
    ControlCenterIPCImplementation(IpcAccessor ipc, std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers);

private:
    enum class Mode
    {
        Plain,
        Connected,
        Verified,
    };

    template <typename Callback>
    class RequestTable
    {
    public:
        // A request taken out of its table.
        struct Taken
        {
            Callback callback;
            // Its IPC command number; 0 before it was sent.
            std::uint32_t commandNumber = 0;
        };

        // None when no id could be drawn (logged). The request's deadline
        // is kRequestTimeout from now.
        std::optional<boost::uuids::uuid> Add(const Callback& callback);
        // Notes the number the IPC layer gave the request's command.
        void SetCommandNumber(const boost::uuids::uuid& id, std::uint32_t number);
        // When the request still waits without a timer of its own: a timer
        // from `timers` that calls `expired` at its deadline. False when it
        // no longer waits.
        bool StartTimer(const boost::uuids::uuid& id, qvasyncwrapper::IDeadlineTimerFactory& timers,
                        qvasyncwrapper::IDeadlineTimer::WaitHandler expired);
        // Ends the request's own timer, if any.
        std::optional<Taken> Take(const boost::uuids::uuid& id);
        std::map<boost::uuids::uuid, Taken> TakeAll();

    private:
        struct Waiting
        {
            Callback callback;
            std::uint32_t commandNumber = 0;
            std::chrono::steady_clock::time_point deadline;
            std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
        };

        std::mutex m_mutex;
        std::map<boost::uuids::uuid, Waiting> m_waiting;
    };

    using PacketSignal = qvstd::DirectSignal<void(const CallbackData&)>;
    using PacketKey = std::tuple<std::uint8_t, std::uint8_t, boost::uuids::uuid>;

    std::uint32_t Send(qvbcommand::BCommand& command, Mode mode, IInterProcessBase::AnswerCallback watcher = {}) const;
    // Sends a request of `table` under `id` with its watcher and notes its
    // command number; returns it (0: not sent).
    template <typename Callback, typename Fail>
    std::uint32_t SendRequest(qvbcommand::BCommand& command, Mode mode,
                              RequestTable<Callback> ControlCenterIPCImplementation::*table,
                              const boost::uuids::uuid& id, Fail fail);
    // Takes a failed request's command out of the IPC send queue.
    void Withdraw(std::uint32_t commandNumber) const;
    qvasyncwrapper::IDeadlineTimerFactory& Timers();
    // The packet sends without a reply: `fill` writes the function's
    // parameters (a failure there reports an internal error to onSent), then
    // onSent is stored under `sendCallbackParam` and the packet leaves in
    // connected mode; a packet that cannot leave completes onSent with
    // "IPC not available".
    template <typename Fill>
    void SendPacketOf(CcFunction function, const wchar_t* caller, std::uint8_t sendCallbackParam,
                      const SendCallback& onSent, Fill&& fill);
    // The answer callback of a request: takes the request out of its table
    // and fails it when the command was not delivered (time-out, link
    // stop, access denied). An answer the IPC layer hands here instead of
    // dispatching it is dispatched from here; when that was not the
    // answering function, the request's own timer keeps its deadline.
    template <typename Callback, typename Fail>
    IInterProcessBase::AnswerCallback Watch(RequestTable<Callback> ControlCenterIPCImplementation::*table,
                                            const boost::uuids::uuid& id, Fail fail);
    // Takes the request out of its table, withdraws its command and calls
    // `fail` with the callback and the result; nothing when it no longer
    // waits.
    template <typename Callback, typename Fail>
    void FailRequest(RequestTable<Callback> ControlCenterIPCImplementation::*table, const boost::uuids::uuid& id,
                     const Fail& fail, qvclientbase::BCommandCallback::CallbackResult result);
    void HandleManagedDeviceCommand(CallbackData record);
    void HandlePacket(const qvbcommand::BCommand& command);
    void HandlePacketAck(const qvrcmd::RCmdAckContent& content, std::uint32_t ackId,
                         const boost::uuids::uuid& callbackId);
    void ErasePacketEntry(const PacketKey& key);

    // Request answers by function number.
    void AnswerReply(const qvbcommand::BCommand& command);
    void AnswerFunction13(const qvbcommand::BCommand& command);
    void AnswerFunction16(const qvbcommand::BCommand& command);
    void AnswerFunction17(const qvbcommand::BCommand& command);
    void AnswerGetKey(const qvbcommand::BCommand& command);
    void AnswerAddOwner(const qvbcommand::BCommand& command);
    void AnswerDeleteAllManagers(const qvbcommand::BCommand& command);

    const IpcAccessor m_ipc;

    std::mutex m_timersMutex;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_timers;

    mutable std::mutex m_packetMutex;
    std::map<PacketKey, std::shared_ptr<PacketSignal>> m_packetCallbacks;

    mutable std::mutex m_managedDeviceMutex;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<PacketSignal>> m_managedDeviceCallbacks;

    IPCCallbackMap m_sendCallbacks;

    RequestTable<ReplyCallback> m_replies;
    RequestTable<KeyCallback> m_keyRequests;
    RequestTable<ValueCallback> m_function13Requests;
    RequestTable<FlagCallback> m_function16Requests;
    RequestTable<ResultCallback> m_addOwnerRequests;
    RequestTable<ResultCallback> m_deleteAllManagersRequests;
    RequestTable<ResultCallback> m_function17Requests;

    std::mutex m_accountMutex;
    AccountSource m_accountSource;
};

}  // namespace qvinterprocessbase::DeviceManagement
