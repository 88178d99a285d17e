#include "ipc/qvinterprocessbase/IpcRouterClock.h"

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

void LogWallClockStep(std::int64_t step)
{
    QV_LOG(qvapplog::LogLevel::Info,
           L"IpcRouterClock: the wall clock was set by %1% ms; the router time follows it and is asked for again",
           step);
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
        qvapplog::LogException(L"IpcRouterClock::~IpcRouterClock", e);
    }
}

bool IpcRouterClock::SendRequest(RequestKind kind)
{
    if (!m_send || (m_isConnected && !m_isConnected()))
    {
        return false;
    }
    qvbcommand::BCommand request(kRequestType, kCommandClass, nullptr);
    request.SetParamUInt32(kParamValue, kind);
    if (kind != Unsubscribe)
    {
        m_stepSinceRequest = false;
    }
    m_send(std::move(request));
    return true;
}

void IpcRouterClock::SendThrottledResend()
{
    if (!m_send || (m_isConnected && !m_isConnected()))
    {
        return;
    }
    const std::uint64_t now = m_tickSource->GetCurrentTickMs();
    {
        std::lock_guard<std::mutex> lock(m_throttleMutex);
        if (m_lastResendTick && now >= *m_lastResendTick &&
            now - *m_lastResendTick < static_cast<std::uint64_t>(m_resendInterval.count()))
        {
            return;
        }
        m_lastResendTick = now;
    }
    SendRequest(ResendTimeNow);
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
    return step;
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
        LogWallClockStep(*step);
        SendThrottledResend();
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
        m_reference.Reset();
        m_wallMinusTick.reset();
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
        qvapplog::LogException(L"IpcRouterClock::ReceviedRouterTime", e);
        time = boost::posix_time::ptime(boost::date_time::not_a_date_time);
    }
    QV_LOG(qvapplog::LogLevel::Info, L"IpcRouterClock: received router time: %1%", TimeText(time));
    if (time.is_special())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"ReceiveRouterTime received invalid time");
        return;
    }
    if (!qvtimeutils::IsUsableTime(time))
    {
        // "maximum-date-time" and the like: advanced by the elapsed time it
        // leaves the calendar, and every date written from it would throw.
        // Our own clock stands in while there is no usable reference.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"IpcRouterClock: router time %1% is out of the usable range; the local UTC clock is used instead",
               TimeText(time));
        return;
    }
    std::optional<std::int64_t> step;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        // A step seen now, before the answer is weighed, counts as well.
        step = FollowWallClockStep();
        if (!m_stepSinceRequest)
        {
            m_reference.Synchronise(time);
            m_wallMinusTick = WallMinusTick();
            return;
        }
    }
    if (step)
    {
        LogWallClockStep(*step);
    }
    // The answer may be older than the step: asked for again, past the
    // throttle, which allows one request per step followed.
    QV_LOG(qvapplog::LogLevel::Info,
           L"IpcRouterClock: router time %1% may predate a step of the wall clock; asked for again", TimeText(time));
    SendRequest(ResendTimeNow);
}

}  // namespace qvinterprocessbase
