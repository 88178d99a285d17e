#pragma once

// A stand-in for the main daemon, for tests and local runs: listens on
// 127.0.0.1, speaks the frame format with the project's codec, plays the
// daemon's side of the mutual authentication ("Control_IPCAuth") and
// answers received commands as a test scripts it.
//
// Daemon side of the authentication:
//   client -> daemon: 9 = challenge C
//   daemon -> client: 10 = MD5(C || A), 9 = challenge D
//   client -> daemon: 10 = MD5(D || B)
// Anything else before the client's right answer, or a wrong answer, makes
// the daemon close that connection (state Refused). Faults can be scripted
// to test the client's refusals.
//
// Runs its own I/O thread, so it behaves like a separate process. All
// public operations may be called from any thread; answer functions run on
// the daemon's I/O thread. Waits take a bound so a failing test ends.

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IpcAuthSettings.h"
#include "ipc/qvprocessconnector/IpcFrame.h"

namespace qvstandin
{

enum class AuthFault
{
    None,
    // The answer to the client's challenge has 16 wrong bytes.
    WrongDigest,
    // The answer to the client's challenge is one byte short.
    WrongLength,
    // A class-18 command goes out before the answer.
    NonAuthCommandFirst,
    // The challenge is never answered.
    NoAnswer,
};

enum class AuthState
{
    NoConnection,
    WaitingForChallenge,
    WaitingForAnswer,
    Authenticated,
    Refused,
};

// Where the daemon closes a connection of its own accord, as a main daemon
// that restarts at that moment.
struct CloseScript
{
    enum class Step
    {
        // As soon as it is accepted, before a byte is read.
        OnAccept,
        // The client's challenge read, not answered.
        OnClientChallenge,
        // Once the daemon's answer and challenge have been written.
        AfterDaemonAnswer,
        // The client's answer read: authenticated, nothing more read.
        OnAuthenticated,
        // A command of `commandClass`/`commandType` read, not answered.
        OnCommand,
        // After the answer to such a command: `delay` after it was written,
        // or without a delay in the same write (answer and end of stream
        // together).
        AfterAnswer,
    };
    Step step = Step::OnAccept;
    std::uint8_t commandClass = 1;
    std::uint8_t commandType = 1;
    std::optional<std::chrono::milliseconds> delay;
};

struct StandinOptions
{
    // The constants a main daemon ships with, typed in here on their own.
    static qvinterprocessbase::IpcAuthSettings ShippedAuthConstants();

    qvinterprocessbase::IpcAuthSettings auth = ShippedAuthConstants();
    // The daemon's challenge; random when not set.
    std::optional<std::array<std::uint8_t, 16>> daemonChallenge;
    AuthFault authFault = AuthFault::None;
    std::uint32_t maxPayloadLength = qvprocessconnector::kDefaultMaxPayloadLength;
    // 0 picks a free port.
    std::uint16_t port = 0;
};

class StandinMainDaemon
{
public:
    using Clock = std::chrono::steady_clock;
    // What the daemon sends back for one received command, in order.
    using AnswerFunction = std::function<std::vector<qvbcommand::BCommand>(const qvbcommand::BCommand& received)>;
    using CommandPredicate = std::function<bool(const qvbcommand::BCommand&)>;

    // Generous for a sanitizer build on a loaded machine; a pass returns at once.
    static constexpr std::chrono::seconds kDefaultWait{60};

    // Listens at once; throws boost::system::system_error when it cannot.
    explicit StandinMainDaemon(StandinOptions options = {});
    ~StandinMainDaemon();
    StandinMainDaemon(const StandinMainDaemon&) = delete;
    StandinMainDaemon& operator=(const StandinMainDaemon&) = delete;

    std::uint16_t Port() const noexcept { return m_port; }

    // ---- script -----------------------------------------------------------
    // Answers commands of (class, type) received after authentication.
    void SetAnswer(std::uint8_t commandClass, std::uint8_t commandType, AnswerFunction answer);
    // Answers every other command received after authentication.
    void SetDefaultAnswer(AnswerFunction answer);
    // The plain answer to a request: same type and class, parameter 250 =
    // the request's number.
    static qvbcommand::BCommand MakeAnswer(const qvbcommand::BCommand& request);
    // An answer function giving MakeAnswer for every request.
    static AnswerFunction AnswerEveryRequest();

    // ---- the latest connection -------------------------------------------
    // False when there is no open connection.
    bool Send(const qvbcommand::BCommand& command);
    bool SendRaw(std::vector<std::uint8_t> bytes);
    // The command `times` times over, as a flood: one frame in memory, written
    // as fast as the client reads. False when there is no open connection.
    bool SendRepeated(const qvbcommand::BCommand& command, std::size_t times);
    // Closes the latest connection (the client sees the end of the stream).
    void DropConnection();
    // Stops reading every connection (as a daemon that hangs with its
    // sockets open; at most one more read completes), and reads again.
    void PauseReading();
    void ResumeReading();
    // While set, every connection is closed as soon as it is accepted,
    // before a byte is read (as a daemon that turns every client away).
    void CloseNewConnections(bool close);
    // Where to close each new connection, by its number (counted from 1 as
    // GetConnectionCount counts them); none: it stays open.
    using CloseScriptFunction = std::function<std::optional<CloseScript>(std::size_t connection)>;
    void SetCloseScript(CloseScriptFunction script);

    // ---- observations ------------------------------------------------------
    AuthState GetAuthState() const;
    // Why the latest connection was refused; empty while it was not.
    std::string GetRefusalReason() const;
    std::size_t GetConnectionCount() const;
    // Commands received after authentication, in arrival order.
    std::vector<qvbcommand::BCommand> GetReceivedCommands() const;
    // Their number, without a copy of them.
    std::size_t GetReceivedCommandCount() const;
    // Those received over connection `connection` (numbered as above).
    std::vector<qvbcommand::BCommand> GetReceivedCommandsOf(std::size_t connection) const;
    // How many connections the daemon closed by a close script.
    std::size_t GetScriptedCloseCount() const;
    // Bytes sent to the latest connection that the client has not taken
    // yet (still in the daemon's queue); 0 once it is closed.
    std::size_t GetUnsentBytes() const;

    bool WaitForAuthState(AuthState state, Clock::duration timeout = kDefaultWait) const;
    // The first received command (after authentication) that matches and
    // was not returned by an earlier wait.
    std::optional<qvbcommand::BCommand> WaitForCommand(const CommandPredicate& predicate,
                                                       Clock::duration timeout = kDefaultWait);
    // Waits until the latest connection has ended.
    bool WaitForDisconnect(Clock::duration timeout = kDefaultWait) const;

private:
    struct Session;

    void Accept();
    void StartRead(const std::shared_ptr<Session>& session);
    void OnBytes(const std::shared_ptr<Session>& session, std::size_t bytes);
    void OnCommand(const std::shared_ptr<Session>& session, const qvbcommand::BCommandPtr& command);
    void OnChallenge(const std::shared_ptr<Session>& session, const qvbcommand::BCommand& command);
    void OnClientAnswer(const std::shared_ptr<Session>& session, const qvbcommand::BCommand& command);
    void Refuse(const std::shared_ptr<Session>& session, const std::string& reason);
    void Write(const std::shared_ptr<Session>& session, const qvbcommand::BCommand& command);
    void WriteRaw(const std::shared_ptr<Session>& session, std::shared_ptr<std::vector<std::uint8_t>> bytes);
    void StartWrite(const std::shared_ptr<Session>& session);
    void Close(const std::shared_ptr<Session>& session);
    // Closes as the session's close script says at `step` (for a command
    // step, the command `command`); true when it did or will.
    bool ScriptedClose(const std::shared_ptr<Session>& session, CloseScript::Step step,
                       const qvbcommand::BCommand* command = nullptr);
    void CloseWhenWritten(const std::shared_ptr<Session>& session, std::chrono::milliseconds delay);
    void SetState(const std::shared_ptr<Session>& session, AuthState state, const std::string& reason = {});
    std::shared_ptr<Session> Latest() const;

    const StandinOptions m_options;
    boost::asio::io_context m_io;
    struct Acceptor;
    std::unique_ptr<Acceptor> m_acceptor;
    std::uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::pair<std::uint8_t, std::uint8_t>, AnswerFunction> m_answers;
    AnswerFunction m_defaultAnswer;
    bool m_closeNewConnections = false;
    CloseScriptFunction m_closeScript;
    std::size_t m_scriptedCloses = 0;
    // The connection each received command came over.
    std::vector<std::size_t> m_receivedOn;
    std::shared_ptr<Session> m_latest;
    // Of the latest connection.
    std::size_t m_unsentBytes = 0;
    // Only on the daemon's I/O thread.
    bool m_paused = false;
    std::vector<std::shared_ptr<Session>> m_parked;
    std::size_t m_connectionCount = 0;
    AuthState m_state = AuthState::NoConnection;
    std::string m_refusalReason;
    bool m_latestClosed = true;
    std::vector<qvbcommand::BCommand> m_received;
    // Received commands already handed out by WaitForCommand.
    std::vector<bool> m_consumed;

    std::thread m_thread;
};

// Matches the commands of one class and type.
StandinMainDaemon::CommandPredicate IsCommand(std::uint8_t commandClass, std::uint8_t commandType);

}  // namespace qvstandin
