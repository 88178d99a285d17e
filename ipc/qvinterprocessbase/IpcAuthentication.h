#pragma once

// The mutual challenge authentication of the IPC link ("Control_IPCAuth",
// class 1, type 45). Each side sends 16 random bytes in parameter 9; the
// answer, in parameter 10, is the MD5 digest of the other side's bytes
// followed by a constant, one constant per direction (IpcAuthSettings).
//
//   client -> daemon: 9 = challenge C
//   daemon -> client: 10 = MD5(C || A), 9 = challenge D
//   client -> daemon: 10 = MD5(D || B)
//
// The client's side keeps its challenge in the connector's running hash, so
// only the connector holds it.
//
// Thread safety: none; the owner calls these on the connector's strand.

#include <cstddef>
#include <cstdint>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IpcAuthSettings.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/qvprocessconnector/ProcessConnector.h"

namespace qvinterprocessbase
{

class IpcAuthentication
{
public:
    static constexpr std::uint8_t kCommandClass = ipc_control::kCommandClass;
    static constexpr std::uint8_t kCommandType = ipc_control::ToByte(ipc_control::ControlType::kIpcAuth);
    static constexpr std::uint8_t kParamChallenge = ipc_control::ipc_auth::kChallenge;
    static constexpr std::uint8_t kParamAnswer = ipc_control::ipc_auth::kAnswer;
    static constexpr std::size_t kChallengeSize = 16;
    static constexpr std::size_t kAnswerSize = 16;

    enum class Verdict
    {
        Accepted,
        // The connector is not waiting for an answer.
        InvalidState,
        // Wrong digest, wrong length, or no proper challenge of the daemon.
        InvalidResponse,
    };

    static bool IsAuthCommand(const qvbcommand::BCommand& command);

    // Client: marks the connector as authenticating, draws a fresh challenge
    // into its hash and returns the command that carries it.
    static qvbcommand::BCommand StartAuthentication(qvprocessconnector::ProcessConnector& connector);

    // Client: checks the daemon's answer against the challenge in the
    // connector's hash. On Accepted, `reply` is the client's answer to the
    // daemon's challenge; the caller sends it and marks the link authorised.
    static Verdict CheckServiceAnswer(qvprocessconnector::ProcessConnector& connector,
                                      const qvbcommand::BCommand& serviceCommand, const IpcAuthSettings& settings,
                                      qvbcommand::BCommand& reply);

    // Either side: MD5(challenge || constant).
    static qvstd::ByteArray ComputeAnswer(const std::uint8_t* challenge, std::size_t length,
                                          const qvstd::SecretByteArray& constant);
    // Compares a received answer with the expected one in constant time.
    static bool AnswerMatches(const std::uint8_t* received, std::size_t length, const qvstd::ByteArray& expected);
};

}  // namespace qvinterprocessbase
