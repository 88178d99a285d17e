#pragma once

// Proves administrator rights of this process to a peer process (the main
// daemon) over the IPC link. The IPC client runs it during registration when
// built to verify at connect, and before sending commands that need it.
//
// Thread safety: PerformVerification may be called from any thread; the
// completion runs exactly once, inside the call or later on the thread that
// delivers the answers.

#include <cstdint>
#include <functional>
#include <memory>

namespace qvinterprocessbase
{
class IInterProcessBase;
}

namespace qvinterprocessbase::PrivilegeHandling
{

enum AdminVerificationResult : std::uint32_t
{
    Verified = 0,
    VerificationNotNeeded = 1,
    SecretTransferFailed = 2,
    SecretTransferDenied = 3,
    SecretReadFailed = 4,
    VerificationFailed = 5,
    ProtocolViolation = 6,
    CommunicationError = 7,
};

class IAdminVerificationClient
{
public:
    using Completion = std::function<void(std::uint32_t processType, AdminVerificationResult result)>;

    virtual ~IAdminVerificationClient() = default;

    virtual void PerformVerification(const std::shared_ptr<IInterProcessBase>& ipc, std::uint32_t processType,
                                     Completion completion) = 0;
};

// For builds without a way to read the token: every verification ends in
// CommunicationError, inside the call.
class UnavailableAdminVerificationClient final : public IAdminVerificationClient
{
public:
    void PerformVerification(const std::shared_ptr<IInterProcessBase>& ipc, std::uint32_t processType,
                             Completion completion) override;
};

}  // namespace qvinterprocessbase::PrivilegeHandling
