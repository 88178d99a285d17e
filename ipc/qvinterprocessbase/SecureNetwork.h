#pragma once

// The secure-network relay: the process-wide ISecureNetwork over the IPC
// link. Every item goes to the main daemon as control command 75; the main
// daemon delivers it and returns command 76, which completes the sender's
// callback.
//
// Every send completes its callback exactly once: with the acknowledgement;
// with "SecureNetwork" 8 ("Timeout") when no acknowledgement came within the
// send's time-out (the context's time-out plus a margin, else a default);
// with "SecureNetwork" 5 ("Connection error") when the link dropped after the
// command had left (commands still waiting in the IPC client's queue wait
// for the next link) or when there is no IPC object; with "SecureNetwork" 13
// ("Shutdown") when the relay is destroyed first.
//
// Thread safety: every operation may be called from any thread; callbacks run
// without any lock of the relay held.

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvstd/Nn.h"
#include "foundation/qvstd/Signal.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "ipc/qvinterprocessbase/NetworkCallbackHandle.h"
#include "ipc/qvinterprocessbase/SecureNetworkProtocol.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"

namespace qvinterprocessbase
{

class InterProcessBase;

class ISecureNetworkIPC : public qvsecurenetwork::ISecureNetwork
{
public:
    // A received command 76 (class 1).
    virtual void HandleAcknowledge(const qvbcommand::BCommand& acknowledgement) = 0;
};

struct SecureNetworkOptions
{
    // The IPC object commands go through; null: the process's (GetProcessIpc).
    std::function<std::shared_ptr<IInterProcessBase>()> ipc;
    // Null: the process-wide I/O service.
    std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory;
    // Runs completions that must not run inside a send; null: the
    // process-wide I/O service.
    std::shared_ptr<qvasyncwrapper::IDispatcher> dispatcher;
    std::chrono::milliseconds defaultTimeout{60000};
    std::chrono::milliseconds timeoutMargin{5000};
};

class SecureNetwork final : public ISecureNetworkIPC, public std::enable_shared_from_this<SecureNetwork>
{
public:
    static constexpr std::uint8_t kCommandClass = ipc_control::kCommandClass;
    static constexpr std::uint8_t kSendType = ipc_control::ToByte(ipc_control::ControlType::kSecureNetworkSend);
    static constexpr std::uint8_t kAcknowledgeType =
        ipc_control::ToByte(ipc_control::ControlType::kSecureNetworkAcknowledge);
    static constexpr std::uint8_t kRegisterType = ipc_control::ToByte(ipc_control::ControlType::kSecureNetworkRegister);
    static constexpr std::uint8_t kReleaseType = ipc_control::ToByte(ipc_control::ControlType::kSecureNetworkRelease);

    // The process-wide relay, created when none is alive.
    static qvstd::nn<std::shared_ptr<SecureNetwork>> GetInstance();

    SecureNetwork();
    explicit SecureNetwork(SecureNetworkOptions options);
    ~SecureNetwork() override;
    SecureNetwork(const SecureNetwork&) = delete;
    SecureNetwork& operator=(const SecureNetwork&) = delete;

    void SendCommand(qvbrumletid::MagicBrumletID destination, const qvbcommand::BCommand& command,
                     Callback callback) override;
    void SendCommand(const std::int64_t& deviceId, const qvbcommand::BCommand& command, Callback callback) override;
    void SendData(qvbrumletid::MagicBrumletID destination, std::int32_t kind, const qvstd::ByteArray& payload,
                  Callback callback) override;
    void SendData(const std::int64_t& deviceId, std::int32_t kind, const qvstd::ByteArray& payload,
                  Callback callback) override;
    void Send(const std::int64_t& deviceId, std::int32_t kind, const qvstd::ByteArray& payload, Callback callback,
              const qvsecurenetwork::ContextMap& context) override;
    std::shared_ptr<NetworkCallbackHandle> RegisterBCommandCallback(std::uint8_t commandClass,
                                                                    DataCallback callback) override;

    void HandleAcknowledge(const qvbcommand::BCommand& acknowledgement) override;

    // The link to the main daemon dropped: sends that had left complete with
    // "Connection error"; those still queued in the IPC client stay.
    void HandleLinkDropped();
    // Calls HandleLinkDropped whenever the client's link drops.
    void ObserveLinkOf(InterProcessBase& ipc);

    std::size_t GetPendingCount() const;

private:
    struct PendingSend
    {
        Callback callback;
        std::uint32_t commandNumber = 0;
        std::uint64_t sequence = 0;
        std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
    };

    std::shared_ptr<IInterProcessBase> Ipc() const;
    void HandleTimeout(std::uint32_t callbackId, std::uint64_t sequence, const boost::system::error_code& error);
    void CompleteLater(Callback callback, boost::system::error_code error);

    const SecureNetworkOptions m_options;
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_timerFactory;

    mutable std::mutex m_mutex;
    std::map<std::uint32_t, PendingSend> m_pending;
    // Wraps after 2^32 sends; ids still pending are skipped.
    std::uint32_t m_nextCallbackId = 0;
    std::uint64_t m_nextSequence = 0;

    std::mutex m_registrationMutex;
    std::map<boost::uuids::uuid, std::shared_ptr<qvstd::DirectSignal<void(const qvsecurenetwork::SecureNetworkData&)>>>
        m_registrations;
};

}  // namespace qvinterprocessbase
