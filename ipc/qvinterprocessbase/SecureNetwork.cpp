/*
 * Relays payloads for remote devices through the service process and matches the acknowledgements
 * that come back to the callbacks of their senders. The send methods all end in Send, which files
 * a pending entry under a callback id, arms a timer and hands the command to the IPC object. An
 * acknowledgement, the timer, a dropped link, a lack of IPC or the destructor then ends the wait.
 * Whichever of them takes the entry out of the map under m_mutex owns its callback and runs it
 * after letting go of the lock. Registrations for incoming data are kept apart, under a mutex of
 * their own.
 */
#include "ipc/qvinterprocessbase/SecureNetwork.h"

#include <boost/asio/error.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvclientbase/CategoryParseError.h"
#include "ipc/qvinterprocessbase/InterProcessBase.h"
#include "ipc/qvinterprocessbase/SecureNetworkProtocol.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"

namespace qvinterprocessbase
{

namespace
{

namespace SN = qvsecurenetwork::SecureNetworkErrorCode;

namespace send = secure_network::send;
namespace acknowledge = secure_network::acknowledge;

std::mutex g_instanceMutex;
// Weak, so the callers alone keep the relay alive: once the last of them lets go it is destroyed,
// and the next GetInstance makes a new one.
std::weak_ptr<SecureNetwork> g_instance;

// 4 bytes (the low 32 bits) below 2^32, else the signed 64-bit value.
void SetDestination(qvbcommand::BCommand& command, std::int64_t deviceId)
{
    // 4294967295 still goes as 4 bytes, 4294967296 is the first to go as 8. A negative id also
    // takes the short form: -1 goes as 4294967295.
    if (deviceId < 4294967296LL)
    {
        command.SetParamUInt32(send::kDestination, static_cast<std::uint32_t>(deviceId));
    }
    else
    {
        command.SetParamInt64(send::kDestination, deviceId);
    }
}

}  // namespace

qvstd::nn<std::shared_ptr<SecureNetwork>> SecureNetwork::GetInstance()
{
    // Held over both the look and the creation, so two first callers at once get the same object.
    const std::lock_guard<std::mutex> lock(g_instanceMutex);
    std::shared_ptr<SecureNetwork> instance = g_instance.lock();
    if (!instance)
    {
        instance = std::make_shared<SecureNetwork>();
        QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::SecureNetwork created");
        g_instance = instance;
    }
    return qvstd::nn<std::shared_ptr<SecureNetwork>>(instance);
}

SecureNetwork::SecureNetwork() : SecureNetwork(SecureNetworkOptions()) {}

// The factory is chosen from m_options, as the parameter has already been moved from; m_options
// must therefore stay declared before m_timerFactory.
SecureNetwork::SecureNetwork(SecureNetworkOptions options)
    : m_options(std::move(options)),
      m_timerFactory(m_options.timerFactory
                         ? m_options.timerFactory
                         : std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(qvasyncwrapper::GetIOContext()))
{
}

SecureNetwork::~SecureNetwork()
{
    QV_LOG(qvapplog::LogLevel::Info, L"interprocessbase::SecureNetwork destroyed");
    // The entries are swapped out first, so the callbacks below run without m_mutex held.
    std::map<std::uint32_t, PendingSend> pending;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        pending.swap(m_pending);
    }
    // Every send ends in one call, also when the relay goes first.
    for (auto& [id, entry] : pending)
    {
        if (entry.timer)
        {
            boost::system::error_code ignored;
            entry.timer->Cancel(ignored);
        }
        if (entry.callback)
        {
            entry.callback(SN::MakeErrorCode(SN::Shutdown), qvbcommand::BCommand());
        }
    }
}

std::shared_ptr<IInterProcessBase> SecureNetwork::Ipc() const
{
    // Asked afresh at each use and not kept, so callers have to check for null every time.
    return m_options.ipc ? m_options.ipc() : GetProcessIpc();
}

void SecureNetwork::SendCommand(qvbrumletid::MagicBrumletID destination, const qvbcommand::BCommand& command,
                                Callback callback)
{
    const std::int64_t deviceId = static_cast<std::int64_t>(qvbrumletid::ToUInt32(destination));
    SendCommand(deviceId, command, std::move(callback));
}

void SecureNetwork::SendCommand(const std::int64_t& deviceId, const qvbcommand::BCommand& command, Callback callback)
{
    // The context is empty, so the default time-out applies here and no time-out parameter goes
    // with the command.
    Send(deviceId, kPayloadKindCommand, command.Serialize(), std::move(callback), qvsecurenetwork::ContextMap());
}

void SecureNetwork::SendData(qvbrumletid::MagicBrumletID destination, std::int32_t kind,
                             const qvstd::ByteArray& payload, Callback callback)
{
    const std::int64_t deviceId = static_cast<std::int64_t>(qvbrumletid::ToUInt32(destination));
    SendData(deviceId, kind, payload, std::move(callback));
}

void SecureNetwork::SendData(const std::int64_t& deviceId, std::int32_t kind, const qvstd::ByteArray& payload,
                             Callback callback)
{
    Send(deviceId, kind, payload, std::move(callback), qvsecurenetwork::ContextMap());
}

void SecureNetwork::Send(const std::int64_t& deviceId, std::int32_t kind, const qvstd::ByteArray& payload,
                         Callback callback, const qvsecurenetwork::ContextMap& context)
{
    const auto timeout = context.Get(qvsecurenetwork::GetTimeoutContextKey());
    std::chrono::milliseconds localTimeout = m_options.defaultTimeout;
    // A special value (infinity, not a time) or a negative one leaves the default wait. Otherwise
    // the local wait is longer than the one asked for: with 10 s in the context and a margin of 2
    // s, the command carries 10000 ms and the timer here fires after 12 s.
    if (timeout && !timeout->is_special() && timeout->total_milliseconds() >= 0)
    {
        localTimeout = std::chrono::milliseconds(timeout->total_milliseconds()) + m_options.timeoutMargin;
    }

    std::uint32_t callbackId = 0;
    std::uint64_t sequence = 0;
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer = m_timerFactory->CreateSharedTimer();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // An id still in use is passed over, or the new entry would overwrite a send that waits.
        // With 7 and 8 pending and 7 next, the send gets 9 and the next one starts from 10.
        while (m_pending.count(m_nextCallbackId) != 0)
        {
            ++m_nextCallbackId;
        }
        callbackId = m_nextCallbackId++;
        // Never reset, unlike the callback id, which may serve again once its entry is gone: the
        // sequence tells a later send with the same id from this one.
        sequence = ++m_nextSequence;
        // Filed before the command goes out, as the acknowledgement may come on another thread
        // before SendCommand returns. The command number is 0 until it is known.
        m_pending[callbackId] = PendingSend{std::move(callback), 0, sequence, timer};
        // Armed under the lock: another thread can only take the entry and cancel its timer after
        // the wait has begun. Cancelling first would leave a wait that nobody stops.
        timer->ExpiresFromNow(boost::posix_time::milliseconds(localTimeout.count()));
        // The entry holds the timer, so a strong pointer in its handler would keep the relay alive
        // until the wait ends.
        const std::weak_ptr<SecureNetwork> weakSelf = weak_from_this();
        timer->AsyncWait([weakSelf, callbackId, sequence](const boost::system::error_code& error) {
            if (const auto self = weakSelf.lock())
            {
                self->HandleTimeout(callbackId, sequence, error);
            }
        });
    }

    qvbcommand::BCommand command(kSendType, kCommandClass, nullptr);
    SetDestination(command, deviceId);
    command.SetParamUInt32(send::kCallbackId, callbackId);
    command.SetParamByteArray(send::kPayload, payload);
    command.SetParamInt32(send::kKind, kind);
    if (timeout)
    {
        // Microseconds to milliseconds, truncated toward zero.
        command.SetParamInt64(send::kTimeout, timeout->total_microseconds() / 1000);
    }

    const std::shared_ptr<IInterProcessBase> ipc = Ipc();
    if (!ipc)
    {
        // The timer is already running and may have completed the send. The callback is then no
        // longer here, orphan stays empty and CompleteLater does nothing.
        Callback orphan;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto entry = m_pending.find(callbackId);
            if (entry != m_pending.end() && entry->second.sequence == sequence)
            {
                orphan = std::move(entry->second.callback);
                m_pending.erase(entry);
            }
        }
        QV_LOG_FN(qvapplog::LogLevel::Error, L"no IPC object, the command cannot leave");
        boost::system::error_code ignored;
        timer->Cancel(ignored);
        // Posted, not called, so the caller's callback does not run inside its own call to Send.
        CompleteLater(std::move(orphan), SN::MakeErrorCode(SN::ConnectionError));
        return;
    }
    const std::uint32_t number =
        ipc->SendCommand(command, ProcessTypes::Service, {}, 0, false, IInterProcessBase::AdminVerification_None);
    // The IPC call above was made without the lock, so the send may have ended meanwhile. The
    // number is stored only if the entry is still this one; HandleTimeout needs it to withdraw the
    // command and HandleLinkDropped to ask whether it is still queued.
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_pending.find(callbackId);
    if (entry != m_pending.end() && entry->second.sequence == sequence)
    {
        entry->second.commandNumber = number;
    }
}

void SecureNetwork::CompleteLater(Callback callback, boost::system::error_code error)
{
    if (!callback)
    {
        return;
    }
    const std::shared_ptr<qvasyncwrapper::IDispatcher> dispatcher =
        m_options.dispatcher ? m_options.dispatcher : qvasyncwrapper::MakeDispatcher();
    dispatcher->Post([callback = std::move(callback), error] { callback(error, qvbcommand::BCommand()); });
}

void SecureNetwork::HandleTimeout(std::uint32_t callbackId, std::uint64_t sequence,
                                  const boost::system::error_code& error)
{
    // The wait was cancelled, which the code here does only after taking the entry out, so its
    // callback is already in other hands.
    if (error == boost::asio::error::operation_aborted)
    {
        return;
    }
    Callback callback;
    std::uint32_t commandNumber = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto entry = m_pending.find(callbackId);
        // Cancelling cannot call back a handler whose timer has already expired, so one may arrive
        // for a send that is over. Its id may even belong to a newer send, which the sequence
        // shows.
        if (entry == m_pending.end() || entry->second.sequence != sequence)
        {
            return;
        }
        callback = std::move(entry->second.callback);
        commandNumber = entry->second.commandNumber;
        m_pending.erase(entry);
    }
    QV_LOG(qvapplog::LogLevel::Warning, L"SecureNetwork: no acknowledgement for callback id %1% in time", callbackId);
    // Its owner takes the failure as "not delivered" and sends it again
    // later, so a copy still waiting for a link must not leave as well. Such
    // a send never reached a link: its owner hears "connection error", as
    // for a link that dropped, not a time-out of the other side.
    bool withdrawn = false;
    // Without a number there is nothing to withdraw, and the owner hears a time-out.
    if (commandNumber != 0)
    {
        if (const std::shared_ptr<IInterProcessBase> ipc = Ipc())
        {
            withdrawn = ipc->WithdrawQueuedCommand(commandNumber);
        }
    }
    if (callback)
    {
        callback(SN::MakeErrorCode(withdrawn ? SN::ConnectionError : SN::Timeout), qvbcommand::BCommand());
    }
}

// The main daemon sends acknowledgements: every line it can cause here is
// held to its site's budget like every line.
void SecureNetwork::HandleAcknowledge(const qvbcommand::BCommand& acknowledgement)
{
    // The whole message is decoded before the entry is looked up, so a bad answer still ends the
    // send, with an error, and does not leave it to the timer.
    const auto [idSize, callbackId] = acknowledgement.GetParamUInt32(acknowledge::kCallbackId);
    if (idSize != 4)
    {
        // Must not complete the send that happens to have id 0.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"acknowledgement without callback id dropped");
        return;
    }

    const std::int32_t value = acknowledgement.GetParamInt32(acknowledge::kErrorValue).second;
    const std::string categoryName = acknowledgement.GetParamUtf8String(acknowledge::kCategory).second;
    boost::system::error_code error;
    try
    {
        // An error code cannot cross processes as it is, since its category is an object in
        // memory; it comes as a category name and a value and is put together again here.
        error = qvclientbase::MakeErrorCodeFromCategoryName(categoryName, value);
    }
    catch (const qvclientbase::CategoryParseError& e)
    {
        QV_LOG_EXCEPTION(L"SecureNetwork::HandleAcknowledge", e);
        // A failure of a kind we cannot name is still a failure.
        error = value == 0 ? boost::system::error_code() : SN::MakeErrorCode(SN::InvalidResponse);
    }

    qvbcommand::BCommand answer;
    const qvstd::ByteArray answerBytes = acknowledgement.GetParamByteArray(acknowledge::kAnswer);
    const bool parsed = !answerBytes.IsEmpty() && answer.TryDeserialize(answerBytes);
    if (!parsed)
    {
        // Drops whatever a failed parse left behind. An error the other side reported is kept as
        // it is; only a success without a readable answer is turned into InvalidResponse.
        answer = qvbcommand::BCommand();
        if (!error.failed())
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"acknowledgement %1% without a valid answer", callbackId);
            error = SN::MakeErrorCode(SN::InvalidResponse);
        }
    }

    Callback callback;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto entry = m_pending.find(callbackId);
        // The send has already ended by time-out, dropped link or an earlier acknowledgement; a
        // second one for the same id stops here and the callback runs once.
        if (entry == m_pending.end())
        {
            return;
        }
        callback = std::move(entry->second.callback);
        timer = std::move(entry->second.timer);
        m_pending.erase(entry);
    }
    if (timer)
    {
        boost::system::error_code ignored;
        timer->Cancel(ignored);
    }
    if (callback)
    {
        // Called without the lock, so the callback may start a new send at once.
        callback(error, answer);
    }
}

void SecureNetwork::HandleLinkDropped()
{
    const std::shared_ptr<IInterProcessBase> ipc = Ipc();
    std::vector<PendingSend> dropped;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (auto entry = m_pending.begin(); entry != m_pending.end();)
        {
            // A command still in the queue was not lost with the link, so its entry stays and its
            // timer runs on. This asks the IPC object while m_mutex is held, so IsCommandQueued
            // must not call back into this object. Without an IPC object all entries are dropped.
            const bool stillQueued =
                ipc && entry->second.commandNumber != 0 && ipc->IsCommandQueued(entry->second.commandNumber);
            if (stillQueued)
            {
                ++entry;
                continue;
            }
            dropped.push_back(std::move(entry->second));
            entry = m_pending.erase(entry);
        }
    }
    if (!dropped.empty())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"SecureNetwork: link dropped, %1% send(s) without acknowledgement",
               dropped.size());
    }
    // The entries are out of the map by now, so a callback that sends again files a new entry that
    // this loop does not touch.
    for (PendingSend& entry : dropped)
    {
        if (entry.timer)
        {
            boost::system::error_code ignored;
            entry.timer->Cancel(ignored);
        }
        if (entry.callback)
        {
            entry.callback(SN::MakeErrorCode(SN::ConnectionError), qvbcommand::BCommand());
        }
    }
}

void SecureNetwork::ObserveLinkOf(InterProcessBase& ipc)
{
    // Needs an object owned by a shared_ptr, else the weak pointer is empty and the handler does
    // nothing. Being weak, it lets the relay go before the IPC object does.
    const std::weak_ptr<SecureNetwork> weakSelf = weak_from_this();
    ipc.ConnectToIpcDisconnected([weakSelf] {
        if (const auto self = weakSelf.lock())
        {
            self->HandleLinkDropped();
        }
    });
}

std::size_t SecureNetwork::GetPendingCount() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

std::shared_ptr<NetworkCallbackHandle> SecureNetwork::RegisterBCommandCallback(std::uint8_t commandClass,
                                                                               DataCallback callback)
{
    // Random for each call, so two registrations for the same command class get separate ids and
    // separate signals.
    const boost::uuids::uuid registrationId = qvstd::GenerateRandomUuid();
    qvbcommand::BCommand command(kRegisterType, kCommandClass, nullptr);
    command.SetParamUuid(secure_network::register_callback::kRegistrationId, registrationId);
    command.SetParamUInt32(secure_network::register_callback::kCommandClass, commandClass);
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"CC: %1%, RegistrationID: %2%", static_cast<int>(commandClass),
              qvstd::UuidToWString(registrationId, qvstd::UuidStyleDashes));

    const std::shared_ptr<IInterProcessBase> ipc = Ipc();
    // Null, or command number 0, means the registration did not go out. The caller gets nullptr
    // and nothing is recorded here.
    if (!ipc ||
        ipc->SendCommand(command, ProcessTypes::Service, {}, 0, false, IInterProcessBase::AdminVerification_None) == 0)
    {
        return nullptr;
    }

    qvstd::SignalConnection connection;
    {
        const std::lock_guard<std::mutex> lock(m_registrationMutex);
        auto& signal = m_registrations[registrationId];
        if (!signal)
        {
            signal = std::make_shared<qvstd::DirectSignal<void(const qvsecurenetwork::SecureNetworkData&)>>();
        }
        connection = signal->Connect(std::move(callback), 0);
    }
    const std::weak_ptr<SecureNetwork> weakSelf = weak_from_this();
    // The handle gets a way to find the IPC object when it needs it, not the object itself. It may
    // outlive the relay, and then falls back to the one of the process.
    return std::make_shared<NetworkCallbackHandle>(std::move(connection), registrationId, [weakSelf] {
        const auto self = weakSelf.lock();
        return self ? self->Ipc() : GetProcessIpc();
    });
}

}  // namespace qvinterprocessbase
