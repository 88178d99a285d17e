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
                                                       std::shared_ptr<qvtimeutils::IWallClock> wallClock,
                                                       std::shared_ptr<qvtimeutils::IWallClockSetNotifier> clockSets)
{
    return std::make_shared<IpcRouterClock>(std::move(send), std::move(isConnected), std::move(tickSource),
                                            resendInterval, std::move(wallClock), std::move(clockSets));
}

IpcRouterClock::IpcRouterClock(SendFunction send, IsConnectedFunction isConnected,
                               std::shared_ptr<qvtimeutils::IDurationClock> tickSource,
                               std::chrono::milliseconds resendInterval,
                               std::shared_ptr<qvtimeutils::IWallClock> wallClock,
                               std::shared_ptr<qvtimeutils::IWallClockSetNotifier> clockSets)
    : m_send(std::move(send)),
      m_isConnected(std::move(isConnected)),
      m_tickSource(tickSource ? std::move(tickSource) : std::make_shared<qvtimeutils::DurationClock>()),
      m_resendInterval(resendInterval),
      m_wallClock(wallClock ? std::move(wallClock) : std::make_shared<qvtimeutils::WallClock>()),
      m_clockSets(clockSets ? std::move(clockSets) : std::make_shared<qvtimeutils::WallClockSetNotifier>()),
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
            std::int64_t reading = 0;
            step = FollowWallClockStep(reading);
            if (!m_wallMinusTick)
            {
                m_wallMinusTick = reading;
            }
            ++m_requests;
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
    std::int64_t reading = 0;
    return FollowWallClockStep(reading);
}

std::optional<std::int64_t> IpcRouterClock::FollowWallClockStep(std::int64_t& reading)
{
    const std::int64_t current = WallMinusTick();
    reading = current;
    if (!m_wallMinusTick)
    {
        return std::nullopt;
    }
    const std::int64_t step = current - *m_wallMinusTick;
    if (step >= -kStepTolerance.count() && step <= kStepTolerance.count())
    {
        return std::nullopt;
    }
    m_wallMinusTick = current;
    m_reference.Shift(boost::posix_time::milliseconds(step));
    ++m_steps;
    return step;
}

std::uint64_t IpcRouterClock::Generation()
{
    return m_clockSets->SetsSoFar() + m_steps;
}

IpcRouterClock::Verdict IpcRouterClock::WeighAnswer(const boost::posix_time::ptime& time, std::int64_t& offMs)
{
    const std::uint64_t generation = Generation();
    const std::uint64_t tick = m_tickSource->GetCurrentTickMs();
    boost::posix_time::ptime followed = m_reference.Now();
    if (followed.is_not_a_date_time())
    {
        // The callers date by the wall clock meanwhile.
        const std::int64_t wallMs = m_wallClock->GetWallTimeMs();
        followed =
            boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::milliseconds(wallMs);
    }
    const auto within = [](const boost::posix_time::time_duration& off) {
        return off.total_milliseconds() >= -kStepTolerance.count() &&
               off.total_milliseconds() <= kStepTolerance.count();
    };
    offMs = (time - followed).total_milliseconds();
    if (within(time - followed))
    {
        m_candidate.reset();
        m_answerRequests = 0;
        return Verdict::Agrees;
    }
    if (m_candidate && m_candidate->generation == generation && m_requests > m_candidate->requests &&
        tick >= m_candidate->tick)
    {
        const boost::posix_time::ptime projected =
            m_candidate->time + boost::posix_time::milliseconds(static_cast<std::int64_t>(tick - m_candidate->tick));
        if (within(time - projected))
        {
            m_candidate.reset();
            return Verdict::Confirmed;
        }
    }
    m_candidate = Candidate{time, tick, generation, m_requests};
    return Verdict::Candidate;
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
    const bool usable = !time.is_special() && qvtimeutils::IsUsableTime(time);
    Verdict verdict = Verdict::Candidate;
    std::int64_t offMs = 0;
    bool pastThrottle = false;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        // A step seen now, before the answer is weighed, counts as well.
        std::int64_t reading = 0;
        step = FollowWallClockStep(reading);
        if (usable)
        {
            verdict = WeighAnswer(time, offMs);
            if (verdict != Verdict::Candidate)
            {
                m_reference.Synchronise(time);
                // The place the step was judged by: a setting of the clock
                // since then is seen by the next reading.
                m_wallMinusTick = reading;
            }
            if (verdict != Verdict::Agrees && m_answerRequests < kMaxAnswerRequests)
            {
                ++m_answerRequests;
                pastThrottle = true;
            }
        }
    }
    const auto askAgain = [&] { return pastThrottle ? SendRequest(ResendTimeNow) : SendThrottledResend(); };
    const auto askedText = [](Sending sending, const wchar_t* sent, const wchar_t* noLink) {
        switch (sending)
        {
            case Sending::Sent:
                return sent;
            case Sending::HeldBack:
                return L"asked again at the first reading after the resend interval";
            default:
                return noLink;
        }
    };
    if (usable && verdict != Verdict::Candidate)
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
        if (verdict == Verdict::Confirmed)
        {
            // Two answers made before a setting and sent late, one after
            // the other, agree as well: asked once more, so that such a
            // move lasts one answer at most.
            const Sending sending = askAgain();
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: router time %1% moves the time by %2% ms; taken, a fresh answer "
                   L"agreed, %3%",
                   TimeText(time), offMs,
                   askedText(sending, L"asked once more", L"asked once more when the link is up"));
        }
        return;
    }
    if (!usable)
    {
        if (time.is_special())
        {
            QV_LOG(qvapplog::LogLevel::Warning, L"ReceiveRouterTime received invalid time");
        }
        else
        {
            // "maximum-date-time" and the like: advanced by the elapsed
            // time it leaves the calendar, and every date written from it
            // would throw. Our own clock stands in while there is no usable
            // reference.
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"IpcRouterClock: router time %1% is out of the usable range; the local UTC clock is used instead",
                   TimeText(time));
        }
        if (step)
        {
            LogWallClockStep(*step, SendThrottledResend());
        }
        return;
    }
    // Made before a setting of the wall clock, held back, or the daemon's
    // time moved: asked for again, past the throttle (one request per
    // answer passed over), and taken once a fresh answer agrees.
    const Sending sending = askAgain();
    if (step)
    {
        LogWallClockStep(*step, sending);
    }
    QV_LOG(qvapplog::LogLevel::Info,
           L"IpcRouterClock: router time %1% is %2% ms off the time the dates follow; not taken until a "
           L"fresh answer agrees, %3%",
           TimeText(time), offMs, askedText(sending, L"asked for again", L"asked for again when the link is up"));
}

}  // namespace qvinterprocessbase
