/*
 * Runs the verification as a chain of callbacks over two command exchanges. PerformVerification
 * sends the request, HandleChallenge checks the answer and gives the bus name to the secret
 * reader, and SendChallengeSolution returns the token and translates the final code. A shared
 * Outcome travels through the lambdas with the caller's completion, while the IPC object is held
 * only weakly between steps. A branch that ends the chain has to complete the Outcome before it
 * returns, or the caller waits for a result that does not come.
 */
#include "ipc/qvinterprocessbase/AdminVerificationClient.h"

#include <atomic>

#include "foundation/qvapplog/Log.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/AdminVerificationCommands.h"
#include "ipc/qvinterprocessbase/AdminVerificationSecretReaderDBus.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"

namespace qvinterprocessbase::PrivilegeHandling
{

namespace
{

namespace Commands = AdminVerificationCommands;
using qvbcommand::BCommand;
using qvclientbase::BCommandCallback;

// The outcome of one verification, delivered once whatever happens.
struct Outcome
{
    Outcome(std::uint32_t type, IAdminVerificationClient::Completion function)
        : processType(type), completion(std::move(function))
    {
    }
    void Complete(AdminVerificationResult result)
    {
        // The exchange returns the earlier value, so of several calls, even at the same time, one
        // gets through. The first result wins and later ones are dropped. An empty completion is
        // allowed and simply not called.
        if (!done.exchange(true) && completion)
        {
            completion(processType, result);
        }
    }

    // Also the destination of the second command, so both exchanges go to the same process type.
    const std::uint32_t processType;
    IAdminVerificationClient::Completion completion;
    std::atomic<bool> done{false};
};

// Class and type must both match. Each step passes the type it waits for: 143 after the request,
// 145 after the solution.
bool IsAnswer(const BCommand& answer, std::uint8_t type)
{
    return answer.GetCommandClass() == Commands::kCommandClass && answer.GetCommandType() == type;
}

void SendChallengeSolution(const std::weak_ptr<IInterProcessBase>& weakIpc, const std::shared_ptr<Outcome>& outcome,
                           IAdminVerificationSecretReader::Result readResult, const qvstd::ByteArrayWrapper& token)
{
    // Checked before the IPC object, so a failed read is reported as SecretReadFailed even if the
    // IPC object is gone as well.
    if (readResult != IAdminVerificationSecretReader::Success)
    {
        outcome->Complete(SecretReadFailed);
        return;
    }
    // The strong reference is held until this function returns, so the object cannot be destroyed
    // during SendCommand.
    const std::shared_ptr<IInterProcessBase> ipc = weakIpc.lock();
    if (!ipc)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: CommunicationError: IPC not available");
        outcome->Complete(CommunicationError);
        return;
    }
    BCommand solution(Commands::kChallengeSolution, Commands::kCommandClass, nullptr);
    // With an empty token the solution is still sent, only without the token parameter, and the
    // daemon's answer decides.
    if (!token.IsEmpty())
    {
        solution.SetParamByteArray(Commands::kParamToken, token.GetByteArray());
    }
    ipc->SendCommand(
        solution, outcome->processType,
        [outcome](const BCommand& answer, BCommandCallback::CallbackResult result) {
            // The answer is examined only after the transport reports OK.
            if (result != BCommandCallback::OK)
            {
                QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: CommunicationError: %1%",
                       static_cast<int>(result));
                outcome->Complete(CommunicationError);
                return;
            }
            if (!IsAnswer(answer, Commands::kChallengeSolutionAnswer))
            {
                QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: ProtocolViolation: Invalid response");
                outcome->Complete(ProtocolViolation);
                return;
            }
            const auto [size, code] = answer.GetParamUInt32(Commands::kParamResult);
            // Absence has to be told apart from the value 0, because 0 is the code for Accepted.
            if (size == 0)
            {
                QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: ProtocolViolation: Missing result code");
                outcome->Complete(ProtocolViolation);
                return;
            }
            switch (code)
            {
                case Commands::SolutionResult::Accepted:
                    outcome->Complete(Verified);
                    return;
                case Commands::SolutionResult::Rejected:
                    outcome->Complete(VerificationFailed);
                    return;
                // Codes are matched exactly: 0 and 1 have a meaning, and a 2 here ends as a
                // protocol violation, never as Verified.
                default:
                    QV_LOG(qvapplog::LogLevel::Error,
                           L"AdminVerificationClient: ProtocolViolation: Unknown result code: %1%", code);
                    outcome->Complete(ProtocolViolation);
                    return;
            }
        },
        AdminVerificationClient::kAnswerTimeoutSeconds, false, IInterProcessBase::AdminVerification_None);
}

void HandleChallenge(const std::weak_ptr<IInterProcessBase>& weakIpc,
                     const std::shared_ptr<const IAdminVerificationSecretReader>& reader,
                     const std::shared_ptr<Outcome>& outcome, const BCommand& answer,
                     BCommandCallback::CallbackResult result)
{
    if (result != BCommandCallback::OK)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: CommunicationError: %1%",
               static_cast<int>(result));
        outcome->Complete(CommunicationError);
        return;
    }
    if (!IsAnswer(answer, Commands::kRequestAnswer))
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: ProtocolViolation: Invalid response");
        outcome->Complete(ProtocolViolation);
        return;
    }
    // An early exit that spares the D-Bus read when its token could not be sent. It takes no
    // reference, so the IPC object can still vanish during the read and SendChallengeSolution has
    // to check again.
    if (weakIpc.expired())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: CommunicationError: IPC not available");
        outcome->Complete(CommunicationError);
        return;
    }
    const auto [size, code] = answer.GetParamUInt32(Commands::kParamResult);
    // As with the final answer, a missing code must not pass for 0, which here means Proceed.
    if (size == 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: ProtocolViolation: Missing required parameter %1%",
               static_cast<int>(Commands::kParamResult));
        outcome->Complete(ProtocolViolation);
        return;
    }
    switch (code)
    {
        // The one code that leads on to the token read; the other cases end the chain.
        case Commands::RequestResult::Proceed:
            break;
        case Commands::RequestResult::NotNeeded:
            // Ends without reading a token and keeps its own result, so the caller can tell it
            // from Verified.
            outcome->Complete(VerificationNotNeeded);
            return;
        case Commands::RequestResult::TransferFailed:
            QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: Server failed to transfer secret");
            outcome->Complete(SecretTransferFailed);
            return;
        case Commands::RequestResult::TransferDenied:
            QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: Server denied secret transfer");
            outcome->Complete(SecretTransferDenied);
            return;
        default:
            QV_LOG(qvapplog::LogLevel::Error,
                   L"AdminVerificationClient: ProtocolViolation: Unknown VerificationRequest ResultCode: %1%", code);
            outcome->Complete(ProtocolViolation);
            return;
    }
    const auto [nameSize, busName] = answer.GetParamUtf8String(Commands::kParamBusName);
    // A bus name that is present but empty is refused like a missing one.
    if (nameSize == 0 || busName.empty())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: ProtocolViolation: Missing required parameter %1%",
               static_cast<int>(Commands::kParamBusName));
        outcome->Complete(ProtocolViolation);
        return;
    }
    // The reader may call back before ReadSecret returns, so the solution may already be under way
    // by then. Nothing may be added after this call that relies on the read still being open.
    reader->ReadSecret(
        busName, [weakIpc, outcome](IAdminVerificationSecretReader::Result readResult, qvstd::ByteArrayWrapper token) {
            SendChallengeSolution(weakIpc, outcome, readResult, token);
        });
}

}  // namespace

AdminVerificationClient::AdminVerificationClient()
    : AdminVerificationClient(std::make_shared<const AdminVerificationSecretReaderDBus>())
{
}

// The reader must not be null: HandleChallenge calls it without a test.
AdminVerificationClient::AdminVerificationClient(std::shared_ptr<const IAdminVerificationSecretReader> reader)
    : m_reader(std::move(reader))
{
}

void AdminVerificationClient::PerformVerification(const std::shared_ptr<IInterProcessBase>& ipc,
                                                  std::uint32_t processType, Completion completion)
{
    // Takes over the completion before the first exit, so the missing-IPC case below reports
    // through the same path as later failures.
    auto outcome = std::make_shared<Outcome>(processType, std::move(completion));
    BCommand request(Commands::kRequest, Commands::kCommandClass, nullptr);
    if (!ipc)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: CommunicationError: IPC not available");
        outcome->Complete(CommunicationError);
        return;
    }
    // A strong reference in the lambda would keep the IPC object alive for as long as the answer
    // is outstanding.
    const std::weak_ptr<IInterProcessBase> weakIpc = ipc;
    // Copied out of the member so that the lambda does not capture this; the client may be
    // destroyed while the answer is outstanding.
    const std::shared_ptr<const IAdminVerificationSecretReader> reader = m_reader;
    ipc->SendCommand(
        request, processType,
        [weakIpc, reader, outcome](const BCommand& answer, BCommandCallback::CallbackResult result) {
            HandleChallenge(weakIpc, reader, outcome, answer, result);
        },
        kAnswerTimeoutSeconds, false, IInterProcessBase::AdminVerification_None);
}

}  // namespace qvinterprocessbase::PrivilegeHandling
