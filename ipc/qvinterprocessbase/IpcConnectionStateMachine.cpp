/*
 * Takes one TCP link at a time from connecting through authentication to ready, and tries again
 * when a link fails before that. ConnectToOtherProcess starts a connector and blocks on
 * m_connectedEvent, while connector events, the authentication answer and three timers move the
 * attempt along. m_linkMutex guards the connector, its generation number and the state;
 * m_attemptMutex guards the port, the delays and the timers, and no method takes one while holding
 * the other. Timer waits and authentication steps carry generation numbers, so one that has
 * outlived its link can be told apart.
 */
#include "ipc/qvinterprocessbase/IpcConnectionStateMachine.h"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/TcpSocketFactory.h"
#include "ipc/qvinterprocessbase/IpcAuthentication.h"
#include "ipc/qvinterprocessbase/IpcIoService.h"

namespace qvinterprocessbase
{

namespace
{

using Connector = qvprocessconnector::IProcessConnector;

}  // namespace

// The settings must bring a timerFactory, a peerValidator and a shutdownState, since they are used
// without a null check. Only the timers are made here; nothing connects yet.
IpcConnectionStateMachine::IpcConnectionStateMachine(IIpcConnectionOwner& owner, IpcConnectionSettings settings)
    : m_owner(owner), m_settings(std::move(settings)), m_authSettings(IpcAuthSettings::Defaults())
{
    const qvstd::MutexLock lock(m_attemptMutex);
    // Read through m_settings because the parameter `settings` was moved from in the initializer
    // list.
    m_initTimer = m_settings.timerFactory->CreateSharedTimer();
    m_retryTimer = m_settings.timerFactory->CreateSharedTimer();
    m_abortTimer = m_settings.timerFactory->CreateSharedTimer();
}

// ---- the link ------------------------------------------------------------------

IpcConnectionStateMachine::Link IpcConnectionStateMachine::GetLink() const
{
    // One lock covers all three values, so a caller never pairs the number of one link with the
    // connector or state of another. The copy can be out of date at once, which is why dropping a
    // particular link compares again under the lock.
    const qvstd::MutexLock lock(m_linkMutex);
    return Link{m_NetworkConnector, m_linkGeneration, m_state};
}

std::shared_ptr<qvprocessconnector::ProcessConnector> IpcConnectionStateMachine::GetNetworkConnector() const
{
    const qvstd::MutexLock lock(m_linkMutex);
    return m_NetworkConnector;
}

IpcConnectionStateMachine::State IpcConnectionStateMachine::GetState() const
{
    const qvstd::MutexLock lock(m_linkMutex);
    return m_state;
}

void IpcConnectionStateMachine::SetState(State state)
{
    const qvstd::MutexLock lock(m_linkMutex);
    m_state = state;
}

// Succeeds only while `link` is still the installed link. On false neither the state nor
// m_readyLink has changed, so a late success of a dropped link cannot make its successor look
// ready.
bool IpcConnectionStateMachine::MarkReady(std::uint64_t link)
{
    const qvstd::MutexLock lock(m_linkMutex);
    if (!m_NetworkConnector || m_linkGeneration != link)
    {
        return false;
    }
    m_state = StateReady;
    m_readyLink = link;
    return true;
}

// Still names the last link that became ready after that link is dropped, because TakeLinkLocked
// leaves m_readyLink alone. ConnectToOtherProcess relies on this when it cancels timers.
std::uint64_t IpcConnectionStateMachine::GetReadyLink() const
{
    const qvstd::MutexLock lock(m_linkMutex);
    return m_readyLink;
}

std::optional<std::uint64_t> IpcConnectionStateMachine::GetCurrentReadyLink() const
{
    const qvstd::MutexLock lock(m_linkMutex);
    // All three tests are needed: m_readyLink outlives its link, and SetState can set StateReady
    // without recording a number. With m_readyLink 7 and link 9 still connecting, the result is
    // empty.
    if (!m_NetworkConnector || m_state != StateReady || m_readyLink != m_linkGeneration)
    {
        return std::nullopt;
    }
    return m_readyLink;
}

// The caller must hold m_linkMutex and, once it is released, hand the result to FinishDrop. The
// move leaves m_NetworkConnector null, so when several callers race to drop a link, just one of
// them gets it.
IpcConnectionStateMachine::Dropped IpcConnectionStateMachine::TakeLinkLocked()
{
    Dropped dropped;
    if (m_NetworkConnector)
    {
        // What the dropped link delivered and is still waiting to run must
        // not pass for the link of whatever comes next, nor for no link at
        // all; nor may a success or a timer of it touch the next one.
        dropped.connector = std::move(m_NetworkConnector);
        // The old number goes to the caller and the gap gets a number of its own: dropping link 7
        // gives dropped.link 7 and m_linkGeneration 8, and the next connector becomes 9.
        dropped.link = m_linkGeneration++;
        dropped.wasReady = m_state == StateReady;
    }
    m_state = StateIdle;
    return dropped;
}

// With `only` set, the link is taken just when it is still that connector, so a caller acting on
// an old link cannot drop its successor. If nothing is taken, the state stays as it is, whereas
// TakeLinkLocked sets it to idle in any case.
IpcConnectionStateMachine::Dropped IpcConnectionStateMachine::TakeLink(const qvprocessconnector::ProcessConnector* only)
{
    const qvstd::MutexLock lock(m_linkMutex);
    if (!m_NetworkConnector || (only != nullptr && m_NetworkConnector.get() != only))
    {
        return {};
    }
    return TakeLinkLocked();
}

// The second half of a drop runs without m_linkMutex, so an owner that asks for the link from
// OnLinkDropped does not run into a lock held by its own caller. An empty `dropped` does nothing
// and returns false, which lets callers report a failure only for a link they really removed.
bool IpcConnectionStateMachine::FinishDrop(const Dropped& dropped, const wchar_t* logLine)
{
    if (!dropped.connector)
    {
        return false;
    }
    // Reason 0: no event follows.
    dropped.connector->CloseConnection(Connector::EventFuncError_NoError);
    m_owner.OnLinkDropped(dropped.link, dropped.wasReady);
    if (logLine != nullptr)
    {
        QV_LOG(qvapplog::LogLevel::Info, logLine);
    }
    return true;
}

bool IpcConnectionStateMachine::CloseAndDropConnector(const wchar_t* logLine,
                                                      const qvprocessconnector::ProcessConnector* only)
{
    return FinishDrop(TakeLink(only), logLine);
}

// Uses TakeLinkLocked directly, so the state returns to idle even when no connector is installed.
void IpcConnectionStateMachine::CloseLink(const wchar_t* logLine)
{
    Dropped dropped;
    {
        const qvstd::MutexLock lock(m_linkMutex);
        dropped = TakeLinkLocked();
    }
    FinishDrop(dropped, logLine);
}

bool IpcConnectionStateMachine::KillNetworkConnector()
{
    // The link is taken before anything is logged, so the warning appears only when this call
    // really removed one.
    const Dropped dropped = TakeLink();
    if (!dropped.connector)
    {
        return false;
    }
    QV_LOG(qvapplog::LogLevel::Warning,
           L"InterProcessBase::KillNetworkConnector(): m_NetworkConnector is not NULL. "
           L"EventFuncError_Closed not received");
    return FinishDrop(dropped, nullptr);
}

std::int32_t IpcConnectionStateMachine::GetConnectResult() const
{
    const qvstd::MutexLock lock(m_attemptMutex);
    return m_connectResult;
}

void IpcConnectionStateMachine::SetConnectResult(std::int32_t result)
{
    const qvstd::MutexLock lock(m_attemptMutex);
    m_connectResult = result;
}

std::int32_t IpcConnectionStateMachine::GetInitTimeoutSeconds() const
{
    const qvstd::MutexLock lock(m_attemptMutex);
    return m_initTimeoutSeconds;
}

// ---- connecting ------------------------------------------------------------------

std::int32_t IpcConnectionStateMachine::ConnectToOtherProcess(std::optional<std::uint16_t> port, bool connectAlways,
                                                              bool serviceRunning,
                                                              std::shared_ptr<IIpcSettings> settings)
{
    // The settings are asked outside the lock: they read files. Their port
    // is asked only when no port is given: it would not be used, and its
    // fallback warning would name a port the link does not use.
    const IpcAuthSettings authSettings = settings ? settings->GetAuthSettings() : IpcAuthSettings::Defaults();
    const std::optional<std::uint16_t> settingsPort =
        !port && settings ? std::optional<std::uint16_t>(settings->GetPort()) : std::nullopt;
    std::uint16_t effectivePort = 0;
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        m_ipcSettings = std::move(settings);
        m_authSettings = authSettings;
        // An explicit port wins, then the one from the settings, then the one kept from an earlier
        // call. With neither a port nor settings, an m_port of 5000 stays 5000.
        m_port = port ? *port : settingsPort.value_or(m_port);
        effectivePort = m_port;
        // This remains the answer on every path below that does not connect, unless
        // SetConnectResult is called meanwhile.
        m_connectResult = kConnectPending;
    }

    // A running service is connected to only when connectAlways is set; otherwise the pending
    // result goes back without an attempt.
    if (!connectAlways && serviceRunning)
    {
        return GetConnectResult();
    }
    if (effectivePort == 0)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"no IPC port known");
        return GetConnectResult();
    }

    {
        const qvstd::MutexLock lock(m_attemptMutex);
        m_serviceReachable = serviceRunning;
        // Each new attempt begins with the starting waits again. HandleTimer lengthens the init
        // time-out and RetryLostLink the delay as tries fail.
        m_initTimeoutSeconds = kInitialInitTimeoutSeconds;
        m_lostLinkDelay = m_settings.retryDelay;
    }
    // A notification left from an earlier attempt must not end this one.
    m_connectedEvent.Reset();
    // Armed before the first connect so that the blocking wait below has an end: on expiry
    // GiveUpAttempt notifies m_connectedEvent. Retries do not arm it again, so it bounds the
    // attempt as a whole and not a single link.
    StartAbortTimer();
    // The outcome is what the connected event says: the link may already be
    // gone again by the time the state is looked at.
    const bool connected = StartTcpCommunicationInternal() && WaitForConnect();
    if (connected)
    {
        // Only what belongs to the link that is ready, or to an older one:
        // that link may be gone again already, and what its drop started
        // must stand.
        CancelTimersUpTo(GetReadyLink());
    }
    else
    {
        // The attempt is over; the owner decides when the next one starts.
        CancelTimers(false);
    }

    if (connected)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::ConnectToOtherProcess: Process connected to service.");
        SetConnectResult(kConnectSucceeded);
    }
    else if (serviceRunning)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"Service is running but IPC connection failed");
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"Service status unknown, IPC connection failed");
    }
    return GetConnectResult();
}

// Blocks until m_connectedEvent is notified, so it must not occupy a thread that the timers or
// connector callbacks need to make progress.
bool IpcConnectionStateMachine::WaitForConnect()
{
    const std::int32_t value = m_connectedEvent.Wait();
    const Link link = GetLink();
    // The link is looked at only to set the retry flag. It may already be gone although the event
    // reported it ready, and then there is nothing to set.
    if (link.state == StateReady && m_settings.endSessionOnBrokenLink && link.connector)
    {
        // From now on a broken link ends the session instead of being
        // retried silently.
        link.connector->SetBrokenLinkRetry(false);
    }
    if (value != kConnectedEventReady)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::WaitForConnect: IPC connection was aborted.");
    }
    return value == kConnectedEventReady;
}

// Has to come before the closing of the link. Setting the flag under m_linkMutex means
// StartTcpCommunicationInternal either sees it or has already installed its connector, which a
// CloseLink made afterwards will find.
void IpcConnectionStateMachine::StopAttempts()
{
    const qvstd::MutexLock lock(m_linkMutex);
    m_attemptsStopped = true;
}

bool IpcConnectionStateMachine::StartTcpCommunicationInternal()
{
    {
        const qvstd::MutexLock lock(m_linkMutex);
        if (m_attemptsStopped)
        {
            QV_LOG(qvapplog::LogLevel::Info,
                   L"InterProcessBase::StartTcpCommunicationInternal(): the IPC is shutting down, no new connection");
            return false;
        }
    }
    m_owner.OnAttemptStarting();

    qvasyncwrapper::IIOServiceImpl& ioService = IoService();
    qvasyncwrapper::TcpSocketFactory socketFactory(*ioService.GetIOContext());
    // The connector is held by this object, so a strong pointer in its callback would form a cycle
    // and neither would be freed.
    const std::weak_ptr<IpcConnectionStateMachine> weakSelf = m_owner.ShareConnection();
    auto connector = qvprocessconnector::TcpProcessConnector::Create(
        [weakSelf](std::weak_ptr<qvprocessconnector::ProcessConnector> source, Connector::EventFuncError event) {
            if (const auto self = weakSelf.lock())
            {
                self->EventFunctionInternal(source, event);
            }
        },
        socketFactory.CreateSocket(), ioService, m_settings.connectorSettings);
    bool stopped = false;
    Dropped replaced;
    {
        const qvstd::MutexLock lock(m_linkMutex);
        if (m_attemptsStopped)
        {
            // The stop came while the connector was made: it closes the
            // links it finds, and this one it would not find.
            stopped = true;
        }
        else
        {
            // A connector left over (one whose connect failed) is dropped
            // like any other, so its generation ends here.
            replaced = TakeLinkLocked();
            // Installed before StartClient runs, because EventFunctionInternal ignores events from
            // a connector that is not m_NetworkConnector, and the first connect event would be
            // lost.
            m_NetworkConnector = connector;
            ++m_linkGeneration;
            m_state = StateConnecting;
        }
    }
    if (stopped)
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"InterProcessBase::StartTcpCommunicationInternal(): the IPC is shutting down, no new connection");
        return false;
    }
    QV_LOG(qvapplog::LogLevel::Info,
           L"InterProcessBase::StartTcpCommunicationInternal(): setting m_NetworkConnector to new TCP "
           L"connector");
    // The replaced link is closed only now, with m_linkMutex released and the new connector in
    // place. Its late events no longer match m_NetworkConnector and are ignored.
    FinishDrop(replaced, nullptr);
    std::uint16_t port = 0;
    bool reachable = false;
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        port = m_port;
        reachable = m_serviceReachable;
    }
    // False means that no connect was started, and ConnectToOtherProcess then skips the wait.
    return connector->StartClient(port, reachable);
}

// Sorts a connector's event under the lock and acts on it after the lock is released. An event
// leads to one of four outcomes: ignored as out of date, start of authentication, a retry for a
// link that was not ready yet, or a call to the owner.
void IpcConnectionStateMachine::EventFunctionInternal(const std::weak_ptr<qvprocessconnector::ProcessConnector>& source,
                                                      Connector::EventFuncError event)
{
    auto reporting = source.lock();
    bool authenticate = false;
    std::uint64_t link = 0;
    Dropped lost;
    {
        const qvstd::MutexLock lock(m_linkMutex);
        // Read in the same lock as the connector comparison, so the number passed on belongs to
        // the connector that reported.
        link = m_linkGeneration;
        if (!reporting || reporting != m_NetworkConnector)
        {
            reporting.reset();
        }
        else if (event == Connector::EventFuncError_NoError && m_state == StateConnecting)
        {
            // Changing the state under the lock makes this a one-time step: a second NoError event
            // of the same link finds StateAuthenticating and goes to the owner.
            m_state = StateAuthenticating;
            authenticate = true;
        }
        else if ((event == Connector::EventFuncError_Retry || event == Connector::EventFuncError_Closed) &&
                 m_state != StateReady)
        {
            // Taken out in the same step as the state is read: a link made
            // ready meanwhile would be lost with nobody asking for the next.
            lost = TakeLinkLocked();
        }
    }
    if (!reporting)
    {
        // Events of a connector that was replaced or dropped must not touch
        // the current link.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::EventFunctionInternal(): processConnector no longer valid");
        return;
    }
    if (authenticate)
    {
        const auto self = m_owner.ShareConnection();
        // Authentication uses the connector's running hash, so it is run on the connector's
        // strand. The captured pointers keep both objects alive until then, and `link` lets the
        // step notice a drop in between.
        reporting->GetStrand()->Dispatch([self, reporting, link] { self->StartIPCAuthentication(reporting, link); });
        return;
    }
    if (lost.connector)
    {
        // Nothing of a link that never became ready is the owner's; left to
        // the init time-out, a peer that closed would cost the whole
        // time-out before the next link.
        RetryLostLink(lost);
        return;
    }
    // Reached, for example, when a ready link closes or asks for a retry; what follows is then the
    // owner's decision.
    m_owner.OnLinkEvent(event, link);
}

void IpcConnectionStateMachine::StartIPCAuthentication(
    const std::shared_ptr<qvprocessconnector::ProcessConnector>& connector, std::uint64_t link)
{
    const Link current = GetLink();
    if (!current.connector || current.connector != connector || current.generation != link)
    {
        // Dropped meanwhile: whatever dropped it has decided what follows.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::StartIPCAuthentication(): networkConnector no longer available!");
        return;
    }
    std::uint16_t port = 0;
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        port = m_port;
    }
    // Asked before the challenge goes out, so a process that is turned down receives no
    // authentication command. No mutex is held during the check.
    if (!m_settings.peerValidator->IsTrustedPeer(boost::asio::ip::address_v4::loopback(), port))
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"the process listening on port %1% is not trusted, aborting", port);
        AbortIfCurrent(connector);
        return;
    }
    // The link may have been dropped while the validator ran. Without this second look a challenge
    // would be sent on a closed connector and an init time-out started for whichever link is
    // current.
    if (GetLink().generation != link)
    {
        return;
    }
    // StartAuthentication sets the status and fills the hash before the command is sent, so an
    // answer finds both in place however quickly it arrives.
    connector->SendAuthCommand(IpcAuthentication::StartAuthentication(*connector));
    StartInitTimer();
}

// Handles the daemon's answer to our challenge. Every failed check leaves before the reply is
// sent, so a peer with a wrong digest does not get our answer, and its link is dropped only if it
// is still the current one.
void IpcConnectionStateMachine::Received_IPCAuth(const qvbcommand::BCommandPtr& command,
                                                 const std::shared_ptr<qvprocessconnector::ProcessConnector>& connector,
                                                 std::uint64_t link)
{
    IpcAuthSettings settings;
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        // The service answered over TCP: it is up.
        m_serviceReachable = true;
        settings = m_authSettings;
    }
    const Link current = GetLink();
    if (!connector || current.connector != connector || current.generation != link)
    {
        // Its attempt has ended already; a later link is none of its business.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::Received_IPCAuth() m_NetworkConnector already destroyed");
        return;
    }
    const std::int32_t status = connector->GetIPCAuthStatus();
    if (status != Connector::Authenticating)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::Received_IPCAuth() invalid state %1%", status);
        AbortIfCurrent(connector);
        return;
    }
    qvbcommand::BCommand reply;
    const IpcAuthentication::Verdict verdict =
        IpcAuthentication::CheckServiceAnswer(*connector, *command, settings, reply);
    bool accepted = verdict == IpcAuthentication::Verdict::Accepted;
    if (accepted)
    {
        // A peer that hands our own challenge back would have us compute the
        // answer it owes us.
        const auto [challenge, length] = command->GetParamData(IpcAuthentication::kParamChallenge);
        const auto [answer, answerLength] = command->GetParamData(IpcAuthentication::kParamAnswer);
        // The answer has already matched MD5(C || A) for our challenge C. Computing MD5(D || A)
        // for the received challenge D gives the same digest when D equals C, so a match here
        // means rejection.
        const qvstd::ByteArray reflected =
            IpcAuthentication::ComputeAnswer(challenge, length, settings.serviceAnswerConstant);
        accepted = !IpcAuthentication::AnswerMatches(answer, answerLength, reflected);
    }
    // The status was tested above, but it can change before CheckServiceAnswer reads it again, so
    // this verdict still needs its own branch.
    if (verdict == IpcAuthentication::Verdict::InvalidState)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::Received_IPCAuth() invalid state %1%", status);
        AbortIfCurrent(connector);
        return;
    }
    if (!accepted)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::Received_IPCAuth() invalid response");
        AbortIfCurrent(connector);
        return;
    }
    connector->SendAuthCommand(reply);
    connector->SetIPCAuthStatus(Connector::Authorized);
    // Comes last, so the owner hears of the link when the reply has been handed over and the
    // status is Authorized. The state is still StateAuthenticating until MarkReady or SetState
    // changes it.
    m_owner.OnAuthenticated(link);
}

// Reports a failed attempt even when there was no link to drop, while AbortIfCurrent reports one
// only if it removed the given connector.
void IpcConnectionStateMachine::AbortInitializingIPC()
{
    CloseAndDropConnector(L"InterProcessBase::AbortInitializingIPC(): resetting m_NetworkConnector");
    m_owner.OnAttemptFailed();
}

void IpcConnectionStateMachine::AbortIfCurrent(const std::shared_ptr<qvprocessconnector::ProcessConnector>& connector)
{
    // Checked and dropped in one step: a link that replaced it meanwhile
    // stays.
    if (connector && CloseAndDropConnector(L"InterProcessBase::AbortInitializingIPC(): resetting m_NetworkConnector",
                                           connector.get()))
    {
        m_owner.OnAttemptFailed();
    }
}

// ---- timers ------------------------------------------------------------------------

void IpcConnectionStateMachine::StartTimer(TimerKind kind, std::chrono::milliseconds duration, std::uint64_t link)
{
    // Held to the end, so the generation, the recorded link and the new wait change together and a
    // cancel on another thread sees either all of them or none.
    const qvstd::MutexLock lock(m_attemptMutex);
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer>* timer = nullptr;
    std::uint64_t* generation = nullptr;
    switch (kind)
    {
        case TimerKind::Init:
            timer = &m_initTimer;
            generation = &m_initGeneration;
            m_initLink = link;
            break;
        case TimerKind::Retry:
            timer = &m_retryTimer;
            generation = &m_retryGeneration;
            // For a retry this is the number of the gap after the drop, not of a link: when link 7
            // was dropped, it is 8.
            m_retryLink = link;
            break;
        case TimerKind::Abort:
            timer = &m_abortTimer;
            generation = &m_abortGeneration;
            break;
    }
    if (!*timer)
    {
        // Dropped by a stop.
        return;
    }
    // Makes every earlier wait of this timer void. If the counter goes from 4 to 5, a completion
    // still carrying 4 fails IsCurrentTimer even when it reports no error.
    const std::uint64_t current = ++*generation;
    (*timer)->ExpiresFromNow(boost::posix_time::milliseconds(duration.count()));
    // Weakly: a wait that never completes (a timer that is dropped) must not
    // keep the client alive.
    const std::weak_ptr<IpcConnectionStateMachine> weakSelf = m_owner.ShareConnection();
    (*timer)->AsyncWait([weakSelf, kind, current, link](const boost::system::error_code& error) {
        const auto self = weakSelf.lock();
        if (!self)
        {
            return;
        }
        if (kind == TimerKind::Retry)
        {
            self->HandleRetryTimer(current, link, error);
        }
        else
        {
            self->HandleTimer(kind == TimerKind::Abort, current, link, error);
        }
    });
}

void IpcConnectionStateMachine::StartInitTimer()
{
    const Link link = GetLink();
    if (!link.connector)
    {
        return;
    }
    // The wait is tied to the link seen here, so if that link is replaced, HandleTimer discards
    // the expiry.
    StartTimer(TimerKind::Init, std::chrono::seconds(GetInitTimeoutSeconds()), link.generation);
}

void IpcConnectionStateMachine::StartAbortTimer()
{
    // The 0 is only a filler, as HandleTimer does not compare links for the abort timer.
    StartTimer(TimerKind::Abort, m_settings.abortTimeout, 0);
}

void IpcConnectionStateMachine::CancelTimers(bool drop)
{
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timers[3];
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        // Cancelling alone is not enough: a wait that has already expired may have its completion
        // queued without an error. The new generation makes that completion stop at
        // IsCurrentTimer.
        ++m_initGeneration;
        ++m_retryGeneration;
        ++m_abortGeneration;
        timers[0] = m_initTimer;
        timers[1] = m_retryTimer;
        timers[2] = m_abortTimer;
        if (drop)
        {
            // With the members empty, StartTimer arms nothing any more. The copies in `timers`
            // keep the objects alive for the Cancel calls below.
            m_initTimer.reset();
            m_retryTimer.reset();
            m_abortTimer.reset();
        }
    }
    // Outside the lock: a cancelled wait may complete at once.
    for (const auto& timer : timers)
    {
        if (timer)
        {
            boost::system::error_code ignored;
            timer->Cancel(ignored);
        }
    }
}

// Cleans up after a success without touching what a later drop has started. The abort timer is
// always cancelled, since the attempt it limits has succeeded.
void IpcConnectionStateMachine::CancelTimersUpTo(std::uint64_t link)
{
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timers[3];
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        ++m_abortGeneration;
        timers[0] = m_abortTimer;
        if (m_initLink <= link)
        {
            ++m_initGeneration;
            timers[1] = m_initTimer;
        }
        // A retry follows the drop of its link: one that follows `link`
        // itself, or a later link, is newer than this success.
        if (m_retryLink <= link)
        {
            ++m_retryGeneration;
            timers[2] = m_retryTimer;
        }
    }
    for (const auto& timer : timers)
    {
        if (timer)
        {
            boost::system::error_code ignored;
            timer->Cancel(ignored);
        }
    }
}

// Turns false once CancelTimers has run with `drop` set, as that resets all three pointers.
bool IpcConnectionStateMachine::TimersAlive() const
{
    const qvstd::MutexLock lock(m_attemptMutex);
    return m_initTimer || m_retryTimer || m_abortTimer;
}

bool IpcConnectionStateMachine::IsCurrentTimer(TimerKind kind, std::uint64_t generation) const
{
    const qvstd::MutexLock lock(m_attemptMutex);
    switch (kind)
    {
        case TimerKind::Init:
            return generation == m_initGeneration;
        case TimerKind::Retry:
            return generation == m_retryGeneration;
        case TimerKind::Abort:
            return generation == m_abortGeneration;
    }
    return false;
}

// Serves both the init and the abort timer. The abort timer ends the whole attempt; the init timer
// concerns one link, and depending on reachability and state it drops the link, waits again or
// schedules a retry.
void IpcConnectionStateMachine::HandleTimer(bool fromAbortTimer, std::uint64_t generation, std::uint64_t link,
                                            const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted ||
        !IsCurrentTimer(fromAbortTimer ? TimerKind::Abort : TimerKind::Init, generation))
    {
        return;
    }
    // Tried, not waited for: when shutdownLock is held exclusively, the handler leaves at once and
    // does not block its thread. Once obtained, the shared lock is kept until return, so an
    // exclusive lock has to wait for this handler to finish.
    const std::shared_lock<std::shared_mutex> shutdownLock(m_settings.shutdownState->shutdownLock, std::try_to_lock);
    if (!shutdownLock.owns_lock())
    {
        return;
    }
    const Link current = GetLink();
    if (!fromAbortTimer && current.generation != link)
    {
        // The init time-out of a link that is gone; the current one has its
        // own, or a retry.
        return;
    }
    if (current.connector)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"InterProcessBase::HandleTimer: Init-IPC timed out (state: %1%, send: %2%, rec: %3%)",
               static_cast<std::int32_t>(current.state), current.connector->GetBytesSent(),
               current.connector->GetBytesReceived());
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::HandleTimer: Init-IPC timed out (state: %1%)",
               static_cast<std::int32_t>(current.state));
    }
    if (fromAbortTimer)
    {
        GiveUpAttempt();
        return;
    }
    bool reachable = false;
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        reachable = m_serviceReachable;
    }
    // While the service is not known to be reachable, only a link stuck in authentication is
    // aborted. In any other state the handler returns without a retry, and the abort timer still
    // limits the attempt.
    if (!reachable)
    {
        if (current.connector && current.state == StateAuthenticating)
        {
            AbortIfCurrent(current.connector);
        }
        return;
    }
    // A busy registration gets another full init time-out, and the link is kept.
    if (m_owner.IsRegistrationBusy())
    {
        StartInitTimer();
        return;
    }
    if (current.state != StateReady)
    {
        {
            const qvstd::MutexLock lock(m_attemptMutex);
            // The next link gets more time than this one had, up to the maximum. With a step of 5
            // and a maximum of 30, a time-out of 28 would become 30, not 33.
            m_initTimeoutSeconds = std::min(m_initTimeoutSeconds + kInitTimeoutStepSeconds, kMaxInitTimeoutSeconds);
        }
        AsyncWaitAndRetryCommunication(m_settings.retryDelay);
    }
}

void IpcConnectionStateMachine::GiveUpAttempt()
{
    Dropped dropped;
    {
        const qvstd::MutexLock lock(m_linkMutex);
        // Tested in the same lock as the drop, so a link that became ready just as the timer
        // expired is kept.
        if (m_state == StateReady)
        {
            return;
        }
        dropped = TakeLinkLocked();
    }
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        // Pending init and retry waits are not cancelled, only outdated: their handlers still run
        // but return at IsCurrentTimer, so no new link follows an attempt that was given up.
        ++m_initGeneration;
        ++m_retryGeneration;
    }
    const bool hadConnector = FinishDrop(dropped, L"InterProcessBase::HandleTimer: giving up the connection attempt");
    // Whatever the state, whoever waits for this attempt learns its end.
    m_connectedEvent.Notify(kConnectedEventGivenUp, true);
    // The waiting thread was notified above in any case; the owner hears of a failure only if
    // there was a link to lose.
    if (hadConnector)
    {
        m_owner.OnAttemptFailed();
    }
}

void IpcConnectionStateMachine::AsyncWaitAndRetryCommunication(std::chrono::milliseconds delay)
{
    Dropped dropped;
    std::uint64_t after = 0;
    {
        const qvstd::MutexLock lock(m_linkMutex);
        dropped = TakeLinkLocked();
        // Read under the lock of the drop, so it names exactly this gap. Any connector installed
        // later raises the number, and HandleRetryTimer then knows the retry is no longer wanted.
        after = m_linkGeneration;
    }
    FinishDrop(dropped, nullptr);
    StartRetryTimer(delay, after);
}

void IpcConnectionStateMachine::StartRetryTimer(std::chrono::milliseconds delay, std::uint64_t after)
{
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> init;
    {
        // The init time-out of the dropped link is void.
        const qvstd::MutexLock lock(m_attemptMutex);
        // With `after` 8, the time-out of link 7 is voided. If link 9 has already started and
        // armed its own, 9 is not below 8 and that time-out keeps running.
        if (m_initLink < after)
        {
            ++m_initGeneration;
            init = m_initTimer;
        }
    }
    if (init)
    {
        boost::system::error_code ignored;
        init->Cancel(ignored);
    }
    StartTimer(TimerKind::Retry, delay, after);
}

// Takes over a link that ended before it was ready and schedules the next one with a growing
// delay, so a peer that accepts and closes at once is not contacted in a tight loop.
void IpcConnectionStateMachine::RetryLostLink(const Dropped& dropped)
{
    std::chrono::milliseconds delay{0};
    {
        const qvstd::MutexLock lock(m_attemptMutex);
        delay = m_lostLinkDelay;
        // This try waits for the stored delay and the doubled value is kept for the next. With a
        // retryDelay of 500 ms the waits are 500, 1000 and 2000 ms, as far as the cap allows. The
        // lower bound gets a delay of 0 growing, since doubling it would not.
        m_lostLinkDelay = std::min<std::chrono::milliseconds>(std::max(delay * 2, m_settings.retryDelay),
                                                              std::chrono::seconds(kMaxInitTimeoutSeconds));
    }
    FinishDrop(dropped, nullptr);
    QV_LOG(qvapplog::LogLevel::Info,
           L"InterProcessBase: the link ended before it was ready; trying a new one in %1% ms", delay.count());
    // TakeLinkLocked raised the generation by one when it took the link, so dropped.link + 1 is
    // the number of the gap. Reading m_linkGeneration now could return that of a newer link.
    StartRetryTimer(delay, dropped.link + 1);
}

// Starts the next link, provided that nothing has happened since the drop. It passes the same
// generation and shutdown checks as HandleTimer before it looks at the link.
void IpcConnectionStateMachine::HandleRetryTimer(std::uint64_t generation, std::uint64_t after,
                                                 const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || !IsCurrentTimer(TimerKind::Retry, generation))
    {
        return;
    }
    const std::shared_lock<std::shared_mutex> shutdownLock(m_settings.shutdownState->shutdownLock, std::try_to_lock);
    if (!shutdownLock.owns_lock())
    {
        return;
    }
    {
        const qvstd::MutexLock lock(m_linkMutex);
        // A retry set after link 7 carries 8 and goes on only while the number is still 8 and no
        // connector is installed. If another caller has started link 9 meanwhile, going on would
        // replace a link that is just coming up.
        if (m_linkGeneration != after || m_NetworkConnector)
        {
            // A newer link has started since the drop this retry follows.
            return;
        }
    }
    // Called with m_linkMutex released but with the shared shutdown lock still held, which also
    // covers the start of the new connection.
    m_owner.OnRetrying();
    StartTcpCommunicationInternal();
}

}  // namespace qvinterprocessbase
