/*
 * Keeps an estimate of the main daemon's time, asks for it over the IPC link and carries it
 * forward with a tick counter between answers. Readings, timer expiries and received times share
 * one path: under m_mutex the wall clock is compared with the ticks, the estimate is brought up to
 * date and a Plan is made; after the lock is released, CarryOut sends the request and arms the
 * follow-up timer. The timer and its due time have a mutex of their own, m_timerMutex. A new link
 * needs a call of SubscribeToRouterTime, which also ends the wait for the old link's request.
 */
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

// Zero point of the millisecond counts given to m_estimate. ReceviedRouterTime subtracts the wall
// clock's count from such a value, so both must count from the same instant.
const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

// Cuts off what is below a millisecond: 1.234567 s after the epoch gives 1234. A special value
// such as not_a_date_time has no meaningful count, so callers must rule it out first.
std::int64_t MsSinceEpoch(const boost::posix_time::ptime& time)
{
    return (time - kEpoch).total_milliseconds();
}

boost::posix_time::ptime FromMsSinceEpoch(std::int64_t ms)
{
    return kEpoch + boost::posix_time::milliseconds(ms);
}

// Reads exactly count decimal digits, without a sign or blanks: "07" gives 0, then 0 * 10 + 7 = 7.
// On a non-digit, value is left with the digits read so far, so it may be used only after a true
// result.
bool Digits(const std::string& text, std::size_t at, std::size_t count, int& value)
{
    if (at + count > text.size())
    {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
        {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

RouterTimeText ParseRouterTimeText(const std::string& text)
{
    using boost::posix_time::ptime;
    // The named times are tried first because they would fail the fixed-position form below. They
    // are accepted here even when no date can be computed from them; ReceviedRouterTime decides
    // whether a time is usable.
    if (const std::optional<ptime> special = qvtimeutils::ParseSpecialTimeText(text))
    {
        return RouterTimeText{*special, 1};
    }
    if (text == "minimum-date-time")
    {
        return RouterTimeText{ptime(boost::date_time::min_date_time), 1};
    }
    if (text == "maximum-date-time")
    {
        return RouterTimeText{ptime(boost::date_time::max_date_time), 1};
    }
    // YYYY-MM-DDTHH:MM:SS, then '.' and one to nine digits or nothing.
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The length test has to come first: it keeps the indexed separators inside the text. The 19
    // characters are 10 for the date, one for the T and 8 for the time of day.
    const bool form = text.size() >= 19 && Digits(text, 0, 4, year) && text[4] == '-' && Digits(text, 5, 2, month) &&
                      text[7] == '-' && Digits(text, 8, 2, day) && text[10] == 'T' && Digits(text, 11, 2, hour) &&
                      text[13] == ':' && Digits(text, 14, 2, minute) && text[16] == ':' && Digits(text, 17, 2, second);
    if (!form)
    {
        throw std::invalid_argument("router time not in the form YYYY-MM-DDTHH:MM:SS[.fraction]");
    }
    std::int64_t fractionNs = 0;
    std::int64_t resolutionMs = 1000;
    if (text.size() > 19)
    {
        // 20 is the fixed part plus the point, so a text of 22 characters ending in ".25" has 2
        // fraction digits. A point with nothing after it gives 0 and is refused.
        const std::size_t digits = text.size() - 20;
        if (text[19] != '.' || digits < 1 || digits > 9)
        {
            throw std::invalid_argument("router time with a fraction that is not one to nine digits, or text after it");
        }
        // Weight of the first fraction digit in nanoseconds, a tenth of that for each further one:
        // ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000. With at most nine digits the last
        // weight used is 1.
        std::int64_t scale = 100000000;
        for (std::size_t i = 20; i < text.size(); ++i, scale /= 10)
        {
            if (text[i] < '0' || text[i] > '9')
            {
                throw std::invalid_argument("router time with a fraction that is not one to nine digits");
            }
            fractionNs += (text[i] - '0') * scale;
        }
        // The resolution is the worth of the last digit given: 1000 ms without a fraction, 100 for
        // one digit, 10 for two. It stays at 1 from three digits on, as the estimate works in
        // whole milliseconds.
        resolutionMs = digits >= 3 ? 1 : (digits == 2 ? 10 : 100);
    }
    // Two digits allow values up to 99, and adding durations would carry hour 24 into the next day
    // instead of refusing it. A leap second written as 60 is refused too.
    if (hour > 23 || minute > 59 || second > 59)
    {
        throw std::invalid_argument("router time with a time of day out of range");
    }
    // Throws on a day the calendar does not have or a year out of its range.
    const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                      static_cast<unsigned short>(day));
    // The time is kept to the microsecond, so the last three of nine fraction digits are cut:
    // .123456789 becomes 123456 microseconds.
    const ptime time(date, boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) +
                               boost::posix_time::seconds(second) + boost::posix_time::microseconds(fractionNs / 1000));
    return RouterTimeText{time, resolutionMs};
}

boost::posix_time::ptime ParseRouterTime(const std::string& text)
{
    return ParseRouterTimeText(text).time;
}

// The clock has to be owned by a shared_ptr, because ArmTimer hands weak_from_this() to the timer.
// Without such an owner that pointer is empty and an expiry would do nothing.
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

// A null tick source, wall clock or set notifier is replaced by the real one. A null timer factory
// stays null and means that no timer is armed: follow-ups then wait for the next reading or
// received time. Construction sends nothing.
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
      m_estimate(resendInterval)
{
}

IpcRouterClock::~IpcRouterClock()
{
    // m_isConnected and m_send are the owner's functions and may throw; an exception leaving a
    // destructor would end the process. A timer handler still to run cannot reach the object,
    // since its weak pointer no longer locks.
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
    // Without an m_isConnected function, a send function alone counts as a link. Callers ask
    // before they take m_mutex, because this runs the owner's code. The answer can be out of date
    // by the time a request is sent.
    return m_send && (!m_isConnected || m_isConnected());
}

// Does outside m_mutex what PlanRequest decided under it, so that m_send may call back into this
// object without a deadlock. The returned value tells the caller what became of the request, for
// its own log line.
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
        if (plan.heldBackBefore)
        {
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: the router time is asked for again now that the resend interval is over");
        }
    }
    ArmTimer(plan.due);
    return plan.sending;
}

void IpcRouterClock::ArmTimer(std::optional<std::uint64_t> due)
{
    // No due time means that nothing is left to follow up. A timer already pending is not
    // cancelled for that; its expiry simply plans again.
    if (!m_timers || !due)
    {
        return;
    }
    try
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        // One timer serves all follow-ups. When it is due at tick 5000, a due time of 7000 is
        // dropped, as OnTimer makes a new plan and arms for what remains; a due time of 3000 sets
        // the timer anew.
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
        // Ticks are unsigned, so subtracting past the due time would wrap to a huge wait. Due 5000
        // at tick 4200 waits 800 ms; at tick 5200 it waits 0 and expires at once.
        const std::int64_t wait = *due > now ? static_cast<std::int64_t>(*due - now) : 0;
        m_timer->ExpiresFromNow(boost::posix_time::milliseconds(wait));
        m_timerDue = due;
        // The handler holds only a weak pointer: the clock owns the timer, and a strong one in the
        // pending handler would keep the clock alive. The lock below keeps it alive while OnTimer
        // runs.
        const std::weak_ptr<IpcRouterClock> weakSelf = weak_from_this();
        m_timer->AsyncWait([weakSelf](const boost::system::error_code& error) {
            // An error means the wait ended without expiring, as on a cancel. Going on to OnTimer
            // would clear the due time of the wait that replaced it.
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
        // A failed arming is logged and goes no further, since the next reading or received time
        // makes a plan of its own.
        QV_LOG_EXCEPTION(L"IpcRouterClock::ArmTimer", e);
    }
}

void IpcRouterClock::OnTimer()
{
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        // Must be cleared before CarryOut: ArmTimer would otherwise take the expired due time for
        // an earlier pending one and not arm again. The scope also frees m_timerMutex, which
        // ArmTimer locks itself.
        m_timerDue.reset();
    }
    const bool linkUp = LinkUp();
    Plan plan;
    std::optional<std::int64_t> step;
    {
        const qvstd::MutexLock lock(m_mutex);
        const std::uint64_t now = m_tickSource->GetCurrentTickMs();
        // The wall clock comes before the plan, so that a step found now already counts when the
        // need for a request is judged.
        step = FollowWallClock(now);
        plan = PlanRequest(linkUp, now);
    }
    const Sending sending = CarryOut(plan);
    if (step)
    {
        LogWallClockStep(*step, sending);
    }
}

// Called after CarryOut, because the wording depends on what became of the request. A positive
// step means the wall clock was moved forward.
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

// The caller must hold m_mutex. Nothing is sent here: the result says what CarryOut has to do and,
// in sending, why a needed request does not go out now.
IpcRouterClock::Plan IpcRouterClock::PlanRequest(bool linkUp, std::uint64_t now)
{
    Plan plan;
    // Expiry goes first, so that a request past its answer timeout no longer counts as under way
    // when the next one is planned.
    plan.lost = m_estimate.ExpireRequest(now);
    const RouterTimeEstimate::Plan next = m_estimate.PlanRequest(now, linkUp);
    plan.due = next.due;
    if (next.send)
    {
        plan.send = true;
        plan.sending = Sending::Sent;
        // The mark is copied before it is cleared, so CarryOut can still log that this request had
        // been held back.
        plan.heldBackBefore = m_heldBack;
        m_heldBack = false;
    }
    else if (next.need == RouterTimeEstimate::Need::None)
    {
        plan.sending = Sending::NotNeeded;
    }
    else if (!linkUp)
    {
        plan.sending = Sending::NoLink;
        // Without a link the request no longer waits for the resend interval. The subscription
        // made on the next link fetches the time instead.
        m_heldBack = false;
    }
    else if (next.waiting)
    {
        plan.sending = Sending::Waiting;
    }
    else
    {
        // Reached when a request is needed, the link is up and none is under way, which leaves the
        // resend interval as the reason. The mark stays set over later plans until a request goes
        // out or the link is gone.
        plan.sending = Sending::HeldBack;
        // The re-check alone is no request anybody waits for.
        m_heldBack = m_heldBack || !next.periodicOnly;
    }
    return plan;
}

// The caller must hold m_mutex. Wall time minus ticks stays nearly constant until the clock is
// set: 1000000 at tick 4000 gives 996000, and 1065000 at tick 9000 gives 1056000, a step of 60000
// ms. The result serves the log line only; the estimate is told here.
std::optional<std::int64_t> IpcRouterClock::FollowWallClock(std::uint64_t now)
{
    const std::int64_t current = m_wallClock->GetWallTimeMs() - static_cast<std::int64_t>(now);
    const std::uint64_t sets = m_clockSets->SetsSoFar();
    // The first call only records the baseline, as there is nothing yet to compare with.
    if (!m_wallMinusTick)
    {
        m_wallMinusTick = current;
        m_setsSeen = sets;
        return std::nullopt;
    }
    const std::int64_t step = current - *m_wallMinusTick;
    // The size of the step and the kernel's count are judged together. Going from 4 to 5 settings
    // with a visible step passes false as the last argument of WallClockSet; going from 4 to 6, or
    // to 5 without a visible step, passes true.
    const bool seen = step < -kStepTolerance.count() || step > kStepTolerance.count();
    // The baseline is left alone here on purpose of the comparison: slow drift between the two
    // clocks adds up against it and counts as a step once it exceeds the tolerance.
    if (!seen && sets == m_setsSeen)
    {
        return std::nullopt;
    }
    // A setting the kernel reported moved the main daemon's time by what the
    // clock moved, however little (what two readings drift apart included).
    // Settings the kernel reported that the reading does not show may be
    // a step and a step back between two readings: their steps are unknown.
    m_estimate.WallClockSet(now, step, sets > m_setsSeen + 1 || (!seen && sets > m_setsSeen));
    // Both baselines move together, so that a setting already passed to the estimate is not
    // counted again by the next call.
    m_setsSeen = sets;
    m_wallMinusTick = current;
    // A reported setting within the tolerance has reached the estimate, but is too small for a log
    // line.
    if (!seen)
    {
        return std::nullopt;
    }
    return step;
}

void IpcRouterClock::SubscribeToRouterTime()
{
    // Without a link nothing is recorded or sent, and no timer is armed, so the caller has to
    // subscribe again once the link is up.
    if (!LinkUp())
    {
        return;
    }
    std::optional<std::uint64_t> due;
    {
        const qvstd::MutexLock lock(m_mutex);
        const std::uint64_t now = m_tickSource->GetCurrentTickMs();
        FollowWallClock(now);
        // A new link: the request under way on the last one is awaited no
        // more, but its answer may still come on this one (a main daemon
        // that answers from a queue of its own). The subscription is the
        // request under way now, and fetches what a held-back one was to.
        m_estimate.Relinked(now);
        // Recorded before m_send runs, so that an answer arriving at once already finds its
        // request under way. It has to follow Relinked, which ends the wait for the previous one.
        m_estimate.RequestSent(now, false);
        m_heldBack = false;
        // At this tick an unanswered subscription is given up; the timer finds that out even when
        // nobody reads the time.
        due = now + static_cast<std::uint64_t>(kAnswerTimeout.count());
    }
    qvbcommand::BCommand request(kRequestType, kCommandClass, nullptr);
    request.SetParamUInt32(kParamValue, Subscribe);
    m_send(std::move(request));
    ArmTimer(due);
}

// Reads the estimate and nothing else: it neither looks at the wall clock nor plans a request, so
// a setting made since the last reading is not yet counted.
std::optional<std::int64_t> IpcRouterClock::ResidualError()
{
    const qvstd::MutexLock lock(m_mutex);
    return m_estimate.ResidualAt(m_tickSource->GetCurrentTickMs());
}

// Returns at once with what is known, or not_a_date_time when there is no estimate, which callers
// must check for. A reading also keeps the clock going: it follows the wall clock and may send a
// request, whose answer serves later readings.
boost::posix_time::ptime IpcRouterClock::Now()
{
    const bool linkUp = LinkUp();
    boost::posix_time::ptime now(boost::date_time::not_a_date_time);
    std::optional<std::int64_t> step;
    bool unusable = false;
    Plan plan;
    {
        const qvstd::MutexLock lock(m_mutex);
        const std::uint64_t tick = m_tickSource->GetCurrentTickMs();
        step = FollowWallClock(tick);
        if (const std::optional<std::int64_t> ms = m_estimate.TimeAt(tick))
        {
            try
            {
                now = FromMsSinceEpoch(*ms);
                unusable = !qvtimeutils::IsUsableTime(now);
            }
            catch (const std::exception&)
            {
                unusable = true;
            }
            if (unusable)
            {
                // Only reachable from a time close to the end of the
                // calendar: it would only get worse, so it is dropped.
                m_estimate.Forget();
            }
        }
        // Planned after the estimate may have been dropped, so that the missing time counts as a
        // need in this very reading.
        plan = PlanRequest(linkUp, tick);
    }
    const Sending sending = CarryOut(plan);
    if (step)
    {
        LogWallClockStep(*step, sending);
    }
    // The variable still holds the rejected time for the log line, or not_a_date_time when the
    // conversion threw. The caller gets not_a_date_time either way.
    if (unusable)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"IpcRouterClock: router time %1% is out of the usable range; ignored",
               TimeText(now));
        return boost::posix_time::ptime(boost::date_time::not_a_date_time);
    }
    return now;
}

// Drops the estimate, so Now() has no time to give until a new one is taken. The request still
// goes through PlanRequest and may be held back, or wait for the link or for the request under
// way.
void IpcRouterClock::Resynchronise()
{
    const bool linkUp = LinkUp();
    Plan plan;
    {
        const qvstd::MutexLock lock(m_mutex);
        const std::uint64_t tick = m_tickSource->GetCurrentTickMs();
        FollowWallClock(tick);
        m_estimate.Forget();
        plan = PlanRequest(linkUp, tick);
    }
    CarryOut(plan);
}

// Takes both answers and times pushed unasked; the estimate tells them apart. The state changes
// under m_mutex, and what follows CarryOut only words the log.
void IpcRouterClock::ReceviedRouterTime(const qvbcommand::BCommand& command)
{
    RouterTimeText parsed{boost::posix_time::ptime(boost::date_time::not_a_date_time), 1};
    try
    {
        const std::wstring text = command.GetParamString(kParamValue).second;
        parsed = ParseRouterTimeText(qvstd::WideToUtf8(text));
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"IpcRouterClock::ReceviedRouterTime", e);
        // An unreadable text goes on as an invalid time instead of returning here, because
        // following the wall clock, expiring the request and planning the next one must still
        // happen.
        parsed.time = boost::posix_time::ptime(boost::date_time::not_a_date_time);
    }
    const boost::posix_time::ptime time = parsed.time;
    QV_LOG(qvapplog::LogLevel::Info, L"IpcRouterClock: received router time: %1%", TimeText(time));
    // Special values are ruled out first, so that IsUsableTime and MsSinceEpoch get a real date.
    const bool usable = !time.is_special() && qvtimeutils::IsUsableTime(time);
    const bool linkUp = LinkUp();

    std::optional<RouterTimeEstimate::Outcome> outcome;
    std::optional<std::int64_t> step;
    std::int64_t residualMs = 0;
    Plan plan;
    {
        const qvstd::MutexLock lock(m_mutex);
        const std::uint64_t now = m_tickSource->GetCurrentTickMs();
        // A setting seen now, before the time is weighed, counts as well.
        step = FollowWallClock(now);
        // An overdue request is given up before the time is weighed, so this time is not taken as
        // its punctual answer. PlanRequest checks for expiry again, which is why the two lost
        // marks are joined below.
        plan.lost = m_estimate.ExpireRequest(now);
        if (usable)
        {
            // Has to be read before Received, which can itself give the estimate its first range.
            const bool ranged = m_estimate.RangeAt(now).has_value();
            outcome = m_estimate.Received(now, MsSinceEpoch(time), parsed.resolutionMs);
            if (!ranged && outcome->beforeSetting)
            {
                // With no time of the main daemon's yet, the dates follow the
                // local clock.
                outcome->offMs = MsSinceEpoch(time) - m_wallClock->GetWallTimeMs();
            }
            residualMs = m_estimate.ResidualAt(now).value_or(0);
        }
        // Planned after the time is weighed, so that an answer that settles the matter leaves
        // nothing more to ask, and one that leaves doubt can lead to a new request at once.
        const Plan next = PlanRequest(linkUp, now);
        plan.lost = plan.lost || next.lost;
        plan.send = next.send;
        plan.sending = next.sending;
        plan.heldBackBefore = next.heldBackBefore;
        plan.due = next.due;
    }
    const Sending sending = CarryOut(plan);
    if (step)
    {
        LogWallClockStep(*step, sending);
    }
    const auto askedText = [](Sending how) {
        switch (how)
        {
            case Sending::Sent:
                return L"asked again";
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
    // No outcome means the time was not usable and never reached the estimate, which goes on with
    // what it had.
    if (!outcome)
    {
        if (time.is_special())
        {
            QV_LOG(qvapplog::LogLevel::Warning, L"ReceiveRouterTime received invalid time");
        }
        else
        {
            // "maximum-date-time" and the like: advanced by the elapsed time
            // it leaves the calendar, and every date written from it would
            // throw. Our own clock stands in while there is no usable time.
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"IpcRouterClock: router time %1% is out of the usable range; the local UTC clock is used "
                   L"instead",
                   TimeText(time));
        }
        return;
    }
    // The alone mark tells answers apart, so a push is sorted out first.
    const wchar_t* const how = !outcome->answered ? L"pushed unasked"
                               : outcome->alone   ? L"the answer to the request under way"
                                                  : L"an answer that may be late";
    switch (outcome->verdict)
    {
        case RouterTimeEstimate::Verdict::Copy:
            QV_LOG(qvapplog::LogLevel::Info, L"IpcRouterClock: router time %1% repeats an answer; ignored",
                   TimeText(time));
            break;
        case RouterTimeEstimate::Verdict::Taken:
        case RouterTimeEstimate::Verdict::Agrees:
            // Tested before the offset, because such a time is not taken yet and the lines below
            // would report it as taken.
            if (outcome->beforeSetting)
            {
                QV_LOG(qvapplog::LogLevel::Info,
                       L"IpcRouterClock: router time %1% is %2% ms off the time the dates follow; not taken until a "
                       L"fresh answer agrees (it may have been made before a setting of the wall clock), %3%",
                       TimeText(time), outcome->offMs, askedText(sending));
            }
            else if (outcome->alone &&
                     (outcome->offMs < -kStepTolerance.count() || outcome->offMs > kStepTolerance.count()))
            {
                QV_LOG(qvapplog::LogLevel::Info,
                       L"IpcRouterClock: router time %1% moves the time by %2% ms; taken, a fresh answer agreed, "
                       L"%3%; the time is right within %4% ms",
                       TimeText(time), outcome->offMs, askedText(sending), residualMs);
            }
            else if (outcome->offMs < -kStepTolerance.count() || outcome->offMs > kStepTolerance.count())
            {
                QV_LOG(qvapplog::LogLevel::Info,
                       L"IpcRouterClock: router time %1% (%2%) moves the time by %3% ms as far as it meets what "
                       L"was known; the time is right within %4% ms, %5%",
                       TimeText(time), how, outcome->offMs, residualMs, askedText(sending));
            }
            else
            {
                // An offset within the step tolerance, on either side, is reported as a plain
                // confirmation without the figure.
                QV_LOG(qvapplog::LogLevel::Info,
                       L"IpcRouterClock: router time %1% taken (%2%); the time is right within %3% ms", TimeText(time),
                       how, residualMs);
            }
            break;
        // The new time and the known one disagree and neither is dropped, so the logged error
        // bound covers both until a later answer decides.
        case RouterTimeEstimate::Verdict::Widened:
            QV_LOG(qvapplog::LogLevel::Info,
                   L"IpcRouterClock: router time %1% (%2%) is %3% ms off the time the dates follow; both stay open "
                   L"until an answer to a request alone tells, %4%; the time is right within %5% ms",
                   TimeText(time), how, outcome->offMs, askedText(sending), residualMs);
            break;
    }
}

}  // namespace qvinterprocessbase
