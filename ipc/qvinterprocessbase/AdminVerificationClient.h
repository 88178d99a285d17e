#pragma once

// Proves administrator rights to the main daemon: asks it (142) for the
// D-Bus service that holds the token, reads the token from that service's
// IPC authority object and hands it back (144); the daemon's answer (145)
// decides. Being able to read the token is the proof.
//
// Thread safety: PerformVerification from any thread; each verification is
// its own chain of callbacks, which keeps the reader alive until it ends.
// The completion runs exactly once: inside the call when there is no IPC
// object, otherwise on the thread that delivers the last answer.

#include <cstdint>
#include <memory>

#include "ipc/qvinterprocessbase/IAdminVerificationClient.h"
#include "ipc/qvinterprocessbase/IAdminVerificationSecretReader.h"

namespace qvinterprocessbase::PrivilegeHandling
{

class AdminVerificationClient final : public IAdminVerificationClient
{
public:
    // How long the daemon may take for each of its two answers.
    static constexpr std::uint32_t kAnswerTimeoutSeconds = 30;

    // Reads the token over the system bus.
    AdminVerificationClient();
    explicit AdminVerificationClient(std::shared_ptr<const IAdminVerificationSecretReader> reader);

    void PerformVerification(const std::shared_ptr<IInterProcessBase>& ipc, std::uint32_t processType,
                             Completion completion) override;

private:
    std::shared_ptr<const IAdminVerificationSecretReader> m_reader;
};

}  // namespace qvinterprocessbase::PrivilegeHandling
