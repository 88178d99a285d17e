#include "ipc/qvinterprocessbase/IpcRouterClock.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/time_parsing.hpp>
#include <stdexcept>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvtimeutils/NonFiniteTimeText.h"
#include "foundation/qvtimeutils/UsableTime.h"

namespace qvinterprocessbase
{

namespace
{

// For log lines: a time past the calendar's end (a date plus a time of day
// of more than 24 hours) cannot be formatted.
std::wstring TimeText(const boost::posix_time::ptime& time)
{
    try
    {
        return qvstd::Utf8ToWide(boost::posix_time::to_simple_string(time));
    }
    catch (const std::exception&)
    {
        return L"(out of the calendar's range)";
    }
}

}  // namespace

boost::posix_time::ptime ParseRouterTime(const std::string& text)
{
    using boost::posix_time::ptime;
    if (const std::optional<ptime> special = qvtimeutils::ParseSpecialTimeText(text))
    {
        return *special;
    }
    if (text == "minimum-date-time")
    {
        return ptime(boost::date_time::min_date_time);
    }
    if (text == "maximum-date-time")
    {
        return ptime(boost::date_time::max_date_time);
    }
    if (text.find('T') == std::string::npos)
    {
        throw std::invalid_argument("router time without date-time separator T");
    }
    return boost::date_time::parse_delimited_time<ptime>(text, 'T');
}

std::shared_ptr<IpcRouterClock> IpcRouterClock::Create(SendFunction send, IsConnectedFunction isConnected,
                                                       std::shared_ptr<qvtimeutils::IDurationClock> tickSource,
                                                       std::chrono::milliseconds resendInterval,
                                                       std::shared_ptr<qvtimeutils::IWallClock> wallClock)
{
    return std::make_shared<IpcRouterClock>(std::move(send), std::move(isConnected), std::move(tickSource),
                                            resendInterval, std::move(wallClock));
}

IpcRouterClock::IpcRouterClock(SendFunction send, IsConnectedFunction isConnected,
                               std::shared_ptr<qvtimeutils::IDurationClock> tickSource,
                               std::chrono::milliseconds resendInterval,
                               std::shared_ptr<qvtimeutils::IWallClock> wallClock)
    : m_send(std::move(send)),
      m_isConnected(std::move(isConnected)),
      m_tickSource(tickSource ? std::move(tickSource) : std::make_shared<qvtimeutils::DurationClock>()),
      m_resendInterval(resendInterval),
      m_wallClock(wallClock ? std::move(wallClock) : std::make_shared<qvtimeutils::WallClock>()),
      m_reference(m_tickSource)
{
}

IpcRouterClock::~IpcRouterClock()
{
    try
    {
        SendRequest(Unsubscribe);
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"IpcRouterClock::~IpcRouterClock", e);
    }
}

IpcRouterClock::Sending IpcRouterClock::SendRequest(RequestKind kind)
{
    if (!m_send || (m_isConnected && !m_isConnected()))
    {
        return Sending::NoLink;
    }
    qvbcommand::BCommand request(kRequestType, kCommandClass, nullptr);
    request.SetParamUInt32(kParamValue, kind);
    if (kind != Unsubscribe)
    {
        std::optional<std::int64_t> step;
        {
            const qvstd::MutexLock lock(m_referenceMutex);
            // A step nobody has read yet is taken in first: the answer to
            // this request counts from after it.
            step = FollowWallClockStep();
            const std::int64_t wallMinusTick = WallMinusTick();
            if (!m_wallMinusTick)
            {
                m_wallMinusTick = wallMinusTick;
            }
            m_stepSinceRequest = false;
            if (kind == Subscribe)
            {
                // A new link: what the last one left unanswered never comes.
                m_unanswered.clear();
            }
            if (m_unanswered.size() == kMaxUnanswered)
            {
                m_unanswered.pop_front();
            }
            m_unanswered.push_back(Request{wallMinusTick, m_steps});
        }
        {
            std::lock_guard<std::mutex> lock(m_throttleMutex);
            m_resendHeldBack = false;
            if (kind == ResendTimeNow)
            {
                m_lastResendTick = m_tickSource->GetCurrentTickMs();
            }
        }
        if (step)
        {
            LogWallClockStep(*step, Sending::Sent);
        }
    }
    m_send(std::move(request));
    return Sending::Sent;
}

IpcRouterClock::Sending IpcRouterClock::SendThrottledResend()
{
    if (!m_send || (m_isConnected && !m_isConnected()))
    {
        return Sending::NoLink;
    }
    {
        std::lock_guard<std::mutex> lock(m_throttleMutex);
        // Read under the lock, so no reading older than the last request's
        // tick meets it (it would pass the throttle as a tick gone back).
        const std::uint64_t now = m_tickSource->GetCurrentTickMs();
        if (m_lastResendTick && now >= *m_lastResendTick &&
            now - *m_lastResendTick < static_cast<std::uint64_t>(m_resendInterval.count()))
        {
            m_resendHeldBack = true;
            return Sending::HeldBack;
        }
        // Taken here, with the check: two readings at once send one request.
        m_lastResendTick = now;
    }
    return SendRequest(ResendTimeNow);
}

void IpcRouterClock::SendHeldBackResend()
{
    {
        std::lock_guard<std::mutex> lock(m_throttleMutex);
        if (!m_resendHeldBack)
        {
            return;
        }
    }
    if (SendThrottledResend() == Sending::Sent)
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"IpcRouterClock: the router time is asked for again now that the resend interval is over");
    }
}

void IpcRouterClock::LogWallClockStep(std::int64_t step, Sending sending)
{
    switch (sending)
    {
        case Sending::Sent:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: the wall clock was set by %1% ms; the router time follows it and is asked for "
                   L"again",
                   step);
            break;
        case Sending::HeldBack:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: the wall clock was set by %1% ms; the router time follows it and is asked for "
                   L"again at the first reading after the resend interval (%2% s)",
                   step, m_resendInterval.count() / 1000);
            break;
        case Sending::NoLink:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: the wall clock was set by %1% ms; the router time follows it and is asked for "
                   L"again when the link is up",
                   step);
            break;
        case Sending::NotNeeded:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: the wall clock was set by %1% ms; the router time is taken from an answer made "
                   L"after it",
                   step);
            break;
    }
}

void IpcRouterClock::SubscribeToRouterTime()
{
    SendRequest(Subscribe);
}

std::int64_t IpcRouterClock::WallMinusTick()
{
    const std::uint64_t tick = m_tickSource->GetCurrentTickMs();
    return m_wallClock->GetWallTimeMs() - static_cast<std::int64_t>(tick);
}

std::optional<std::int64_t> IpcRouterClock::FollowWallClockStep()
{
    if (!m_wallMinusTick)
    {
        return std::nullopt;
    }
    const std::int64_t current = WallMinusTick();
    const std::int64_t step = current - *m_wallMinusTick;
    if (step >= -kStepTolerance.count() && step <= kStepTolerance.count())
    {
        return std::nullopt;
    }
    m_wallMinusTick = current;
    m_reference.Shift(boost::posix_time::milliseconds(step));
    m_stepSinceRequest = true;
    ++m_steps;
    return step;
}

IpcRouterClock::Weighing IpcRouterClock::WeighAnswer()
{
    if (m_unanswered.empty())
    {
        // Sent unasked, or by a daemon that answers more than asked: only
        // a step since the latest request is known.
        return Weighing{m_stepSinceRequest, m_stepSinceRequest};
    }
    const Request request = m_unanswered.front();
    m_unanswered.pop_front();
    const std::int64_t current = WallMinusTick();
    const std::uint64_t steps = m_steps;
    const auto movedSince = [current, steps](const Request& sent) {
        const std::int64_t moved = current - sent.wallMinusTick;
        return sent.steps != steps || moved < -kStepTolerance.count() || moved > kStepTolerance.count();
    };
    Weighing weighing;
    weighing.predatesStep = movedSince(request);
    weighing.askAgain = weighing.predatesStep && std::all_of(m_unanswered.begin(), m_unanswered.end(), movedSince);
    return weighing;
}

boost::posix_time::ptime IpcRouterClock::Now()
{
    boost::posix_time::ptime now;
    std::optional<std::int64_t> step;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        step = FollowWallClockStep();
        now = m_reference.Now();
    }
    if (step)
    {
        LogWallClockStep(*step, SendThrottledResend());
    }
    else
    {
        SendHeldBackResend();
    }
    if (now.is_not_a_date_time())
    {
        Resynchronise();
        return now;
    }
    if (!qvtimeutils::IsUsableTime(now))
    {
        // Only reachable from a reference close to the end of the range:
        // it would only get worse, so it is dropped.
        QV_LOG(qvapplog::LogLevel::Warning, L"IpcRouterClock: router time %1% is out of the usable range; ignored",
               TimeText(now));
        Resynchronise();
        return boost::posix_time::ptime(boost::date_time::not_a_date_time);
    }
    return now;
}

void IpcRouterClock::Resynchronise()
{
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        // The wall clock's place stays: a step before the next answer
        // still counts.
        m_reference.Reset();
    }
    SendThrottledResend();
}

void IpcRouterClock::ReceviedRouterTime(const qvbcommand::BCommand& command)
{
    boost::posix_time::ptime time(boost::date_time::not_a_date_time);
    try
    {
        const std::wstring text = command.GetParamString(kParamValue).second;
        time = ParseRouterTime(qvstd::WideToUtf8(text));
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"IpcRouterClock::ReceviedRouterTime", e);
        time = boost::posix_time::ptime(boost::date_time::not_a_date_time);
    }
    QV_LOG(qvapplog::LogLevel::Info, L"IpcRouterClock: received router time: %1%", TimeText(time));
    std::optional<std::int64_t> step;
    Weighing weighing;
    bool taken = false;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        // A step seen now, before the answer is weighed, counts as well.
        step = FollowWallClockStep();
        // Whatever it holds, it answers the oldest request.
        weighing = WeighAnswer();
        taken = !weighing.predatesStep && !time.is_special() && qvtimeutils::IsUsableTime(time);
        if (taken)
        {
            m_reference.Synchronise(time);
            m_wallMinusTick = WallMinusTick();
        }
    }
    if (taken)
    {
        {
            // Whatever a held-back request was to fetch has come.
            std::lock_guard<std::mutex> lock(m_throttleMutex);
            m_resendHeldBack = false;
        }
        if (step)
        {
            LogWallClockStep(*step, Sending::NotNeeded);
        }
        return;
    }
    if (time.is_special())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"ReceiveRouterTime received invalid time");
    }
    else if (!qvtimeutils::IsUsableTime(time))
    {
        // "maximum-date-time" and the like: advanced by the elapsed time it
        // leaves the calendar, and every date written from it would throw.
        // Our own clock stands in while there is no usable reference.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"IpcRouterClock: router time %1% is out of the usable range; the local UTC clock is used instead",
               TimeText(time));
    }
    if (!weighing.predatesStep)
    {
        if (step)
        {
            LogWallClockStep(*step, SendThrottledResend());
        }
        return;
    }
    // The answer may be older than the step: asked for again, past the
    // throttle, which allows one request per answer passed over, unless a
    // request made after the step is still on its way.
    const Sending sending = weighing.askAgain ? SendRequest(ResendTimeNow) : Sending::Sent;
    if (step)
    {
        LogWallClockStep(*step, sending);
    }
    if (!weighing.askAgain)
    {
        {
            // Should that answer never come (a main daemon that sends no
            // answer to a subscription leaves every later answer matched
            // to the request before it), the time is asked for again at
            // the first reading after the resend interval; an answer taken
            // meanwhile clears this.
            std::lock_guard<std::mutex> lock(m_throttleMutex);
            m_resendHeldBack = true;
        }
        QV_LOG(qvapplog::LogLevel::Info,
               L"IpcRouterClock: router time %1% may predate a step of the wall clock; passed over, a later request "
               L"is on its way",
               TimeText(time));
        return;
    }
    QV_LOG(qvapplog::LogLevel::Info, L"IpcRouterClock: router time %1% may predate a step of the wall clock; %2%",
           TimeText(time), sending == Sending::Sent ? L"asked for again" : L"asked for again when the link is up");
}

}  // namespace qvinterprocessbase
