#pragma once

// What every connector keeps for its owner: the peer's id and type, the
// authentication status and hash, byte counters and flags.

#include <atomic>
#include <memory>
#include <mutex>

#ifndef CRYPTOPP_ENABLE_NAMESPACE_WEAK
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#endif
#include <cryptopp/md5.h>

#include "ipc/qvprocessconnector/IProcessConnector.h"

namespace qvprocessconnector
{

class ProcessConnector : public IProcessConnector, public std::enable_shared_from_this<ProcessConnector>
{
public:
    std::int32_t GetPeerProcessId() const override { return m_peerProcessId.load(); }
    void SetPeerProcessId(std::int32_t processId) override { m_peerProcessId.store(processId); }
    std::int32_t GetPeerProcessType() const override { return m_peerProcessType.load(); }
    void SetPeerProcessType(std::int32_t processType) override { m_peerProcessType.store(processType); }
    bool GetOwnerFlag1() const override { return m_ownerFlag1.load(); }
    void SetOwnerFlag1(bool value) override { m_ownerFlag1.store(value); }
    bool IsStopped() const override { return m_stopped.load(); }
    CryptoPP::HashTransformation& GetAuthHash() override { return m_authHash; }
    std::int32_t GetIPCAuthStatus() const override { return m_IPCAuthStatus.load(); }
    void SetIPCAuthStatus(std::int32_t status) override { m_IPCAuthStatus.store(status); }
    void SetBrokenLinkRetry(bool retry) override { m_brokenLinkRetry.store(retry); }
    void SetOwnerFlag2(bool value) override { m_ownerFlag2.store(value); }
    bool GetOwnerFlag2() const override { return m_ownerFlag2.load(); }
    void SetOwnerFlag3(bool value) override { m_ownerFlag3.store(value); }
    bool GetOwnerFlag3() const override { return m_ownerFlag3.load(); }

    // The authentication hash as its concrete type, so the owner can copy
    // the running state.
    CryptoPP::Weak::MD5& GetAuthMd5() { return m_authHash; }

    std::uint64_t GetBytesSent() const { return m_bytesSent.load(); }
    std::uint64_t GetBytesReceived() const { return m_bytesReceived.load(); }

protected:
    explicit ProcessConnector(EventFunction eventFunction) : m_EventFunction(std::move(eventFunction)) {}

    // Calls the event function when one is set; never under a lock.
    void CallEventFunction(EventFuncError event);
    bool HasEventFunction() const;
    // Takes the event function out, so that no event follows.
    EventFunction TakeEventFunction();
    bool GetBrokenLinkRetry() const { return m_brokenLinkRetry.load(); }
    // Logs the refusal and answers false when the status does not allow
    // a command of this kind.
    bool CheckIPCStatusForNonAuthCommand(const qvbcommand::BCommand& command) const;
    bool CheckIPCStatusForAuthCommand(const qvbcommand::BCommand& command) const;

    std::atomic<std::uint64_t> m_bytesSent{0};
    std::atomic<std::uint64_t> m_bytesReceived{0};
    std::atomic<bool> m_stopped{false};

private:
    mutable std::mutex m_eventMutex;
    EventFunction m_EventFunction;
    std::atomic<std::int32_t> m_peerProcessId{0};
    std::atomic<std::int32_t> m_peerProcessType{0};
    std::atomic<bool> m_ownerFlag1{false};
    std::atomic<bool> m_ownerFlag2{true};
    std::atomic<bool> m_ownerFlag3{false};
    std::atomic<std::int32_t> m_IPCAuthStatus{AuthNotStarted};
    CryptoPP::Weak::MD5 m_authHash;
    std::atomic<bool> m_brokenLinkRetry{true};
};

}  // namespace qvprocessconnector
