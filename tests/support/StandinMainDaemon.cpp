/*
 * Plays the daemon's end of the IPC connection on a loopback TCP port, with one I/O thread that
 * accepts, reads, parses and writes. Each connection is a Session that first goes through a mutual
 * challenge and answer; after that, commands are recorded and answered by the functions the test
 * has set. Test threads reach a session by posting to the I/O thread, while observations and
 * settings are shared under m_mutex, and m_changed wakes the waiting methods. Observations such as
 * the authentication state describe the latest connection, whereas received commands are kept
 * across connections.
 */
#include "tests/support/StandinMainDaemon.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <future>
#include <utility>

#ifndef CRYPTOPP_ENABLE_NAMESPACE_WEAK
// Has to be set before md5.h is included: Crypto++ offers MD5 under CryptoPP::Weak only with this
// macro.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#endif
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>

#include "foundation/qvdatacompression/StreamDataBase.h"
#include "foundation/qvencrypt/RandomBytes.h"
#include "ipc/qvprocessconnector/IpcStructParser.h"

namespace qvstandin
{

namespace
{

constexpr std::size_t kReadChunk = 65536;

// "Control_IPCAuth", written out here rather than taken from the client, so
// a wrong id or digest order in the client cannot agree with itself.
constexpr std::uint8_t kAuthClass = 1;
constexpr std::uint8_t kAuthType = 45;
constexpr std::uint8_t kAuthParamChallenge = 9;
constexpr std::uint8_t kAuthParamAnswer = 10;
constexpr std::size_t kAuthBytes = 16;

bool IsAuthCommand(const qvbcommand::BCommand& command)
{
    return command.GetCommandClass() == kAuthClass && command.GetCommandType() == kAuthType;
}

// MD5(challenge || constant).
qvstd::ByteArray AuthDigest(const std::uint8_t* challenge, std::size_t length, const qvstd::SecretByteArray& constant)
{
    CryptoPP::Weak::MD5 hash;
    hash.Update(challenge, length);
    hash.Update(constant.Data(), constant.Size());
    qvstd::ByteArray digest(CryptoPP::Weak::MD5::DIGESTSIZE, qvstd::ByteArray::Uninitialized);
    hash.Final(digest.Data());
    return digest;
}

}  // namespace

// The first constant goes into the digest the daemon sends in OnChallenge, the second into the
// digest OnClientAnswer expects back. Swapping them makes both sides of the handshake fail.
qvinterprocessbase::IpcAuthSettings StandinOptions::ShippedAuthConstants()
{
    static const std::uint8_t kServiceAnswer[kAuthBytes] = {0xE1, 0x97, 0xA7, 0xDB, 0x4F, 0x9E, 0x92, 0x88,
                                                            0xB3, 0x07, 0x19, 0x5F, 0xA3, 0x0B, 0x94, 0x0E};
    static const std::uint8_t kClientAnswer[kAuthBytes] = {0x63, 0xF8, 0x05, 0x96, 0x52, 0xE8, 0xD4, 0x81,
                                                           0x40, 0x6F, 0xEA, 0xAF, 0xE4, 0xF6, 0x3F, 0xA2};
    qvinterprocessbase::IpcAuthSettings constants;
    constants.serviceAnswerConstant = qvstd::SecretByteArray(qvstd::ByteArray(kServiceAnswer, kAuthBytes));
    constants.clientAnswerConstant = qvstd::SecretByteArray(qvstd::ByteArray(kClientAnswer, kAuthBytes));
    return constants;
}

struct StandinMainDaemon::Acceptor
{
    explicit Acceptor(boost::asio::io_context& io) : acceptor(io) {}
    boost::asio::ip::tcp::acceptor acceptor;
};

// One connection. Pending handlers hold it by shared_ptr, so it outlives its replacement in
// m_latest until the last handler has run. Apart from that pointer, its members are worked on by
// the I/O thread and need no lock.
struct StandinMainDaemon::Session
{
    // The stream size is twice the sum of a payload, 8 and a read chunk: for a limit of 1000000
    // that is (1000000 + 8 + 65536) * 2 = 2131088. The cast comes first so that the sum cannot
    // wrap in 32 bits.
    Session(boost::asio::io_context& io, std::uint32_t maxPayloadLength)
        : socket(io),
          closeTimer(io),
          stream(true, (static_cast<std::size_t>(maxPayloadLength) + 8 + kReadChunk) * 2),
          parser(maxPayloadLength)
    {
    }

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer closeTimer;
    // Counts from 1 in order of acceptance; 0 until the connection is accepted.
    std::size_t number = 0;
    std::optional<CloseScript> closeScript;
    // Closed by its script once everything queued has been written, this
    // long after.
    std::optional<std::chrono::milliseconds> closeWhenWritten;
    // Must be set before Close, which reads it to count the scripted closes.
    bool scriptedClose = false;
    std::array<std::uint8_t, kReadChunk> buffer{};
    qvdatacompression::StreamDataBase stream;
    qvprocessconnector::IpcStructParser parser;
    // The front element is the write in progress and stays here until it completes, which keeps
    // its bytes alive.
    std::deque<std::shared_ptr<std::vector<std::uint8_t>>> writes;
    AuthState state = AuthState::WaitingForChallenge;
    // Empty until the daemon has sent its challenge; OnClientAnswer refuses the client while it is
    // empty.
    qvstd::ByteArray daemonChallenge;
    bool closed = false;
};

// Opening, binding and listening throw on failure, for example when the port is taken, and no
// thread has been started by then.
StandinMainDaemon::StandinMainDaemon(StandinOptions options)
    : m_options(std::move(options)), m_acceptor(std::make_unique<Acceptor>(m_io))
{
    using boost::asio::ip::tcp;
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), m_options.port);
    m_acceptor->acceptor.open(endpoint.protocol());
    m_acceptor->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor->acceptor.bind(endpoint);
    m_acceptor->acceptor.listen();
    // With port 0 in the options the system picks a free port, so the real one is read back from
    // the socket.
    m_port = m_acceptor->acceptor.local_endpoint().port();
    // The accept has to be pending before the thread starts, as run() returns at once when there
    // is no work.
    Accept();
    m_thread = std::thread([this] { m_io.run(); });
}

// The teardown runs on the I/O thread, where the sockets are used. stop() then makes run() return
// even with reads or timers pending, so join() can finish. Destroying the daemon from one of its
// own scripts would make the thread join itself.
StandinMainDaemon::~StandinMainDaemon()
{
    boost::asio::post(m_io, [this] {
        boost::system::error_code ignored;
        m_acceptor->acceptor.close(ignored);
        if (auto session = Latest())
        {
            Close(session);
        }
        m_io.stop();
    });
    m_thread.join();
}

// ---- script -----------------------------------------------------------------

void StandinMainDaemon::SetAnswer(std::uint8_t commandClass, std::uint8_t commandType, AnswerFunction answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key is class first, then type, the reverse of the BCommand constructor. An empty
    // function stored here silences that command even when a default answer is set.
    m_answers[{commandClass, commandType}] = std::move(answer);
}

// Used for commands without an entry of their own in m_answers. With neither, the command is
// recorded but gets no reply.
void StandinMainDaemon::SetDefaultAnswer(AnswerFunction answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultAnswer = std::move(answer);
}

qvbcommand::BCommand StandinMainDaemon::MakeAnswer(const qvbcommand::BCommand& request)
{
    return qvbcommand::BCommand(request.GetCommandType(), request.GetCommandClass(),
                                std::make_shared<qvbcommand::BCommand>(request));
}

StandinMainDaemon::AnswerFunction StandinMainDaemon::AnswerEveryRequest()
{
    return [](const qvbcommand::BCommand& request) { return std::vector<qvbcommand::BCommand>{MakeAnswer(request)}; };
}

// ---- the latest connection ----------------------------------------------------

std::shared_ptr<StandinMainDaemon::Session> StandinMainDaemon::Latest() const
{
    // The copy keeps the session alive after the lock is released, even if a new connection takes
    // its place. It may already be closed.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latest;
}

bool StandinMainDaemon::Send(const qvbcommand::BCommand& command)
{
    auto session = Latest();
    if (!session)
    {
        return false;
    }
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(command, m_options.maxPayloadLength);
    return SendRaw(std::vector<std::uint8_t>(frame.begin(), frame.end()));
}

// True means the bytes were queued for the I/O thread, not that they were written; if the session
// closes before the posted call runs, WriteRaw drops them. The bytes go out exactly as given,
// without framing.
bool StandinMainDaemon::SendRaw(std::vector<std::uint8_t> bytes)
{
    auto session = Latest();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!session || m_latestClosed)
        {
            return false;
        }
    }
    auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    boost::asio::post(m_io, [this, session, shared] { WriteRaw(session, shared); });
    return true;
}

// All repetitions share one buffer, so 1000 repeats of a 64-byte frame add 64000 to the unsent
// count but hold the frame only once. They are queued in one handler, so no other write gets
// between them.
bool StandinMainDaemon::SendRepeated(const qvbcommand::BCommand& command, std::size_t times)
{
    auto session = Latest();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!session || m_latestClosed)
        {
            return false;
        }
    }
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(command, m_options.maxPayloadLength);
    auto shared = std::make_shared<std::vector<std::uint8_t>>(frame.begin(), frame.end());
    boost::asio::post(m_io, [this, session, shared, times] {
        for (std::size_t i = 0; i < times; ++i)
        {
            WriteRaw(session, shared);
        }
    });
    return true;
}

// Returns before the connection is closed; WaitForDisconnect tells when it is. Such a close does
// not count as scripted.
void StandinMainDaemon::DropConnection()
{
    if (auto session = Latest())
    {
        boost::asio::post(m_io, [this, session] { Close(session); });
    }
}

// Waits until the I/O thread has taken note, so calling it from an answer function or close
// script, which run on that thread, would block forever. A read already pending still completes
// and its bytes are handled; only then is the session parked.
void StandinMainDaemon::PauseReading()
{
    std::promise<void> done;
    boost::asio::post(m_io, [this, &done] {
        m_paused = true;
        done.set_value();
    });
    done.get_future().wait();
}

void StandinMainDaemon::ResumeReading()
{
    boost::asio::post(m_io, [this] {
        m_paused = false;
        // The exchange empties the parked list before reads start again, so a session is resumed
        // once per parking. Those closed in the meantime are dropped.
        for (const auto& session : std::exchange(m_parked, {}))
        {
            if (!session->closed)
            {
                StartRead(session);
            }
        }
    });
}

// Connections are still accepted and counted, then closed before anything is read. Existing
// connections are left alone.
void StandinMainDaemon::CloseNewConnections(bool close)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeNewConnections = close;
}

// The function is asked once for each connection, at acceptance, so a change here affects later
// connections only.
void StandinMainDaemon::SetCloseScript(CloseScriptFunction script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeScript = std::move(script);
}

// ---- observations ---------------------------------------------------------------

AuthState StandinMainDaemon::GetAuthState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

std::string StandinMainDaemon::GetRefusalReason() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusalReason;
}

std::size_t StandinMainDaemon::GetConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectionCount;
}

std::vector<qvbcommand::BCommand> StandinMainDaemon::GetReceivedCommands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::size_t StandinMainDaemon::GetReceivedCommandCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

// Relies on m_received and m_receivedOn having the same length and order. Connections count from
// 1, so 0 finds nothing.
std::vector<qvbcommand::BCommand> StandinMainDaemon::GetReceivedCommandsOf(std::size_t connection) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<qvbcommand::BCommand> found;
    for (std::size_t i = 0; i < m_received.size(); ++i)
    {
        if (m_receivedOn[i] == connection)
        {
            found.push_back(m_received[i]);
        }
    }
    return found;
}

std::size_t StandinMainDaemon::GetScriptedCloseCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scriptedCloses;
}

// A write in progress counts in full until it has completed. Once the latest connection is closed
// the result is 0, whatever was left in its queue.
std::size_t StandinMainDaemon::GetUnsentBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latestClosed ? 0 : m_unsentBytes;
}

// Checks the state as it is when the waiter wakes, so a state passed through quickly can go
// unseen. A new connection sets it back to WaitingForChallenge.
bool StandinMainDaemon::WaitForAuthState(AuthState state, Clock::duration timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_state == state; });
}

// Hands out the oldest matching command not yet taken and marks it as taken. With two equal
// commands received, two calls return one each and a third waits, giving nullopt at the timeout.
// The predicate runs with m_mutex held, so it must not call methods of the daemon that lock it.
std::optional<qvbcommand::BCommand> StandinMainDaemon::WaitForCommand(const CommandPredicate& predicate,
                                                                      Clock::duration timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<qvbcommand::BCommand> found;
    m_changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = 0; i < m_received.size(); ++i)
        {
            if (!m_consumed[i] && predicate(m_received[i]))
            {
                m_consumed[i] = true;
                found = m_received[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

// Looks at the latest connection only, and a new connection clears the flag. Before the first
// connection there is nothing to lose, hence the check of the count.
bool StandinMainDaemon::WaitForDisconnect(Clock::duration timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_connectionCount != 0 && m_latestClosed; });
}

// ---- I/O thread -------------------------------------------------------------------

void StandinMainDaemon::Accept()
{
    auto session = std::make_shared<Session>(m_io, m_options.maxPayloadLength);
    m_acceptor->acceptor.async_accept(session->socket, [this, session](const boost::system::error_code& error) {
        if (error)
        {
            // Closing the acceptor in the destructor ends up here, and not calling Accept again
            // ends the loop.
            return;
        }
        session->socket.set_option(boost::asio::ip::tcp::no_delay(true));
        bool closeAtOnce = false;
        CloseScriptFunction script;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The per-connection observations are reset in the same locked step that publishes the
            // session, so no reader sees the new connection with the old one's state.
            m_latest = session;
            m_unsentBytes = 0;
            session->number = ++m_connectionCount;
            m_latestClosed = false;
            m_state = AuthState::WaitingForChallenge;
            m_refusalReason.clear();
            closeAtOnce = m_closeNewConnections;
            script = m_closeScript;
        }
        // Called without the lock, so the script may use methods that take m_mutex.
        if (script)
        {
            session->closeScript = script(session->number);
        }
        m_changed.notify_all();
        // Takes precedence over a close script, and this close is not counted as scripted.
        if (closeAtOnce)
        {
            Close(session);
        }
        else if (!ScriptedClose(session, CloseScript::Step::OnAccept))
        {
            StartRead(session);
        }
        Accept();
    });
}

// Keeps one read pending at a time, because the buffer is reused; the next starts only after
// OnBytes has consumed the last. The end of the stream also arrives as an error and closes the
// session.
void StandinMainDaemon::StartRead(const std::shared_ptr<Session>& session)
{
    session->socket.async_read_some(boost::asio::buffer(session->buffer),
                                    [this, session](const boost::system::error_code& error, std::size_t bytes) {
                                        if (error)
                                        {
                                            Close(session);
                                            return;
                                        }
                                        OnBytes(session, bytes);
                                        if (session->closed)
                                        {
                                            return;
                                        }
                                        if (m_paused)
                                        {
                                            m_parked.push_back(session);
                                            return;
                                        }
                                        StartRead(session);
                                    });
}

// One read may hold part of a frame or several frames, so parsing goes on until the parser asks
// for more data. The loop checks closed each time because handling a command can close the
// session, and frames after that are ignored.
void StandinMainDaemon::OnBytes(const std::shared_ptr<Session>& session, std::size_t bytes)
{
    try
    {
        session->stream.Write(session->buffer.data(), bytes);
    }
    catch (const std::exception&)
    {
        Refuse(session, "receive buffer full");
        return;
    }
    while (!session->closed)
    {
        const auto result = session->parser.ParseIpcStruct(session->stream);
        if (result == qvprocessconnector::IpcStructParser::NeedMoreData)
        {
            return;
        }
        if (result == qvprocessconnector::IpcStructParser::Refused)
        {
            Refuse(session, "frame refused");
            return;
        }
        if (result == qvprocessconnector::IpcStructParser::CommandReady)
        {
            OnCommand(session, session->parser.TakeCommand());
        }
    }
}

// Commands of the handshake are consumed by its two steps and never recorded; only those after
// authentication reach m_received and the answer functions.
void StandinMainDaemon::OnCommand(const std::shared_ptr<Session>& session, const qvbcommand::BCommandPtr& command)
{
    switch (session->state)
    {
        case AuthState::WaitingForChallenge:
            OnChallenge(session, *command);
            return;
        case AuthState::WaitingForAnswer:
            OnClientAnswer(session, *command);
            return;
        case AuthState::Authenticated:
            break;
        default:
            return;
    }
    AnswerFunction answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // These three lists are parallel and must grow together under one lock, as the readers use
        // one index for all of them.
        m_received.push_back(*command);
        m_receivedOn.push_back(session->number);
        m_consumed.push_back(false);
        const auto it = m_answers.find({command->GetCommandClass(), command->GetCommandType()});
        // Copied so that it can be called after the lock is released; an answer function may
        // therefore call SetAnswer or Send.
        answer = it != m_answers.end() ? it->second : m_defaultAnswer;
    }
    m_changed.notify_all();
    // The command has been recorded by now, so a test can still see it, but it gets no answer.
    if (ScriptedClose(session, CloseScript::Step::OnCommand, command.get()))
    {
        return;
    }
    const std::optional<CloseScript>& script = session->closeScript;
    const bool closeAfter = script && script->step == CloseScript::Step::AfterAnswer &&
                            script->commandClass == command->GetCommandClass() &&
                            script->commandType == command->GetCommandType();
    std::vector<qvbcommand::BCommand> replies;
    if (answer)
    {
        replies = answer(*command);
    }
    // Writing directly to the socket is possible only while no queued write is in progress, as the
    // bytes would otherwise mix. With a delay or a filled queue, the replies take the normal path
    // and CloseWhenWritten follows.
    if (closeAfter && !script->delay && session->writes.empty() && !session->closed)
    {
        // The answer and the end of the stream in one write.
        std::vector<std::uint8_t> bytes;
        for (const qvbcommand::BCommand& reply : replies)
        {
            const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(reply, m_options.maxPayloadLength);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        boost::system::error_code ignored;
        boost::asio::write(session->socket, boost::asio::buffer(bytes), ignored);
        session->scriptedClose = true;
        Close(session);
        return;
    }
    for (const qvbcommand::BCommand& reply : replies)
    {
        Write(session, reply);
    }
    if (closeAfter)
    {
        CloseWhenWritten(session, script->delay.value_or(std::chrono::milliseconds::zero()));
    }
}

// Returns true when the script applies to this step, which tells the caller to stop handling.
// Steps without a command pass null, and the class and type are then not compared.
bool StandinMainDaemon::ScriptedClose(const std::shared_ptr<Session>& session, CloseScript::Step step,
                                      const qvbcommand::BCommand* command)
{
    const std::optional<CloseScript>& script = session->closeScript;
    if (!script || script->step != step || session->closed)
    {
        return false;
    }
    if (command != nullptr &&
        (command->GetCommandClass() != script->commandClass || command->GetCommandType() != script->commandType))
    {
        return false;
    }
    // This step comes right after the reply was queued; closing at once could cut it off, so the
    // close waits for the queue.
    if (step == CloseScript::Step::AfterDaemonAnswer)
    {
        CloseWhenWritten(session, std::chrono::milliseconds::zero());
        return true;
    }
    session->scriptedClose = true;
    Close(session);
    return true;
}

// Can run twice for one close. With a delay of 50 ms and two writes queued, the first call only
// stores the delay; when the second write completes, StartWrite calls again with an empty queue
// and the 50 ms begin.
void StandinMainDaemon::CloseWhenWritten(const std::shared_ptr<Session>& session, std::chrono::milliseconds delay)
{
    session->closeWhenWritten = delay;
    if (!session->writes.empty() || session->closed)
    {
        // The last write's completion starts the wait.
        return;
    }
    session->closeTimer.expires_after(delay);
    session->closeTimer.async_wait([this, session](const boost::system::error_code& error) {
        // Cancelling the timer, as Close does, reports an error here, so an ended wait does not
        // close anything.
        if (!error)
        {
            session->scriptedClose = true;
            Close(session);
        }
    });
}

// Checks the client's 16-byte challenge, then sends one command with both the digest over it and
// the daemon's own challenge. The faults chosen in the options change what is sent, not how the
// client's later answer is checked.
void StandinMainDaemon::OnChallenge(const std::shared_ptr<Session>& session, const qvbcommand::BCommand& command)
{
    if (ScriptedClose(session, CloseScript::Step::OnClientChallenge))
    {
        return;
    }
    const auto [challenge, length] = command.GetParamData(kAuthParamChallenge);
    if (!IsAuthCommand(command) || challenge == nullptr || length != kAuthBytes)
    {
        Refuse(session, "expected the client's challenge, got CC=" + std::to_string(command.GetCommandClass()) +
                            " CT=" + std::to_string(command.GetCommandType()));
        return;
    }
    if (m_options.authFault == AuthFault::NoAnswer)
    {
        // daemonChallenge stays empty here, so whatever the client sends next is refused by
        // OnClientAnswer.
        SetState(session, AuthState::WaitingForAnswer);
        return;
    }
    qvstd::ByteArray answer = AuthDigest(challenge, length, m_options.auth.serviceAnswerConstant);
    if (m_options.authFault == AuthFault::WrongDigest)
    {
        qvstd::ByteArray wrong(answer.size(), qvstd::ByteArray::Uninitialized);
        for (std::size_t i = 0; i < answer.size(); ++i)
        {
            // XOR with a nonzero value changes every byte, 0x00 to 0x5A for instance, so the
            // result cannot equal the right digest.
            wrong.Data()[i] = static_cast<std::uint8_t>(answer.Data()[i] ^ 0x5A);
        }
        answer = wrong;
    }
    else if (m_options.authFault == AuthFault::WrongLength)
    {
        answer = qvstd::ByteArray(answer.Data(), answer.size() - 1);
    }
    else if (m_options.authFault == AuthFault::NonAuthCommandFirst)
    {
        // Queued ahead of the reply, so the client sees this command first. The arguments are type
        // 61, class 18.
        Write(session, qvbcommand::BCommand(61, 18, nullptr));
    }
    session->daemonChallenge = m_options.daemonChallenge
                                   ? qvstd::ByteArray(m_options.daemonChallenge->data(), kAuthBytes)
                                   : qvencrypt::GenerateRandomBytes(kAuthBytes);
    qvbcommand::BCommand reply(kAuthType, kAuthClass, nullptr);
    reply.SetParamByteArray(kAuthParamChallenge, session->daemonChallenge);
    reply.SetParamByteArray(kAuthParamAnswer, answer);
    SetState(session, AuthState::WaitingForAnswer);
    Write(session, reply);
    ScriptedClose(session, CloseScript::Step::AfterDaemonAnswer);
}

// Works out the digest the client should have sent, from this session's challenge and the client
// constant. The lengths are compared first because the buffer comparison reads that many bytes
// from both sides.
void StandinMainDaemon::OnClientAnswer(const std::shared_ptr<Session>& session, const qvbcommand::BCommand& command)
{
    if (!IsAuthCommand(command) || session->daemonChallenge.IsEmpty())
    {
        Refuse(session, "expected the client's answer");
        return;
    }
    const qvstd::ByteArray expected = AuthDigest(session->daemonChallenge.Data(), session->daemonChallenge.size(),
                                                 m_options.auth.clientAnswerConstant);
    const auto [answer, length] = command.GetParamData(kAuthParamAnswer);
    if (answer == nullptr || length != expected.size() || !CryptoPP::VerifyBufsEqual(answer, expected.Data(), length))
    {
        Refuse(session, "wrong client answer");
        return;
    }
    SetState(session, AuthState::Authenticated);
    ScriptedClose(session, CloseScript::Step::OnAuthenticated);
}

// The state and reason are set before the close, so a test woken by the disconnect already finds
// them.
void StandinMainDaemon::Refuse(const std::shared_ptr<Session>& session, const std::string& reason)
{
    SetState(session, AuthState::Refused, reason);
    Close(session);
}

// The session's own state drives OnCommand; the copy under the lock is for the test and changes
// only for the latest connection. The reason is overwritten on each change.
void StandinMainDaemon::SetState(const std::shared_ptr<Session>& session, AuthState state, const std::string& reason)
{
    session->state = state;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_latest == session)
        {
            m_state = state;
            m_refusalReason = reason;
        }
    }
    m_changed.notify_all();
}

void StandinMainDaemon::Write(const std::shared_ptr<Session>& session, const qvbcommand::BCommand& command)
{
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(command, m_options.maxPayloadLength);
    WriteRaw(session, std::make_shared<std::vector<std::uint8_t>>(frame.begin(), frame.end()));
}

// Must run on the I/O thread, as it touches the queue without a lock. Bytes for a closed session
// are dropped.
void StandinMainDaemon::WriteRaw(const std::shared_ptr<Session>& session,
                                 std::shared_ptr<std::vector<std::uint8_t>> bytes)
{
    if (session->closed)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (session == m_latest)
        {
            m_unsentBytes += bytes->size();
        }
    }
    session->writes.push_back(std::move(bytes));
    // A size of 1 means nothing was in progress. Otherwise the completion handler carries on, as
    // overlapping writes on one socket could mix their bytes.
    if (session->writes.size() == 1)
    {
        StartWrite(session);
    }
}

void StandinMainDaemon::StartWrite(const std::shared_ptr<Session>& session)
{
    const auto& bytes = session->writes.front();
    boost::asio::async_write(session->socket, boost::asio::buffer(*bytes),
                             [this, session](const boost::system::error_code& error, std::size_t) {
                                 if (error)
                                 {
                                     session->writes.clear();
                                     return;
                                 }
                                 {
                                     std::lock_guard<std::mutex> lock(m_mutex);
                                     if (session == m_latest)
                                     {
                                         // The minimum keeps the unsigned counter from wrapping
                                         // below zero.
                                         m_unsentBytes -= std::min(m_unsentBytes, session->writes.front()->size());
                                     }
                                 }
                                 session->writes.pop_front();
                                 if (!session->writes.empty() && !session->closed)
                                 {
                                     StartWrite(session);
                                 }
                                 else if (session->writes.empty() && session->closeWhenWritten)
                                 {
                                     CloseWhenWritten(session, *session->closeWhenWritten);
                                 }
                             });
}

// Reading, writing, the timer and the test can all ask for a close; the flag makes sure it is done
// and counted once. Socket errors are ignored because the peer may already be gone.
void StandinMainDaemon::Close(const std::shared_ptr<Session>& session)
{
    if (session->closed)
    {
        return;
    }
    session->closed = true;
    boost::system::error_code ignored;
    session->socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    session->socket.close(ignored);
    session->closeTimer.cancel();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_latest == session)
        {
            m_latestClosed = true;
        }
        if (session->scriptedClose)
        {
            ++m_scriptedCloses;
        }
    }
    m_changed.notify_all();
}

// Takes class first, then type, and captures both by value, so the predicate can outlive the call.
StandinMainDaemon::CommandPredicate IsCommand(std::uint8_t commandClass, std::uint8_t commandType)
{
    return [=](const qvbcommand::BCommand& c) {
        return c.GetCommandClass() == commandClass && c.GetCommandType() == commandType;
    };
}

}  // namespace qvstandin
