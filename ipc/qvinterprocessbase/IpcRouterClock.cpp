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

const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

std::int64_t MsSinceEpoch(const boost::posix_time::ptime& time)
{
    return (time - kEpoch).total_milliseconds();
}

boost::posix_time::ptime FromMsSinceEpoch(std::int64_t ms)
{
    return kEpoch + boost::posix_time::milliseconds(ms);
}

using Range = IpcRouterClock::Range;

std::int64_t Middle(const Range& range)
{
    return range.low + (range.high - range.low) / 2;
}

// The two ranges meet, within the tolerance.
bool Meet(const Range& a, const Range& b)
{
    const std::int64_t tolerance = IpcRouterClock::kStepTolerance.count();
    return a.low - tolerance <= b.high && b.low - tolerance <= a.high;
}

// What both leave open; where they meet only within the tolerance (the
// main daemon's clock drifted or was corrected a little), the newer.
Range Common(const Range& older, const Range& newer)
{
    const Range both{std::max(older.low, newer.low), std::min(older.high, newer.high)};
    return both.low <= both.high ? both : newer;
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
                                                       std::shared_ptr<qvtimeutils::IWallClockSetNotifier> clockSets,
                                                       std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers)
{
    return std::make_shared<IpcRouterClock>(std::move(send), std::move(isConnected), std::move(tickSource),
                                            resendInterval, std::move(wallClock), std::move(clockSets),
                                            std::move(timers));
}

IpcRouterClock::IpcRouterClock(SendFunction send, IsConnectedFunction isConnected,
                               std::shared_ptr<qvtimeutils::IDurationClock> tickSource,
                               std::chrono::milliseconds resendInterval,
                               std::shared_ptr<qvtimeutils::IWallClock> wallClock,
                               std::shared_ptr<qvtimeutils::IWallClockSetNotifier> clockSets,
                               std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers)
    : m_send(std::move(send)),
      m_isConnected(std::move(isConnected)),
      m_tickSource(tickSource ? std::move(tickSource) : std::make_shared<qvtimeutils::DurationClock>()),
      m_resendInterval(resendInterval),
      m_wallClock(wallClock ? std::move(wallClock) : std::make_shared<qvtimeutils::WallClock>()),
      m_clockSets(clockSets ? std::move(clockSets) : std::make_shared<qvtimeutils::WallClockSetNotifier>()),
      m_timers(std::move(timers)),
      m_reference(m_tickSource)
{
}

IpcRouterClock::~IpcRouterClock()
{
    try
    {
        {
            std::lock_guard<std::mutex> lock(m_timerMutex);
            m_timer.reset();
        }
        if (LinkUp())
        {
            qvbcommand::BCommand request(kRequestType, kCommandClass, nullptr);
            request.SetParamUInt32(kParamValue, Unsubscribe);
            m_send(std::move(request));
        }
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"IpcRouterClock::~IpcRouterClock", e);
    }
}

bool IpcRouterClock::LinkUp() const
{
    return m_send && (!m_isConnected || m_isConnected());
}

bool IpcRouterClock::ExpireRequest(std::uint64_t now)
{
    if (!m_underWay || now < m_underWay->tick ||
        now - m_underWay->tick < static_cast<std::uint64_t>(kAnswerTimeout.count()))
    {
        return false;
    }
    m_underWay.reset();
    ++m_lost;
    ++m_lostInRow;
    // Asked again until a request alone is answered: a move pushed as it was
    // under way was taken for its answer, bounded by its round trip, and the
    // loss of a subscription's answer leaves a new link with nothing known
    // of a move made while it was down.
    // (Without a reference, readings ask through the resend interval.)
    if (!m_checkMove && m_range)
    {
        StartCheck(false);
    }
    return true;
}

void IpcRouterClock::ForgetOldRequests(std::uint64_t now)
{
    while (!m_recentRequests.empty() &&
           (now < m_recentRequests.front().tick ||
            now - m_recentRequests.front().tick >= static_cast<std::uint64_t>(kAnswerTimeout.count())))
    {
        m_recentRequests.pop_front();
    }
}

void IpcRouterClock::StartCheck(bool loose)
{
    m_checkMove = true;
    m_checkLoose = loose;
    m_checkGeneration = Generation();
    m_checkRequests = m_requests;
    m_checkLost = m_lost;
}

IpcRouterClock::Need IpcRouterClock::CurrentNeed()
{
    if (m_candidate || m_checkMove)
    {
        return Need::Urgent;
    }
    return m_askWanted ? Need::Throttled : Need::None;
}

IpcRouterClock::Plan IpcRouterClock::PlanRequest(bool linkUp, std::uint64_t now)
{
    Plan plan;
    plan.lost = ExpireRequest(now);
    const Need need = CurrentNeed();
    if (need == Need::None)
    {
        return plan;
    }
    if (!linkUp)
    {
        // The subscription on the next link is the request its answer
        // comes to.
        m_askWanted = false;
        m_heldBack = false;
        plan.sending = Sending::NoLink;
        return plan;
    }
    const auto interval = static_cast<std::uint64_t>(m_resendInterval.count());
    if (m_underWay)
    {
        plan.sending = Sending::Waiting;
        if (need == Need::Urgent)
        {
            plan.due = m_underWay->tick + static_cast<std::uint64_t>(kAnswerTimeout.count());
        }
        return plan;
    }
    bool urgent = false;
    std::optional<std::uint64_t> urgentDue;
    if (need == Need::Urgent && !m_candidate)
    {
        // A move taken is checked by a request alone: its answer, bounded
        // by its own round trip, narrows what the move's answers left open
        // (a time pushed as another request was under way is bounded by
        // that one's).
        ForgetOldRequests(now);
        if (!m_recentRequests.empty())
        {
            plan.sending = Sending::Waiting;
            plan.due = m_recentRequests.front().tick + static_cast<std::uint64_t>(kAnswerTimeout.count());
            return plan;
        }
    }
    if (need == Need::Urgent)
    {
        // While a request sent before the last setting may still be
        // answered, no answer counts as made after it: asked once it is
        // answered or lost.
        ForgetOldRequests(now);
        const std::uint64_t generation = Generation();
        // Likewise for a request sent before the candidate came, once an
        // answer to one may have agreed with the reference.
        const std::uint64_t candidateRequests = m_candidate && m_candidate->waitForLater ? m_candidate->requests : 0;
        const auto before =
            std::find_if(m_recentRequests.rbegin(), m_recentRequests.rend(), [&](const Request& request) {
                return request.generation != generation || request.number <= candidateRequests;
            });
        if (before != m_recentRequests.rend())
        {
            plan.sending = Sending::Waiting;
            plan.due = before->tick + static_cast<std::uint64_t>(kAnswerTimeout.count());
            return plan;
        }
        while (!m_urgentTicks.empty() && (now < m_urgentTicks.front() || now - m_urgentTicks.front() >= interval))
        {
            m_urgentTicks.pop_front();
        }
        urgent = m_urgentTicks.size() < kMaxAnswerRequests && m_lostInRow < kMaxUnansweredInRow;
        if (!urgent && m_lostInRow < kMaxUnansweredInRow)
        {
            urgentDue = m_urgentTicks.front() + interval;
        }
    }
    if (!urgent && m_lastResendTick && now >= *m_lastResendTick && now - *m_lastResendTick < interval)
    {
        m_heldBack = true;
        plan.sending = Sending::HeldBack;
        if (need == Need::Urgent)
        {
            plan.due = std::min(urgentDue.value_or(*m_lastResendTick + interval), *m_lastResendTick + interval);
        }
        return plan;
    }
    if (urgent)
    {
        m_urgentTicks.push_back(now);
    }
    plan.send = true;
    plan.sending = Sending::Sent;
    plan.heldBackBefore = m_heldBack;
    m_heldBack = false;
    m_askWanted = false;
    m_lastResendTick = now;
    // A step nobody has read yet is taken in first: the answer to this
    // request counts from after it.
    std::int64_t reading = 0;
    plan.step = FollowWallClockStep(reading);
    m_askWanted = false;
    if (!m_wallMinusTick)
    {
        m_wallMinusTick = reading;
    }
    ForgetOldRequests(now);
    m_underWay = Request{now, Generation(), ++m_requests, m_recentRequests.empty()};
    m_recentRequests.push_back(*m_underWay);
    if (need == Need::Urgent)
    {
        plan.due = now + static_cast<std::uint64_t>(kAnswerTimeout.count());
    }
    return plan;
}

IpcRouterClock::Sending IpcRouterClock::CarryOut(const Plan& plan)
{
    if (plan.lost)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"IpcRouterClock: the request under way went unanswered for %1% s; lost",
               kAnswerTimeout.count() / 1000);
    }
    if (plan.send)
    {
        qvbcommand::BCommand request(kRequestType, kCommandClass, nullptr);
        request.SetParamUInt32(kParamValue, ResendTimeNow);
        m_send(std::move(request));
        if (plan.step)
        {
            LogWallClockStep(*plan.step, Sending::Sent);
        }
        if (plan.heldBackBefore)
        {
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: the router time is asked for again now that the resend interval is over");
        }
    }
    ArmTimer(plan.due);
    return plan.sending;
}

IpcRouterClock::Sending IpcRouterClock::AskIfNeeded()
{
    const bool linkUp = LinkUp();
    Plan plan;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        plan = PlanRequest(linkUp, m_tickSource->GetCurrentTickMs());
    }
    return CarryOut(plan);
}

void IpcRouterClock::ArmTimer(std::optional<std::uint64_t> due)
{
    if (!m_timers || !due)
    {
        return;
    }
    try
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        if (m_timerDue && *m_timerDue <= *due)
        {
            // An earlier follow-up asks whatever is due by then.
            return;
        }
        if (!m_timer)
        {
            m_timer = m_timers->CreateSharedTimer();
        }
        const std::uint64_t now = m_tickSource->GetCurrentTickMs();
        const std::int64_t wait = *due > now ? static_cast<std::int64_t>(*due - now) : 0;
        m_timer->ExpiresFromNow(boost::posix_time::milliseconds(wait));
        m_timerDue = due;
        const std::weak_ptr<IpcRouterClock> weakSelf = weak_from_this();
        m_timer->AsyncWait([weakSelf](const boost::system::error_code& error) {
            if (error)
            {
                return;
            }
            if (const auto self = weakSelf.lock())
            {
                self->OnTimer();
            }
        });
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"IpcRouterClock::ArmTimer", e);
    }
}

void IpcRouterClock::OnTimer()
{
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        m_timerDue.reset();
    }
    AskIfNeeded();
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
        case Sending::Waiting:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: the wall clock was set by %1% ms; the router time follows it and is asked for "
                   L"again once the request under way is answered or lost",
                   step);
            break;
        case Sending::NotNeeded:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: the wall clock was set by %1% ms; the router time follows it", step);
            break;
    }
}

void IpcRouterClock::SubscribeToRouterTime()
{
    if (!LinkUp())
    {
        return;
    }
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        std::int64_t reading = 0;
        FollowWallClockStep(reading);
        if (!m_wallMinusTick)
        {
            m_wallMinusTick = reading;
        }
        // A new link: the request under way on the last one is awaited no
        // more, and what a throttled request was to fetch this one fetches.
        // Its answer may still come, on this link (a main daemon that
        // answers from a queue of its own): an answer now may have been made
        // as early as any request within the time-out, whatever link it went
        // on.
        const std::uint64_t now = m_tickSource->GetCurrentTickMs();
        ForgetOldRequests(now);
        m_underWay = Request{now, Generation(), ++m_requests, m_recentRequests.empty()};
        m_recentRequests.push_back(*m_underWay);
        m_lostInRow = 0;
        m_askWanted = false;
        m_heldBack = false;
    }
    qvbcommand::BCommand request(kRequestType, kCommandClass, nullptr);
    request.SetParamUInt32(kParamValue, Subscribe);
    m_send(std::move(request));
    std::optional<std::uint64_t> due;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        if (m_underWay && CurrentNeed() == Need::Urgent)
        {
            due = m_underWay->tick + static_cast<std::uint64_t>(kAnswerTimeout.count());
        }
    }
    ArmTimer(due);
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
    if (m_range)
    {
        m_range->low += step;
        m_range->high += step;
    }
    ++m_steps;
    // The main daemon's clock was set as well, as far as the dates know:
    // an answer after the step says whether it was.
    m_askWanted = true;
    return step;
}

std::uint64_t IpcRouterClock::Generation()
{
    return m_clockSets->SetsSoFar() + m_steps;
}

void IpcRouterClock::Take(const Range& range, std::uint64_t tick, std::int64_t wallMinusTick)
{
    m_range = range;
    // The middle of what the answers leave open, advanced to the tick the
    // reference stores.
    const std::uint64_t now = std::max(tick, m_tickSource->GetCurrentTickMs());
    m_reference.Synchronise(FromMsSinceEpoch(Middle(range) + static_cast<std::int64_t>(now)));
    // The place a step was judged by: a setting of the clock since then is
    // seen by the next reading.
    m_wallMinusTick = wallMinusTick;
}

std::optional<std::int64_t> IpcRouterClock::ResidualError()
{
    const qvstd::MutexLock lock(m_referenceMutex);
    if (!m_range || m_reference.Now().is_not_a_date_time())
    {
        return std::nullopt;
    }
    return (m_range->high - m_range->low + 1) / 2;
}

boost::posix_time::ptime IpcRouterClock::Now()
{
    const bool linkUp = LinkUp();
    boost::posix_time::ptime now;
    std::optional<std::int64_t> step;
    bool unusable = false;
    Plan plan;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        step = FollowWallClockStep();
        now = m_reference.Now();
        if (!now.is_not_a_date_time() && !qvtimeutils::IsUsableTime(now))
        {
            // Only reachable from a reference close to the end of the range:
            // it would only get worse, so it is dropped.
            unusable = true;
        }
        if (now.is_not_a_date_time() || unusable)
        {
            // The wall clock's place stays: a step before the next answer
            // still counts.
            m_reference.Reset();
            m_range.reset();
            m_askWanted = true;
        }
        plan = PlanRequest(linkUp, m_tickSource->GetCurrentTickMs());
    }
    const Sending sending = CarryOut(plan);
    if (step)
    {
        LogWallClockStep(*step, sending);
    }
    if (unusable)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"IpcRouterClock: router time %1% is out of the usable range; ignored",
               TimeText(now));
        return boost::posix_time::ptime(boost::date_time::not_a_date_time);
    }
    return now;
}

void IpcRouterClock::Resynchronise()
{
    const bool linkUp = LinkUp();
    Plan plan;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        // The wall clock's place stays: a step before the next answer
        // still counts.
        m_reference.Reset();
        m_range.reset();
        m_askWanted = true;
        plan = PlanRequest(linkUp, m_tickSource->GetCurrentTickMs());
    }
    CarryOut(plan);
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
    const bool usable = !time.is_special() && qvtimeutils::IsUsableTime(time);
    const bool linkUp = LinkUp();

    enum class Verdict
    {
        Unusable,
        // Repeats an answer received before.
        Copy,
        // Within the tolerance of the time the dates follow: taken.
        Agrees,
        // Agrees with the candidate, and answers a request sent after it.
        Confirmed,
        // Kept as the candidate; asked for again.
        Candidate,
    };
    Verdict verdict = Verdict::Unusable;
    std::optional<std::int64_t> step;
    std::int64_t offMs = 0;
    std::int64_t residualMs = 0;
    bool answered = false;
    Plan plan;
    {
        const qvstd::MutexLock lock(m_referenceMutex);
        const std::uint64_t now = m_tickSource->GetCurrentTickMs();
        // A step seen now, before the answer is weighed, counts as well.
        std::int64_t reading = 0;
        step = FollowWallClockStep(reading);
        plan.lost = ExpireRequest(now);
        const bool copy =
            usable && std::find(m_recentAnswers.begin(), m_recentAnswers.end(), time) != m_recentAnswers.end();
        if (copy)
        {
            // The request under way still waits for its own answer.
            verdict = Verdict::Copy;
        }
        else
        {
            // The first answer after a request is its answer: one is under
            // way at a time.
            const std::optional<Request> request = m_underWay;
            answered = request.has_value();
            m_underWay.reset();
            if (answered)
            {
                m_lostInRow = 0;
            }
            if (usable)
            {
                m_recentAnswers.push_back(time);
                if (m_recentAnswers.size() > 16)
                {
                    m_recentAnswers.pop_front();
                }
                const std::uint64_t generation = Generation();
                // Whatever it answers, it was made after the oldest request
                // still within its time: each request's answer comes within
                // it or counts as lost, but one may come after a time pushed
                // unasked or the copy of another closed the request. With
                // none, a time pushed unasked counts as made now.
                ForgetOldRequests(now);
                const Request oldestRequest = m_recentRequests.empty() ? Request{} : m_recentRequests.front();
                const Request* const oldest = m_recentRequests.empty() ? nullptr : &oldestRequest;
                const std::int64_t made = MsSinceEpoch(time);
                const Range sample{made - static_cast<std::int64_t>(now),
                                   made - static_cast<std::int64_t>(oldest ? oldest->tick : now)};
                residualMs = (sample.high - sample.low + 1) / 2;
                // Made after the last setting of the wall clock.
                const bool fresh = oldest && oldest->generation == generation;
                const bool haveReference = m_range && !m_reference.Now().is_not_a_date_time();
                // The callers date by the wall clock while there is none.
                const Range followed = haveReference ? *m_range : Range{reading, reading};
                offMs = Middle(sample) - Middle(followed);
                // Made after `requests` went out: the answer to a request
                // sent after, made after the last setting (whichever request
                // within its time-out it answers); or, from a daemon that
                // left a request sent after unanswered, a time it pushed.
                const std::uint64_t lostSoFar = m_lost;
                const auto madeAfter = [&](std::uint64_t requests, std::uint64_t lost) {
                    return oldest ? fresh && oldest->number > requests : lostSoFar > lost;
                };
                // Evidence for a candidate: an answer made after the last
                // setting that is not the candidate itself (a copy is none).
                // A time the daemon had before a move of its own may be
                // that too, but only confirms a move back the next answer
                // checks.
                // It must close a request sent after the candidate came: a
                // time that arrives with none under way answers nothing, and
                // may be one the daemon made before the move and sent late
                // (a reply out of order, a push from its queue). Only a daemon
                // that left the requests unanswered has its pushes count.
                const auto confirms = [&](const Candidate& candidate) {
                    if (candidate.generation != generation)
                    {
                        return false;
                    }
                    if (request)
                    {
                        return fresh && request->generation == generation && request->number > candidate.requests;
                    }
                    return !oldest && lostSoFar > candidate.lost;
                };
                if (Meet(sample, followed))
                {
                    verdict = Verdict::Agrees;
                    const Range tolerated{reading - kStepTolerance.count(), reading + kStepTolerance.count()};
                    Range before = haveReference ? followed : tolerated;
                    // A time that answers no request (none under way) may
                    // have been made long before it came, as the candidate
                    // may: it widens nothing.
                    if (answered && m_candidate && Meet(sample, m_candidate->range))
                    {
                        // It agrees with the candidate too: either may be
                        // right, and what the answer leaves open is all
                        // that is known.
                        before = Range{std::min(before.low, m_candidate->range.low),
                                       std::max(before.high, m_candidate->range.high)};
                    }
                    // An answer that may have been made before a setting
                    // says nothing of the time since: asked again instead.
                    if (!oldest || fresh || !haveReference)
                    {
                        Take(Common(before, sample), now, reading);
                    }
                    residualMs = m_range ? (m_range->high - m_range->low + 1) / 2 : residualMs;
                    // Made after the candidate (and any setting since it):
                    // refuted, or left behind by the setting. Otherwise it
                    // may be the answer to a request from before the move
                    // the candidate says: a later one decides.
                    const bool checked = m_checkMove && m_checkGeneration == generation && request && request->alone &&
                                         madeAfter(m_checkRequests, m_checkLost);
                    const bool wasLoose = m_checkLoose;
                    if (checked)
                    {
                        m_checkMove = false;
                        m_checkLoose = false;
                    }
                    // It agrees only as far as its round trip leaves open (a
                    // move pushed as a request was under way is taken for
                    // its answer): checked once by a request alone.
                    const bool loose = haveReference && fresh && std::abs(offMs) > kStepTolerance.count() &&
                                       sample.high - sample.low > 2 * kStepTolerance.count();
                    if (loose && !m_checkMove && !(checked && wasLoose))
                    {
                        StartCheck(true);
                    }
                    if (m_candidate && madeAfter(m_candidate->requests, m_candidate->lost))
                    {
                        m_candidate.reset();
                        if (!(request && request->alone))
                        {
                            // Dropped by an answer that a time the daemon had
                            // before could have stood in for: checked as a move.
                            StartCheck(false);
                        }
                    }
                    else if (m_candidate)
                    {
                        m_candidate->waitForLater = true;
                    }
                    // It is what a throttled request was to fetch, unless it
                    // may have been made before a setting: then a request
                    // alone after the setting asks.
                    m_askWanted = false;
                    if (oldest && !fresh && !m_checkMove)
                    {
                        StartCheck(false);
                    }
                }
                else if (m_candidate && confirms(*m_candidate) && Meet(sample, m_candidate->range))
                {
                    verdict = Verdict::Confirmed;
                    Take(Common(m_candidate->range, sample), now, reading);
                    residualMs = (m_range->high - m_range->low + 1) / 2;
                    m_candidate.reset();
                    StartCheck(false);
                }
                else
                {
                    verdict = Verdict::Candidate;
                    // A time that agrees with the candidate but is no
                    // evidence for it adds nothing to it.
                    // Nor does one that may have been made before a setting
                    // replace the candidate there is.
                    const bool weaker = m_candidate && oldest && !fresh;
                    if (weaker)
                    {
                        m_askWanted = true;
                    }
                    else if (!(m_candidate && m_candidate->generation == generation &&
                               Meet(sample, m_candidate->range)))
                    {
                        m_candidate = Candidate{sample, now, generation, m_requests, m_lost};
                    }
                }
            }
        }
        if (CurrentNeed() == Need::None)
        {
            m_heldBack = false;
        }
        const Plan next = PlanRequest(linkUp, now);
        plan.send = next.send;
        plan.sending = next.sending;
        plan.heldBackBefore = next.heldBackBefore;
        plan.due = next.due;
        plan.lost = plan.lost || next.lost;
    }
    const Sending sending = CarryOut(plan);
    const auto askedText = [](Sending how, const wchar_t* sent) {
        switch (how)
        {
            case Sending::Sent:
                return sent;
            case Sending::HeldBack:
                return L"asked again at the first reading after the resend interval";
            case Sending::Waiting:
                return L"asked again once the request under way is answered or lost";
            case Sending::NoLink:
                return L"asked again when the link is up";
            case Sending::NotNeeded:
                break;
        }
        return L"nothing more asked";
    };
    if (step)
    {
        LogWallClockStep(*step, sending);
    }
    switch (verdict)
    {
        case Verdict::Unusable:
            if (time.is_special())
            {
                QV_LOG(qvapplog::LogLevel::Warning, L"ReceiveRouterTime received invalid time");
            }
            else
            {
                // "maximum-date-time" and the like: advanced by the elapsed
                // time it leaves the calendar, and every date written from
                // it would throw. Our own clock stands in while there is no
                // usable reference.
                QV_LOG(qvapplog::LogLevel::Warning,
                       L"IpcRouterClock: router time %1% is out of the usable range; the local UTC clock is used "
                       L"instead",
                       TimeText(time));
            }
            break;
        case Verdict::Copy:
            QV_LOG(qvapplog::LogLevel::Info, L"IpcRouterClock: router time %1% repeats an answer; ignored",
                   TimeText(time));
            break;
        case Verdict::Agrees:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: router time %1% taken (%2%); the time is right within %3% ms", TimeText(time),
                   answered ? L"the answer to the request under way" : L"pushed unasked", residualMs);
            break;
        case Verdict::Confirmed:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: router time %1% moves the time by %2% ms; taken, a fresh answer agreed, %3%; "
                   L"the time is right within %4% ms",
                   TimeText(time), offMs, askedText(sending, L"asked once more"), residualMs);
            break;
        case Verdict::Candidate:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: router time %1% is %2% ms off the time the dates follow; not taken until a "
                   L"fresh answer agrees, %3%",
                   TimeText(time), offMs, askedText(sending, L"asked for again"));
            break;
    }
}

}  // namespace qvinterprocessbase
