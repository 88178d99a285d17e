/*
 * Keeps the service's link to the main daemon alive and answers the control commands that arrive
 * on it. StartConnection starts one thread, which sleeps until a check is due and then makes a
 * blocking attempt; a failed attempt or a lost link schedules the next check. The schedule and the
 * stop flag are shared under m_RetryMutex, and link generations tell a current loss from one that
 * a newer link has already made up for. The registration answer is validated before its version is
 * stored and the base class handles it. Shutdown stops the thread first and only then takes the
 * link down.
 */
#include "monitoring/qvpelmoraservicebase/InterProcessWrapper.h"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <shared_mutex>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/IpcShutdownState.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"
#include "settings/qvremotesettings/IIpcRemoteSettingsHandler.h"
#include "settings/qvremotesettings/SetPropertyCommand.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"

namespace qvpelmoraservicebase
{

namespace
{
namespace ipc_control = qvinterprocessbase::ipc_control;
constexpr std::uint8_t kControlClass = ipc_control::kCommandClass;
constexpr std::uint8_t kInitIpcResponseType = ipc_control::ToByte(ipc_control::ControlType::kInitIpcResponse);
constexpr std::uint8_t kSetPropertyType = qvremotesettings::kControlSetPropertyType;
constexpr std::uint8_t kSecureNetworkAckType = ipc_control::ToByte(ipc_control::ControlType::kSecureNetworkAcknowledge);
// Compared with the process type in the registration answer: only an answer carrying this type
// updates the stored version.
constexpr std::uint32_t kMainDaemonProcessType = 1;
// Bounds the wait for an attempt that is still running when the link shuts
// down; the whole stop must fit the shutdown watchdog.
constexpr std::chrono::seconds kConnectionThreadStopWait{3};

// The registration tells the main daemon the OS session this service runs
// in; -1 (all ones) when it runs in none or it is not known yet. It is
// built on the strand that judges received commands, so it takes what the
// cache knows and never waits for a lookup.
qvinterprocessbase::InterProcessOptions WithOwnSession(
    qvinterprocessbase::InterProcessOptions options,
    const std::shared_ptr<const qvossession::OwnSessionCache>& sessions)
{
    // A provider given by the caller wins; without a session cache the option stays empty.
    if (!options.ownSessionId && sessions)
    {
        // The lambda holds its own reference to the cache and asks it at each call, so a session
        // found after construction still reaches a later registration.
        options.ownSessionId = [sessions]() { return sessions->OwnSessionIdOrNone(); };
    }
    return options;
}
}  // namespace

// The initialisation order matters. The base is built first and reads `sessions` by reference, so
// the pointer may be moved into m_Sessions only afterwards. m_SecureNetworkRef is made from
// m_SecureNetwork and must stay declared after it.
InterProcessWrapper::InterProcessWrapper(std::uint32_t processType, const qvversion::BuildVersion& version,
                                         std::shared_ptr<qvsettings::SettingsAccessAdapter> settings,
                                         std::unique_ptr<IProcessSignatureValidator> validator,
                                         qvinterprocessbase::InterProcessOptions options,
                                         std::string globalConfigurationPath,
                                         std::shared_ptr<const qvossession::OwnSessionCache> sessions)
    : InterProcessBase(processType, version, false, WithOwnSession(std::move(options), sessions)),
      m_Settings(std::move(settings)),
      m_GlobalConfigurationPath(std::move(globalConfigurationPath)),
      m_Sessions(std::move(sessions)),
      m_SecureNetwork(qvinterprocessbase::SecureNetwork::GetInstance().as_nullable()),
      m_SecureNetworkRef(m_SecureNetwork),
      m_SignatureValidator(std::move(validator)),
      m_CheckInterval(GetOptions().connectionCheckInterval)
{
    CreateDispatcher(kControlClass);
    // The signals are raised only by this object's own operations, so the
    // slots may refer to it directly.
    m_ReadyConnection = ConnectToIpcConnected([this](const auto&) { HandleIpcReady(); });
    ConnectToIpcDisconnected([this] { HandleIpcClosed(); });
}

// The connection thread works on this object, and destroying a std::thread that is still joinable
// terminates the process. After an earlier ShutdownInternal the thread is no longer joinable, so
// this second stop returns at once.
InterProcessWrapper::~InterProcessWrapper()
{
    m_ReadyConnection.Disconnect();
    StopConnectionThread();
}

void InterProcessWrapper::SetRemoteSettingsHandler(std::shared_ptr<qvremotesettings::IIpcRemoteSettingsHandler> handler)
{
    m_RemoteSettingsHandler = std::move(handler);
}

// Returns a copy made under the lock, because a new registration answer may replace the version
// meanwhile.
qvversion::VersionString InterProcessWrapper::GetQVVersion() const
{
    const std::lock_guard<std::mutex> lock(m_VersionMutex);
    return m_QVVersion;
}

std::int32_t InterProcessWrapper::GetIpcPort() const
{
    return GetIpcPort(m_GlobalConfigurationPath, m_Settings ? m_Settings->GetSettings().get() : nullptr);
}

// A value in the global configuration is final: when it is no valid port, the result is the
// default and the settings are not asked. The settings count only when the file, or the value in
// it, is absent or reading it throws. With neither source the result is 5939.
std::int32_t InterProcessWrapper::GetIpcPort(const std::string& globalConfigurationPath,
                                             qvsettings::ISettings* settings)
{
    // A lambda, so that the settings are read only once the global configuration has yielded
    // nothing.
    const auto configured = [settings] {
        return settings ? qvinterprocessbase::IpcSettings::PortFromSetting(settings->GetInt(L"IPC_Port_Service"))
                        : kDefaultIpcPort;
    };
    try
    {
        const auto global = qvclientbase::OpenGlobalConfiguration(globalConfigurationPath);
        if (global)
        {
            if (const auto port = global->LoadInt(L"IPC_Port_Service"))
            {
                return qvinterprocessbase::IpcSettings::PortFromSetting(*port);
            }
        }
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Exception caught %1%", qvstd::Utf8ToWide(e.what()));
    }
    return configured();
}

// The prepare hook and the relay's link observation come before the thread exists, so both are in
// place when the first attempt runs. A repeated call runs them again but starts no second thread,
// and its callback is dropped.
void InterProcessWrapper::StartConnection(std::chrono::milliseconds firstSessionWait, FirstAttemptDone firstAttemptDone)
{
    OnIpcPrepare();
    if (m_SecureNetwork)
    {
        m_SecureNetwork->ObserveLinkOf(*this);
    }
    {
        const std::lock_guard<std::mutex> lock(m_RetryMutex);
        // Joinable means an earlier call has started the thread; after a stop no thread may be
        // started any more.
        if (m_ConnectionThread.joinable() || m_Stopping)
        {
            return;
        }
        // The first check is due immediately rather than after one check interval. A
        // firstSessionWait of zero leaves m_FirstSessionWanted false, so the attempt skips the
        // session wait altogether.
        const auto now = std::chrono::steady_clock::now();
        m_FirstAttempt = true;
        m_FirstSessionWanted = firstSessionWait.count() > 0;
        m_FirstSessionDeadline = now + firstSessionWait;
        m_FirstAttemptDone = std::move(firstAttemptDone);
        m_CheckScheduled = true;
        m_CheckDue = now;
        // Started while the lock is held: the new thread blocks on m_RetryMutex until the fields
        // above and m_ConnectionThread itself are set.
        m_ConnectionThread = std::thread([this] { ConnectionThreadMain(); });
    }
}

bool InterProcessWrapper::CheckForIpcConnection()
{
    {
        // Only looked at, never held across the attempt: a shutdown must be
        // able to take the lock while an attempt waits.
        const std::shared_lock<std::shared_mutex> shutdownLock(
            qvinterprocessbase::IpcShutdownState::ProcessWide()->shutdownLock, std::try_to_lock);
        // A shutdown that holds the lock exclusively ends the attempt here, and unlike a failed
        // connect this asks for no further check.
        if (!shutdownLock.owns_lock())
        {
            return false;
        }
        const std::lock_guard<std::mutex> lock(m_RetryMutex);
        if (m_Stopping)
        {
            return false;
        }
    }
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"Start");
    // The event may still carry the given-up notice of an earlier link, which would end the coming
    // wait at once.
    GetConnectedEvent().Reset();
    std::shared_ptr<qvinterprocessbase::IpcSettings> ipcSettings;
    if (m_Settings)
    {
        ipcSettings = qvinterprocessbase::IpcSettings::Create(m_Settings);
    }
    const std::int32_t port = GetIpcPort();
    const std::int32_t result = ConnectToOtherProcess(static_cast<std::uint16_t>(port), true, false, ipcSettings);
    if (result == kConnectSucceeded)
    {
        SetReadyToProcessCommands(true);
        // The link may be gone again already, its close handled before
        // this: only what an older link asked for is void.
        ConfirmConnection(GetReadyLink());
        return true;
    }
    // Reads the generation after the attempt, so the check is asked for on behalf of the latest
    // link and not the one before it.
    ScheduleConnectionCheck(GetLinkGeneration());
    return false;
}

// Wakes an attempt that is waiting for the connected event, drops a link that got as far as
// authenticating, and asks for a new check.
void InterProcessWrapper::StartIpcRetryConnection()
{
    QV_LOG_FN(qvapplog::LogLevel::Info, L"Lost IPC connection");
    GetConnectedEvent().Notify(kConnectedEventGivenUp, true);
    if (const auto connector = GetNetworkConnector())
    {
        if (GetState() >= StateAuthenticating)
        {
            // A ready link asks for its next attempt as it goes.
            KillNetworkConnector();
        }
    }
    // Killing a ready link may already have scheduled a check through OnReadyLinkLost; asking
    // twice is harmless, since the earlier due time is kept.
    ScheduleConnectionCheck(GetLinkGeneration());
}

// False while an attempt is running as well, unless a new check was asked for meanwhile: the
// thread clears the flag before it starts the attempt.
bool InterProcessWrapper::IsConnectionCheckScheduled()
{
    const std::lock_guard<std::mutex> lock(m_RetryMutex);
    return m_CheckScheduled;
}

void InterProcessWrapper::ScheduleConnectionCheck(std::uint64_t link)
{
    {
        const std::lock_guard<std::mutex> lock(m_RetryMutex);
        // With link 3 confirmed, a late report about link 2 is ignored, while the loss of link 3
        // itself passes.
        if (m_Stopping || link < m_ConfirmedLink)
        {
            return;
        }
        const auto due = std::chrono::steady_clock::now() + m_CheckInterval;
        // Requests merge into one check at the earliest time: with one due in 2 seconds, a new
        // request for 5 seconds leaves it at 2. When none is scheduled, m_CheckDue is left over
        // from an older check and must be overwritten.
        if (!m_CheckScheduled || due < m_CheckDue)
        {
            m_CheckDue = due;
        }
        m_CheckScheduled = true;
        m_CheckForLink = std::max(m_CheckForLink, link);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    m_RetryChanged.notify_all();
}

void InterProcessWrapper::ConfirmConnection(std::uint64_t ready)
{
    const std::lock_guard<std::mutex> lock(m_RetryMutex);
    m_ConfirmedLink = std::max(m_ConfirmedLink, ready);
    // With link 5 ready, a check asked for link 4 is cancelled, but one asked for link 5 stays,
    // because that link was lost again before this call.
    if (m_CheckScheduled && m_CheckForLink < ready)
    {
        m_CheckScheduled = false;
    }
}

// Holds m_RetryMutex except while it waits, attempts or calls back, so each pass judges a
// consistent schedule. The loop ends only through m_Stopping.
void InterProcessWrapper::ConnectionThreadMain()
{
    std::unique_lock<std::mutex> lock(m_RetryMutex);
    while (!m_Stopping)
    {
        if (!m_CheckScheduled)
        {
            // The predicate covers a request made before the wait began, whose notification would
            // otherwise be missed.
            m_RetryChanged.wait(lock, [this] { return m_Stopping || m_CheckScheduled; });
            continue;
        }
        if (std::chrono::steady_clock::now() < m_CheckDue)
        {
            // Any wake-up just goes round the loop again, because by then the check may have been
            // moved forward, cancelled or overtaken by a stop.
            m_RetryChanged.wait_until(lock, m_CheckDue);
            continue;
        }
        // Cleared before the attempt, not after it: a loss reported while the attempt runs sets
        // the flag again and must survive for the next pass.
        m_CheckScheduled = false;
        m_CheckForLink = 0;
        // Taken out under the lock, since everything below runs without it. The exchange makes
        // sure that the session wait and the callback belong to one attempt only.
        const bool first = std::exchange(m_FirstAttempt, false);
        FirstAttemptDone done = first ? std::move(m_FirstAttemptDone) : FirstAttemptDone();
        const bool waitForSession = first && m_FirstSessionWanted;
        const auto sessionDeadline = m_FirstSessionDeadline;
        lock.unlock();
        if (waitForSession)
        {
            WaitForFirstSession(sessionDeadline);
        }
        const bool connected = CheckForIpcConnection();
        lock.lock();
        // An attempt that a shutdown ended says nothing about the link.
        if (done && !m_Stopping)
        {
            // The callback runs unlocked because m_RetryMutex is not recursive: a callback that
            // asks IsConnectionCheckScheduled or shuts the object down would otherwise deadlock.
            lock.unlock();
            done(connected);
            lock.lock();
        }
    }
    // Set in the thread's last locked section, which tells StopConnectionThread that a join will
    // not block for long.
    m_ThreadDone = true;
    m_RetryChanged.notify_all();
}

void InterProcessWrapper::WaitForFirstSession(std::chrono::steady_clock::time_point deadline)
{
    if (!m_Sessions)
    {
        return;
    }
    // In slices: the lookup may wait for an X server that does not answer,
    // and a shutdown must not wait for it.
    constexpr std::chrono::milliseconds kSlice{50};
    // The deadline is tested only after a slice, so the wait may overrun it by up to one slice:
    // with 120 ms allowed, full slices end at 50, 100 and 150 ms, and the third one gives up.
    for (;;)
    {
        // Kept to tell a full slice from one that came back early, for example after 10 ms, which
        // ends the wait before the deadline.
        const auto sliceStart = std::chrono::steady_clock::now();
        if (m_Sessions->WaitForAnswer(kSlice))
        {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        {
            const std::lock_guard<std::mutex> lock(m_RetryMutex);
            if (m_Stopping)
            {
                return;
            }
        }
        // A slice that ended early without an answer: the lookup has ended
        // without one.
        if (now >= deadline || now - sliceStart < kSlice)
        {
            QV_LOG_FN(qvapplog::LogLevel::Warning, L"the OS session is not known yet, registering without it");
            return;
        }
    }
}

// Can be called repeatedly. Setting m_Stopping also turns later ScheduleConnectionCheck calls into
// no-ops, so losses caused by the teardown start nothing new.
void InterProcessWrapper::StopConnectionThread()
{
    std::unique_lock<std::mutex> lock(m_RetryMutex);
    m_Stopping = true;
    m_CheckScheduled = false;
    m_RetryChanged.notify_all();
    // Either never started, or already joined or detached by an earlier stop.
    if (!m_ConnectionThread.joinable())
    {
        return;
    }
    // Reached when the stop comes from the connection thread itself, for instance out of the
    // first-attempt callback; a thread cannot join itself.
    if (m_ConnectionThread.get_id() == std::this_thread::get_id())
    {
        m_ConnectionThread.detach();
        return;
    }
    // An attempt in progress waits for the connected event; wake it until
    // the thread has seen the stop (an attempt that started just now resets
    // the event once, so one wake-up may not be enough).
    const auto deadline = std::chrono::steady_clock::now() + kConnectionThreadStopWait;
    while (!m_ThreadDone && std::chrono::steady_clock::now() < deadline)
    {
        // The connection thread needs this mutex to see the stop and to set m_ThreadDone, so it
        // must be free while the event is raised.
        lock.unlock();
        GetConnectedEvent().Notify(kConnectedEventGivenUp, true);
        lock.lock();
        // Repeats the wake-up about every 20 ms, so at most some 150 times within the 3 seconds,
        // and returns early once the thread is done.
        m_RetryChanged.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_ThreadDone; });
    }
    if (m_ThreadDone)
    {
        lock.unlock();
        m_ConnectionThread.join();
    }
    else
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"connection attempt did not end in time");
        m_ConnectionThread.detach();
    }
}

// The prepare hook runs again for every link that becomes ready, always ahead of the ready hook.
void InterProcessWrapper::HandleIpcReady()
{
    OnIpcPrepare();
    OnIpcReady();
}

void InterProcessWrapper::HandleIpcClosed()
{
    QV_LOG_FN(qvapplog::LogLevel::Info, L"IPC Connection closed");
    OnIpcClosed();
}

void InterProcessWrapper::OnReadyLinkLost(std::uint64_t link)
{
    // Every ready link passes here once as it goes, whatever ended it: the
    // next attempt follows in one check interval.
    ScheduleConnectionCheck(link);
}

void InterProcessWrapper::OnCommandAboveItsLimit(const qvbcommand::BCommandPtr& command)
{
    // Without a settings handler no refusal is sent from here.
    if (m_RemoteSettingsHandler && command)
    {
        m_RemoteSettingsHandler->RefuseAboveItsLimit(*command);
    }
}

void InterProcessWrapper::EventConnectFailed()
{
    QV_LOG_FN(qvapplog::LogLevel::Info, L"Connection failed... atempting to retry connection");
    StartIpcRetryConnection();
}

void InterProcessWrapper::EventReadFailed()
{
    QV_LOG_FN(qvapplog::LogLevel::Info, L"Read failed... atempting to retry connection");
    StartIpcRetryConnection();
}

// Only schedules the next check; unlike the failed-read path, it neither raises the connected
// event nor kills the connector.
void InterProcessWrapper::OnCommunicationTerminated()
{
    QV_LOG_FN(qvapplog::LogLevel::Info, L"link ended by the main daemon");
    ScheduleConnectionCheck(GetLinkGeneration());
}

// The order matters. The hook runs while the link and the relay still exist. The thread is stopped
// before the base shuts down, so no attempt can bring up a new link during the teardown. The relay
// is released last.
void InterProcessWrapper::ShutdownInternal(std::uint32_t reason)
{
    QV_LOG_FN(qvapplog::LogLevel::Info, L"IPC Shutting down");
    OnIpcShutdown();
    StopConnectionThread();
    GetConnectedEvent().Notify(kConnectedEventGivenUp, true);
    InterProcessBase::ShutdownInternal(reason);
    KillNetworkConnector();
    m_SecureNetwork.reset();
}

bool InterProcessWrapper::DeliverAnswerOnly(const qvbcommand::BCommandPtr& command)
{
    // The relay's acknowledgement answers a report of ours (a check result
    // the main daemon took).
    if (command && command->GetCommandClass() == kControlClass && command->GetCommandType() == kSecureNetworkAckType)
    {
        if (const auto relay = m_SecureNetwork)
        {
            relay->HandleAcknowledge(*command);
        }
        // Counts as delivered even when the relay is already gone, so the base class does not see
        // the acknowledgement.
        return true;
    }
    return InterProcessBase::DeliverAnswerOnly(command);
}

// The types handled in the switch come first, then the handlers registered for the command class,
// and the base class gets only what neither of them took.
void InterProcessWrapper::ProcessControlCommand(const qvbcommand::BCommandPtr& command)
{
    switch (command->GetCommandType())
    {
        case kSetPropertyType:
        {
            QV_LOG_FN(qvapplog::LogLevel::Verbose, L"Received Control_SetProperty");
            // Without settings the command is still consumed and does not reach the other
            // handlers.
            if (m_Settings)
            {
                qvremotesettings::ApplySetPropertyCommand(*m_Settings->GetSettings(), *command);
            }
            return;
        }
        case kSecureNetworkAckType:
            if (const auto relay = m_SecureNetwork)
            {
                relay->HandleAcknowledge(*command);
            }
            return;
        case kInitIpcResponseType:
            QV_LOG_FN(qvapplog::LogLevel::Verbose, L"Received Control_InitIPC_Response");
            ReceivedInitIpcResponse(command);
            return;
        default:
            break;
    }
    if (DispatchToCommandClassHandlers(command))
    {
        return;
    }
    InterProcessBase::ProcessControlCommand(command);
}

// Reads three consecutive string parameters starting at kVersionMajor and stops at the first
// unreadable one. "15", "x", "3" gives 15.0.0 with `valid` false; the third is not looked at.
qvversion::VersionString InterProcessWrapper::ParseQVVersion(const qvbcommand::BCommand& response, bool& valid)
{
    std::int32_t numbers[3] = {0, 0, 0};
    valid = true;
    for (int i = 0; i < 3 && valid; ++i)
    {
        const auto [size, text] =
            response.GetParamString(static_cast<std::uint8_t>(ipc_control::init_ipc_response::kVersionMajor + i));
        const std::string narrow = qvstd::WideToUtf8(text);
        try
        {
            std::size_t used = 0;
            const long value = std::stol(narrow, &used);
            // std::stol stops at the first character that is no digit, so "12a" would pass as 12
            // without the length comparison. The range check matters where long has 64 bits; text
            // without a number, or too large for long, throws instead.
            if (size == 0 || used != narrow.size() || value < INT32_MIN || value > INT32_MAX)
            {
                valid = false;
            }
            else
            {
                numbers[i] = static_cast<std::int32_t>(value);
            }
        }
        catch (const std::exception&)
        {
            valid = false;
        }
    }
    return qvversion::VersionString(numbers[0], numbers[1], numbers[2]);
}

// Nothing in the answer is used until the peer has been validated, and the base class sees the
// answer only after that.
void InterProcessWrapper::ReceivedInitIpcResponse(const qvbcommand::BCommandPtr& command)
{
    const auto connector = GetNetworkConnector();
    // The link may have gone down between the arrival of the answer and its handling here.
    if (!connector)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"networkConnector is no longer available! state: %1%",
                  static_cast<int>(GetState()));
        return;
    }
    // Without a validator the check is skipped. On a failed one, command processing is switched
    // off and the IPC is shut down, and the answer is not passed on to the base class.
    if (m_SignatureValidator && !m_SignatureValidator->Validate(*connector))
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"Failed to validate remote part of IPC connection!");
        SetReadyToProcessCommands(false);
        qvinterprocessbase::ShutdownIpc(qvinterprocessbase::UserEnd, false);
        return;
    }
    if (command->GetParamUInt32(ipc_control::init_ipc_response::kProcessType).second == kMainDaemonProcessType)
    {
        bool valid = true;
        const qvversion::VersionString version = ParseQVVersion(*command, valid);
        if (!valid)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error,
                      L"Invalid Quorvantis version, major: %1%, minor: "
                      L"%2%, build: %3%",
                      version.GetMajor(), version.GetMinor(), version.GetBuild());
        }
        {
            // Runs for an unreadable version too, storing the numbers that were read before the
            // bad one.
            const std::lock_guard<std::mutex> lock(m_VersionMutex);
            m_QVVersion = version;
        }
        QV_LOG_FN(qvapplog::LogLevel::Info, L"QV Version: %1%", version.ToString());
    }
    InterProcessBase::ReceivedInitIpcResponse(command);
}

// The base class goes first, so that the session id set further down replaces the one it entered.
void InterProcessWrapper::AddInitIpcParameters(qvbcommand::BCommand& command)
{
    InterProcessBase::AddInitIpcParameters(command);
    command.SetParamUInt32(ipc_control::init_ipc::kUnknown16, 1);
    // That main daemon expects the first OS session, not the service's own.
    if (!WantsFirstSession(m_GlobalConfigurationPath))
    {
        return;
    }
    // Not known yet or none: the registration goes out with the own
    // session id instead.
    const std::optional<int> first = m_Sessions ? m_Sessions->FirstSessionId() : std::nullopt;
    // -1 stands for no session and must not replace the own id; 0 is a valid session and is sent.
    if (first && *first != -1)
    {
        command.SetParamUInt32(ipc_control::init_ipc::kOsSessionId, static_cast<std::uint32_t>(*first));
    }
}

bool InterProcessWrapper::WantsFirstSession(const std::string& globalConfigurationPath)
{
    try
    {
        const auto global = qvclientbase::OpenGlobalConfiguration(globalConfigurationPath);
        const auto version = global ? global->LoadString(L"Version") : std::nullopt;
        // Compares the whole text after trimming: " 11.4.2207 " matches, "11.4.2207.1" does not,
        // and a missing file or value gives false.
        return version && boost::algorithm::trim_copy(*version) == L"11.4.2207";
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessWrapper::AddInitIpcParameters(): Exception caught %1%",
               qvstd::Utf8ToWide(e.what()));
    }
    // Reached only after an exception: an unreadable configuration counts as any other version, so
    // the own session id is kept.
    return false;
}

}  // namespace qvpelmoraservicebase
