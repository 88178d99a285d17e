/*
 * Installs the daemon's answers for registration, disconnection, clock, secure-network relay and
 * administrator verification, and builds the commands those answers consist of. The script structs
 * and callbacks are copied or moved into the installed lambdas, so changing a struct after the
 * call has no effect. For the relay, a command 75 is handed to the script, whose
 * SecureNetworkReply is then translated into a command 76; PayloadOf, MakeProviderAck and the
 * ready-made replies are the pieces such a script is put together from.
 */
#include "tests/support/StandinIpcScripts.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>
#include <vector>

namespace qvstandin
{

using qvbcommand::BCommand;

void ScriptRegistration(StandinMainDaemon& daemon, RegistrationScript script)
{
    daemon.SetAnswer(1, 1, [script](const BCommand&) {
        BCommand response(2, 1, nullptr);
        response.SetParamUInt32(1, 1);
        if (script.runningProcesses)
        {
            response.SetParamUInt32(3, *script.runningProcesses);
        }
        response.SetParamInt32(4, script.servicePid);
        response.SetParamBool(5, script.serviceRunsAsRoot);
        response.SetParamBool(7, script.serviceInitFlag);
        response.SetParamBool(13, false);
        return std::vector<BCommand>{response};
    });
}

void ScriptDisconnectClosesLink(StandinMainDaemon& daemon)
{
    // The daemon is captured by reference and must be alive whenever this answer runs. The link is
    // dropped from inside the answer, and no command is returned.
    daemon.SetAnswer(1, 22, [&daemon](const BCommand&) {
        daemon.DropConnection();
        return std::vector<BCommand>{};
    });
}

BCommand MakeRouterTimeNow(std::string* text)
{
    // Boost leaves the fraction out when it is zero, so the length of the text is not fixed.
    const std::string now =
        boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::universal_time());
    BCommand time(107, 1, nullptr);
    // Widening character by character is enough because the ISO form is pure ASCII.
    time.SetParamString(1, std::wstring(now.begin(), now.end()));
    if (text != nullptr)
    {
        *text = now;
    }
    return time;
}

void ScriptRouterTime(StandinMainDaemon& daemon, std::function<void(std::uint32_t, const std::string&)> observe,
                      std::function<bool(const BCommand&)> holdBack)
{
    daemon.SetAnswer(1, 106, [observe = std::move(observe), holdBack = std::move(holdBack)](const BCommand& request) {
        const std::uint32_t kind = request.GetParamUInt32(1).second;
        // An unsubscription (kind 1) returns here, so neither callback hears of it.
        if (kind != 0 && kind != 2)
        {
            return std::vector<BCommand>{};
        }
        std::string now;
        BCommand time = MakeRouterTimeNow(&now);
        // Runs before holdBack, so the observer also gets the text of an answer that is then held
        // back.
        if (observe)
        {
            observe(kind, now);
        }
        // The command passed is a local of this answer: a callback that wants to send it later has
        // to keep its own copy.
        if (holdBack && holdBack(time))
        {
            return std::vector<BCommand>{};
        }
        return std::vector<BCommand>{time};
    });
}

void ScriptSecureNetwork(StandinMainDaemon& daemon, SecureNetworkScript script)
{
    daemon.SetAnswer(1, 75, [script](const BCommand& send) {
        // There is no default script here, and calling an empty std::function throws, so the
        // caller must pass a real one.
        const SecureNetworkReply reply = script(send);
        if (!reply.answer)
        {
            return std::vector<BCommand>{};
        }
        BCommand ack(76, 1, nullptr);
        if (reply.answerBytes)
        {
            ack.SetParamData(1, reply.answerBytes->data(), reply.answerBytes->size());
        }
        else if (reply.answerCommand)
        {
            ack.SetParamByteArray(1, reply.answerCommand->Serialize());
        }
        if (reply.withCallbackId)
        {
            // The callback id moves from parameter 3 of the send to parameter 2 of the
            // acknowledgement: a send with id 7 is acknowledged with 7.
            ack.SetParamUInt32(2, send.GetParamUInt32(3).second);
        }
        ack.SetParamInt32(3, reply.errorValue);
        // Depends on the text alone, so the category is sent with an error value of 0 as well,
        // unlike in the control-center outcome.
        if (!reply.category.empty())
        {
            ack.SetParamUtf8String(4, reply.category);
        }
        return std::vector<BCommand>{ack};
    });
}

BCommand MakeProviderAck(std::int32_t result, const BCommand* payload)
{
    BCommand ack(37, 18, nullptr);
    ack.SetParamInt32(1, result);
    // The payload is serialised during the call, so the pointer need not stay valid afterwards.
    if (payload != nullptr)
    {
        ack.SetParamByteArray(2, payload->Serialize());
    }
    return ack;
}

SecureNetworkReply AnswerAssetReport(std::uint32_t result)
{
    BCommand answer(94, 97, nullptr);
    answer.SetParamUInt32(1, result);
    SecureNetworkReply reply;
    reply.answerCommand = answer;
    return reply;
}

SecureNetworkReply RefuseInAcknowledgement(std::int32_t errorValue, std::string category)
{
    // The callback id is still included, as withCallbackId keeps its default, so the sender can
    // match the refusal to its request.
    SecureNetworkReply reply;
    reply.errorValue = errorValue;
    reply.category = std::move(category);
    return reply;
}

BCommand PayloadOf(const BCommand& send)
{
    BCommand payload;
    if (!payload.TryDeserialize(send.GetParamByteArray(1)))
    {
        // A fresh command is returned rather than the one a failed parse may have left half
        // filled.
        return BCommand();
    }
    return payload;
}

SecureNetworkReply AcknowledgeWithPayloadEcho(const BCommand& send)
{
    const BCommand payload = PayloadOf(send);
    SecureNetworkReply reply;
    // An unreadable payload is still acknowledged with result 0; the echo is then the empty
    // command from PayloadOf.
    reply.answerCommand = MakeProviderAck(0, &payload);
    return reply;
}

BCommand MakeDisconnectIpc(std::uint32_t processType, std::int32_t reason, const std::wstring& name)
{
    BCommand command(22, 1, nullptr);
    command.SetParamInt32(1, reason);
    command.SetParamUInt32(2, processType);
    command.SetParamString(7, name);
    return command;
}

BCommand MakeTerminateProcess()
{
    return BCommand(12, 1, nullptr);
}

void ScriptAdminVerification(StandinMainDaemon& daemon, AdminVerificationScript script)
{
    daemon.SetAnswer(1, 142, [script](const BCommand& request) {
        if (!script.answerRequest)
        {
            return std::vector<BCommand>{};
        }
        // The request arrives as a const reference, so the answer is constructed with a shared
        // copy of it.
        BCommand answer(script.requestAnswerType, 1, std::make_shared<BCommand>(request));
        if (script.requestResult)
        {
            answer.SetParamUInt32(1, *script.requestResult);
        }
        if (!script.busName.empty())
        {
            answer.SetParamUtf8String(2, script.busName);
        }
        return std::vector<BCommand>{answer};
    });
    daemon.SetAnswer(1, 144, [script](const BCommand& solution) {
        if (!script.answerSolution)
        {
            return std::vector<BCommand>{};
        }
        BCommand answer(145, 1, std::make_shared<BCommand>(solution));
        if (!script.omitSolutionResult)
        {
            const auto [size, token] = solution.GetParamUtf8String(1);
            // The size check makes a missing token fail, whatever expectedToken holds.
            const bool match = size > 0 && token == script.expectedToken;
            // A set solutionResult overrides the token check: with 3 set, even the right token
            // gets 3. omitSolutionResult takes precedence over both.
            answer.SetParamUInt32(1, script.solutionResult ? *script.solutionResult : (match ? 0u : 1u));
        }
        return std::vector<BCommand>{answer};
    });
}

}  // namespace qvstandin
