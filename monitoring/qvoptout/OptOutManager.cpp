/*
 * Turns an opt-out value into a local state change or a command to the main daemon. The observer
 * set up in Init feeds SetOptOut, which finishes an opt-in on the spot, passes an opt-out to
 * SendCommand when a client id is known, or parks it in an observer of the session's id. The
 * daemon's reply ends in HandleAnswer, which records a confirmed opt-out and then calls the
 * caller's callback. Callbacks hold the manager weakly, so one that fires after its destruction
 * does nothing.
 */
#include "monitoring/qvoptout/OptOutManager.h"

#include <sstream>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvoptout
{

namespace
{

constexpr wchar_t kOptOutKey[] = L"OptOutDevice";
constexpr wchar_t kClientIdOfSessionKey[] = L"ClientIdOfSession";
constexpr wchar_t kClientIdKey[] = L"ClientID";

// A client id is positive; anything else is none.
std::uint32_t ClientIdOf(std::int32_t value)
{
    // The sign is tested before the cast: 7 stays 7, while -1 becomes 0 and not 4294967295, which
    // would pass for a real id.
    return value > 0 ? static_cast<std::uint32_t>(value) : 0;
}

// The session's client id, or the machine's while the session has none yet.
std::uint32_t ClientIdFromSettings(qvsettings::ISettings& settings)
{
    // With a session value of 0 or below and a machine value of 42 the result is 42; if neither is
    // positive it is 0, meaning no id.
    const std::uint32_t ofSession = ClientIdOf(settings.GetInt(kClientIdOfSessionKey));
    return ofSession != 0 ? ofSession : ClientIdOf(settings.GetInt(kClientIdKey));
}

std::wstring ErrorText(const boost::system::error_code& error)
{
    // Streaming a Boost error code writes its category and number, as in "system:2", and the
    // message in parentheses follows.
    std::ostringstream text;
    text << error << " (" << error.message() << ")";
    return qvstd::Utf8ToWide(text.str());
}

void Disconnect(const qvsettings::ObserverConnection& connection)
{
    // A null connection is an ordinary case here: nothing was registered, or no opt-out was
    // waiting.
    if (connection)
    {
        connection->Disconnect();
    }
}

}  // namespace

std::shared_ptr<OptOutManager> OptOutManager::Create(std::shared_ptr<IStatisticsOptOutSink> statistics,
                                                     std::shared_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
                                                     const std::shared_ptr<qvsettings::ISettings>& settings,
                                                     std::shared_ptr<qvconfiguration::IConfigurationHub> hub)
{
    // Init hands out weak_from_this, which is empty until a shared_ptr owns the object.
    // Registration therefore cannot move into the constructor, and the manager has to be built
    // through make_shared first.
    auto manager =
        std::make_shared<OptOutManager>(std::move(statistics), std::move(secureNetwork), settings, std::move(hub));
    manager->Init();
    return manager;
}

OptOutManager::OptOutManager(std::shared_ptr<IStatisticsOptOutSink> statistics,
                             std::shared_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
                             const std::shared_ptr<qvsettings::ISettings>& settings,
                             std::shared_ptr<qvconfiguration::IConfigurationHub> hub)
    : m_StatisticsConfiguration(std::move(statistics)),
      m_SecureNetwork(std::move(secureNetwork)),
      m_Settings(settings),
      m_ConfigurationHub(std::move(hub))
{
}

// Observer callbacks that are still under way lock a weak pointer first, so from here on they find
// no manager and return.
OptOutManager::~OptOutManager()
{
    Disconnect(m_OptOutConnection);
    Disconnect(m_ClientIdConnection);
}

bool OptOutManager::Init()
{
    const auto settings = m_Settings.lock();
    if (!settings)
    {
        return false;
    }
    const std::weak_ptr<OptOutManager> weakSelf = weak_from_this();
    // The callback is registered with the settings object itself, so a strong pointer captured in
    // it could keep that object alive through its own observer.
    const std::weak_ptr<qvsettings::ISettings> weakSettings = settings;
    auto connection = settings->RegisterObserverForBoolProperty(
        kOptOutKey,
        [weakSelf, weakSettings](const std::wstring&, bool) {
            const auto self = weakSelf.lock();
            const auto current = weakSettings.lock();
            if (!self || !current)
            {
                return;
            }
            // The setting is read again and the bool passed in is ignored, so a late notification
            // applies the present value. This path yields just 0 or 1; other opt-out values come
            // from direct callers of SetOptOut.
            const OptOutValue value = current->GetBool(kOptOutKey) ? 1 : 0;
            self->SetOptOut(value, [](int result) {
                QV_LOG(qvapplog::LogLevel::Warning, L"OptOutManager::[]ResultCB: Send message result %1%", result);
            });
        },
        qvsettings::TriggerImmediately);
    // The lock is taken after registering, not around it: the immediate trigger can run SetOptOut
    // and reach ReplaceClientIdConnection, which locks this same non-recursive mutex.
    const std::lock_guard<std::mutex> lock(m_ConnectionMutex);
    m_OptOutConnection = std::move(connection);
    return true;
}

void OptOutManager::SetOptOut(OptOutValue value, ResultCallback callback)
{
    if (value == 0)
    {
        // An opt-out still waiting for the client id is called off.
        ReplaceClientIdConnection(nullptr);
        // Opting in involves no message to the daemon, so the callback gets its 0 before SetOptOut
        // returns.
        SetStatisticsState(0);
        if (callback)
        {
            callback(0);
        }
        return;
    }
    const auto settings = m_Settings.lock();
    if (!settings)
    {
        return;
    }
    // Either id is enough to send at once; the waiting branch below is for a device that has
    // neither.
    if (ClientIdFromSettings(*settings) >= 1)
    {
        SendCommand(value, std::move(callback));
        return;
    }
    // Without a client id the main daemon cannot tell whose device opts out:
    // wait for the session's id to arrive.
    const std::weak_ptr<OptOutManager> weakSelf = weak_from_this();
    // A second opt-out made while one is waiting replaces the first observer, so at most one
    // request stays pending. The callback is captured by copy because the observer may fire
    // several times before an id is there.
    ReplaceClientIdConnection(settings->RegisterObserverForIntProperty(
        kClientIdOfSessionKey,
        [weakSelf, value, callback](const std::wstring&, std::int32_t) {
            const auto self = weakSelf.lock();
            if (!self)
            {
                return;
            }
            // A change back to no id (or a rewrite of 0) keeps waiting.
            const auto current = self->m_Settings.lock();
            if (current && current->GetInt(kClientIdOfSessionKey) >= 1)
            {
                // Value and callback go in as copies, which lets SendCommand disconnect this
                // observer while it is still running.
                self->SendCommand(value, callback);
            }
        },
        qvsettings::TriggerOnChange));
}

void OptOutManager::SendCommand(OptOutValue value, ResultCallback callback)
{
    // The wait ends before anything is sent; otherwise a later change of the session's id would
    // send the command again.
    ReplaceClientIdConnection(nullptr);

    const auto settings = m_Settings.lock();
    if (!settings)
    {
        return;
    }
    qvbcommand::BCommand command(kCommandType, kCommandClass, nullptr);
    // Value 1 is sent as kind 0 and value 2 as kind 1. Any other value, such as 3, goes out
    // without the kind parameter.
    if (value == 1)
    {
        command.SetParamUInt32(kParamOptOutKind, 0);
    }
    else if (value == 2)
    {
        command.SetParamUInt32(kParamOptOutKind, 1);
    }
    command.SetParamUInt32(kParamClientId, static_cast<std::uint32_t>(settings->GetInt(kClientIdOfSessionKey)));

    // The network may be null. The failure is then reported directly on the calling thread,
    // without waiting for an answer.
    if (!m_SecureNetwork)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"Send message failed %1%", L"no secure network");
        if (callback)
        {
            callback(kSendFailed);
        }
        return;
    }
    const std::weak_ptr<OptOutManager> weakSelf = weak_from_this();
    // The callback moves into the answer handler. If the manager is gone when the answer arrives,
    // the handler drops it uncalled and records nothing.
    m_SecureNetwork->SendCommand(kDestination, command,
                                 [weakSelf, callback = std::move(callback)](const boost::system::error_code& error,
                                                                            const qvbcommand::BCommand& answer) {
                                     if (const auto self = weakSelf.lock())
                                     {
                                         self->HandleAnswer(error, answer, callback);
                                     }
                                 });
}

// Reduces three outcomes to one number for the callback: a transport error or an answer without a
// result gives kSendFailed, anything else passes on the daemon's own result.
void OptOutManager::HandleAnswer(const boost::system::error_code& error, const qvbcommand::BCommand& answer,
                                 const ResultCallback& callback)
{
    int result = 0;
    if (error)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"OptOutManager::SendCommand: Send message failed %1%", ErrorText(error));
        result = kSendFailed;
    }
    else
    {
        // The size tells whether the parameter was present. It has to be tested before the value
        // counts, because a value of 0 would be taken as success.
        const auto [size, value] = answer.GetParamInt32(kParamAnswerResult);
        result = value;
        if (size == 0)
        {
            // An answer that carries no result is no confirmation.
            QV_LOG(qvapplog::LogLevel::Error, L"OptOutManager::SendCommand: Send message failed %1%",
                   L"answer without result");
            result = kSendFailed;
        }
        else if (result == 0)
        {
            // Only a result of 0 gets here, so a refused or failed opt-out leaves decision data
            // and statistics as they were. The hub is optional; without it the statistics are
            // still switched.
            if (m_ConfigurationHub)
            {
                m_ConfigurationHub->SetDecisionDataValue({{kDecisionKeyOptedOut, std::int32_t{1}}});
            }
            SetStatisticsState(1);
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Warning, L"OptOutManager::SendCommand: Send message result %1%", result);
        }
    }
    if (callback)
    {
        // Called last, so that on success the callback runs after the new state has been passed
        // on.
        callback(result);
    }
}

void OptOutManager::SetStatisticsState(std::int32_t state)
{
    // The sink may be null, in which case the state is dropped.
    if (m_StatisticsConfiguration)
    {
        m_StatisticsConfiguration->SetOptOutState(state);
    }
}

// Passing nullptr just cancels the pending wait. When a new connection is passed, it was
// registered before the old one is dropped, so both observers can exist for a moment.
void OptOutManager::ReplaceClientIdConnection(qvsettings::ObserverConnection connection)
{
    qvsettings::ObserverConnection previous;
    {
        const std::lock_guard<std::mutex> lock(m_ConnectionMutex);
        previous = std::exchange(m_ClientIdConnection, std::move(connection));
    }
    // Disconnecting happens outside the lock, since it calls into foreign code that might wait
    // for, or run, a callback needing the same mutex.
    Disconnect(previous);
}

}  // namespace qvoptout
