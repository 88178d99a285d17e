/*
 * Computes and checks both halves of a challenge exchange but sends nothing itself; the caller
 * carries the commands over the link. StartAuthentication has to run first on a connector, because
 * CheckServiceAnswer depends on the status and the running MD5 state it leaves there.
 * ComputeAnswer and AnswerMatches keep no state between calls.
 */
#include "ipc/qvinterprocessbase/IpcAuthentication.h"

#include <cryptopp/misc.h>

#include "foundation/qvencrypt/RandomBytes.h"

namespace qvinterprocessbase
{

bool IpcAuthentication::IsAuthCommand(const qvbcommand::BCommand& command)
{
    return command.GetCommandClass() == kCommandClass && command.GetCommandType() == kCommandType;
}

qvbcommand::BCommand IpcAuthentication::StartAuthentication(qvprocessconnector::ProcessConnector& connector)
{
    connector.SetIPCAuthStatus(qvprocessconnector::IProcessConnector::Authenticating);
    const qvstd::ByteArray challenge = qvencrypt::GenerateRandomBytes(kChallengeSize);
    // Restart discards the bytes of an earlier attempt; otherwise the digest would cover two
    // challenges. The hash is not finalized here, so a constant can still be appended to it later.
    connector.GetAuthMd5().Restart();
    connector.GetAuthMd5().Update(challenge.Data(), challenge.size());
    qvbcommand::BCommand command(kCommandType, kCommandClass, nullptr);
    command.SetParamByteArray(kParamChallenge, challenge);
    return command;
}

IpcAuthentication::Verdict IpcAuthentication::CheckServiceAnswer(qvprocessconnector::ProcessConnector& connector,
                                                                 const qvbcommand::BCommand& serviceCommand,
                                                                 const IpcAuthSettings& settings,
                                                                 qvbcommand::BCommand& reply)
{
    if (connector.GetIPCAuthStatus() != qvprocessconnector::IProcessConnector::Authenticating)
    {
        return Verdict::InvalidState;
    }
    if (!IsAuthCommand(serviceCommand))
    {
        return Verdict::InvalidResponse;
    }
    // A copy, so the running hash keeps only the challenge.
    CryptoPP::Weak::MD5 hash(connector.GetAuthMd5());
    const qvstd::ByteArray& constantA = settings.serviceAnswerConstant.Get();
    hash.Update(constantA.Data(), constantA.size());
    qvstd::ByteArray expected(kAnswerSize, qvstd::ByteArray::Uninitialized);
    hash.Final(expected.Data());

    // A null pointer or a length other than 16 counts as a mismatch in AnswerMatches and so ends
    // as InvalidResponse.
    const auto [answer, answerLength] = serviceCommand.GetParamData(kParamAnswer);
    if (!AnswerMatches(answer, answerLength, expected))
    {
        return Verdict::InvalidResponse;
    }
    const auto [challenge, challengeLength] = serviceCommand.GetParamData(kParamChallenge);
    if (challenge == nullptr || challengeLength != kChallengeSize)
    {
        return Verdict::InvalidResponse;
    }
    // `reply` is written only here, after all checks, so with any other verdict the caller's
    // command stays untouched.
    reply = qvbcommand::BCommand(kCommandType, kCommandClass, nullptr);
    reply.SetParamByteArray(kParamAnswer, ComputeAnswer(challenge, challengeLength, settings.clientAnswerConstant));
    return Verdict::Accepted;
}

qvstd::ByteArray IpcAuthentication::ComputeAnswer(const std::uint8_t* challenge, std::size_t length,
                                                  const qvstd::SecretByteArray& constant)
{
    CryptoPP::Weak::MD5 hash;
    hash.Update(challenge, length);
    hash.Update(constant.Data(), constant.Size());
    qvstd::ByteArray digest(kAnswerSize, qvstd::ByteArray::Uninitialized);
    hash.Final(digest.Data());
    return digest;
}

bool IpcAuthentication::AnswerMatches(const std::uint8_t* received, std::size_t length,
                                      const qvstd::ByteArray& expected)
{
    // The lengths must agree first, since VerifyBufsEqual reads `length` bytes from both buffers.
    // The zero test keeps two empty buffers from counting as a match.
    if (received == nullptr || length != expected.size() || length == 0)
    {
        return false;
    }
    return CryptoPP::VerifyBufsEqual(received, expected.Data(), length);
}

}  // namespace qvinterprocessbase
