#pragma once

// Scripts that make the stand-in main daemon play the daemon's side of the
// IPC session beyond the authentication: process registration, the
// secure-network relay with provider acknowledgements, the end of a
// registration ("Control_DisconnectIPC"), and the control messages a test
// sends to the client.
//
// Registration:
//   client -> daemon: "Control_InitIPC" (1/1)
//   daemon -> client: "Control_InitIPC_Response" (1/2): 1 = 1 (the service),
//                     3 = running processes, 4 = pid, 5 = runs as root,
//                     7 = service init flag, 13 = false
//   client -> daemon: "Control_IPC_Connected" (1/60) once all are there
// Secure network:
//   client -> daemon: 75: 1 payload, 2 destination, 3 callback id, 4 kind,
//                     5 time-out (ms, optional)
//   daemon -> client: 76: 1 answer command (serialised), 2 callback id,
//                     3 error value, 4 category name (UTF-8)
//
// Thread safety: as StandinMainDaemon; the scripts run on its I/O thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ipc/qvbcommand/BCommand.h"
#include "tests/support/StandinMainDaemon.h"

namespace qvstandin
{

struct RegistrationScript
{
    // Parameter 3 of the response; absent when not set.
    std::optional<std::uint32_t> runningProcesses = 0x8001;
    std::int32_t servicePid = 4242;
    bool serviceRunsAsRoot = true;
    bool serviceInitFlag = false;
};

// Answers every "Control_InitIPC" with a "Control_InitIPC_Response".
void ScriptRegistration(StandinMainDaemon& daemon, RegistrationScript script = {});

// Closes the link when the client sends "Control_DisconnectIPC", as the
// daemon does when a process leaves.
void ScriptDisconnectClosesLink(StandinMainDaemon& daemon);

// What the daemon answers to one secure-network send.
struct SecureNetworkReply
{
    // False: no acknowledgement at all.
    bool answer = true;
    std::int32_t errorValue = 0;
    // Empty: parameter 4 absent.
    std::string category = "SecureNetwork";
    // Parameter 1; absent when not set. Raw bytes win over the command.
    std::optional<qvbcommand::BCommand> answerCommand;
    std::optional<std::string> answerBytes;
    // False: parameter 2 (the callback id) absent.
    bool withCallbackId = true;
};

using SecureNetworkScript = std::function<SecureNetworkReply(const qvbcommand::BCommand& send)>;

// The daemon's clock:
//   client -> daemon: 106: 1 = kind (0 subscribe, 1 unsubscribe, 2 resend)
//   daemon -> client: 107: 1 = its UTC time, ISO extended ("...T...") as
//                     UTF-16 text
// Command 107 with the time of this process's wall clock now; `text`, when
// given, gets the time as sent.
qvbcommand::BCommand MakeRouterTimeNow(std::string* text = nullptr);
// Answers each subscription and resend request with the time of this
// process's wall clock; `observe`, when set, gets the request's kind and
// the text sent. `holdBack`, when set, may take the answer to send it later
// itself (true), as a main daemon that answers late.
void ScriptRouterTime(StandinMainDaemon& daemon,
                      std::function<void(std::uint32_t kind, const std::string& sent)> observe = {},
                      std::function<bool(const qvbcommand::BCommand& answer)> holdBack = {});

// Answers every command 75 as the script says.
void ScriptSecureNetwork(StandinMainDaemon& daemon, SecureNetworkScript script);

// The provider's acknowledgement (37/18): 1 = result, 2 = the payload
// command when given.
qvbcommand::BCommand MakeProviderAck(std::int32_t result, const qvbcommand::BCommand* payload = nullptr);
// The acknowledgement the provider normally gives: result 0 and, as
// payload, the command that was sent.
SecureNetworkReply AcknowledgeWithPayloadEcho(const qvbcommand::BCommand& send);

// The main daemon's answer to a patch-management asset report (93/97 to
// destination 87): command 94 of class 97 with parameter 1 = `result`
// (0: success).
SecureNetworkReply AnswerAssetReport(std::uint32_t result);

// The main daemon turning a send down itself: no answer command, the
// failure named in the acknowledgement (for example "RemoteManagement" 3
// when the monitoring side refused the request).
SecureNetworkReply RefuseInAcknowledgement(std::int32_t errorValue, std::string category);

// The command inside a send's payload (type 0 when it does not parse).
qvbcommand::BCommand PayloadOf(const qvbcommand::BCommand& send);

// "Control_DisconnectIPC" (1/22) of a peer and "Control_TerminateProcess"
// (1/12), as the daemon sends them.
qvbcommand::BCommand MakeDisconnectIpc(std::uint32_t processType, std::int32_t reason, const std::wstring& name);
qvbcommand::BCommand MakeTerminateProcess();

// The daemon's side of the administrator verification:
//   client -> daemon: 142 (no parameters)
//   daemon -> client: 143: 1 = result (0 proceed, 1 failed, 2 not needed,
//                     3 denied), 2 = bus name of the IPC authority (UTF-8)
//   client -> daemon: 144: 1 = the token
//   daemon -> client: 145: 1 = 0 when the token is the expected one, else 1
struct AdminVerificationScript
{
    // False: 142 gets no answer at all.
    bool answerRequest = true;
    // The type of the answer to 142 (143 unless a test wants another).
    std::uint8_t requestAnswerType = 143;
    // Parameter 1 of 143; absent when not set.
    std::optional<std::uint32_t> requestResult = 0;
    // Parameter 2 of 143; absent when empty.
    std::string busName;
    // What 144 must carry for result 0.
    std::string expectedToken;
    // False: 144 gets no answer at all.
    bool answerSolution = true;
    // Parameter 1 of 145 instead of the token check; absent when
    // `omitSolutionResult`.
    std::optional<std::uint32_t> solutionResult;
    bool omitSolutionResult = false;
};

void ScriptAdminVerification(StandinMainDaemon& daemon, AdminVerificationScript script);

}  // namespace qvstandin
