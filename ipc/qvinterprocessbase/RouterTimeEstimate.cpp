#include "ipc/qvinterprocessbase/RouterTimeEstimate.h"

#include <algorithm>
#include <vector>

namespace qvinterprocessbase
{

namespace
{

std::int64_t TickMs(std::uint64_t tick)
{
    return static_cast<std::int64_t>(tick);
}

std::int64_t RangeWidth(const RouterTimeEstimate::Range& range)
{
    return range.high - range.low;
}

std::optional<RouterTimeEstimate::Range> RangeIntersection(const RouterTimeEstimate::Range& a,
                                                           const RouterTimeEstimate::Range& b)
{
    const RouterTimeEstimate::Range both{std::max(a.low, b.low), std::min(a.high, b.high)};
    if (both.low > both.high)
    {
        return std::nullopt;
    }
    return both;
}

RouterTimeEstimate::Range RangeHull(const RouterTimeEstimate::Range& a, const RouterTimeEstimate::Range& b)
{
    return RouterTimeEstimate::Range{std::min(a.low, b.low), std::max(a.high, b.high)};
}

RouterTimeEstimate::Range RangeShifted(const RouterTimeEstimate::Range& range, std::int64_t by)
{
    return RouterTimeEstimate::Range{range.low + by, range.high + by};
}

bool RangeSame(const RouterTimeEstimate::Range& a, const RouterTimeEstimate::Range& b)
{
    return a.low == b.low && a.high == b.high;
}

template <typename T>
void KeepBounded(std::deque<T>& kept)
{
    // The oldest is what bounds the answers: the ones after it go first.
    while (kept.size() > RouterTimeEstimate::kMaxKept)
    {
        kept.erase(kept.begin() + 1);
    }
}

}  // namespace

void RouterTimeEstimate::Forget(std::uint64_t tick)
{
    const auto horizon = static_cast<std::uint64_t>(kAnswerHorizon.count());
    const auto old = [&](std::uint64_t at) { return tick >= at && tick - at >= horizon; };
    while (!m_lost.empty() && old(m_lost.front()))
    {
        m_lost.pop_front();
    }
    // A setting counts for a time that may answer a request sent before it.
    while (!m_settings.empty() && old(m_settings.front().tick))
    {
        m_settings.pop_front();
    }
    while (!m_shadows.empty() && old(m_shadows.front()))
    {
        m_shadows.pop_front();
    }
    while (!m_sent.empty() && old(m_sent.front()))
    {
        m_sent.pop_front();
    }
    while (!m_received.empty() && old(m_received.front().tick))
    {
        m_received.pop_front();
    }
    const auto interval = static_cast<std::uint64_t>(m_interval);
    while (!m_checkTicks.empty() && tick >= m_checkTicks.front() && tick - m_checkTicks.front() >= interval)
    {
        m_checkTicks.pop_front();
    }
}

void RouterTimeEstimate::RequestSent(std::uint64_t tick, bool paced)
{
    Forget(tick);
    if (m_underWay)
    {
        m_lost.push_back(*m_underWay);
        KeepBounded(m_lost);
    }
    m_underWay = tick;
    m_sent.push_back(tick);
    KeepBounded(m_sent);
    if (paced)
    {
        m_lastRequest = tick;
    }
    m_wanted = false;
}

void RouterTimeEstimate::Relinked(std::uint64_t tick)
{
    Forget(tick);
    if (m_underWay)
    {
        m_lost.push_back(*m_underWay);
        KeepBounded(m_lost);
        m_underWay.reset();
    }
}

void RouterTimeEstimate::WallClockSet(std::uint64_t tick, std::int64_t stepMs, bool unseen)
{
    Forget(tick);
    if (m_range)
    {
        m_range = RangeShifted(*m_range, stepMs);
    }
    if (m_settled)
    {
        *m_settled += stepMs;
    }
    m_settings.push_back(Setting{tick, stepMs, unseen});
    KeepBounded(m_settings);
    m_lastSetting = tick;
    // Whether the main daemon's time was set with it is checked: a setting
    // restarts the check, within the bound of requests per interval.
    m_wanted = true;
    m_check = m_check || m_range.has_value();
}

bool RouterTimeEstimate::ExpireRequest(std::uint64_t tick)
{
    if (!m_underWay || tick < *m_underWay || tick - *m_underWay < static_cast<std::uint64_t>(kAnswerTimeout.count()))
    {
        return false;
    }
    m_lost.push_back(*m_underWay);
    KeepBounded(m_lost);
    m_underWay.reset();
    ++m_lostInRow;
    return true;
}

void RouterTimeEstimate::Forget()
{
    m_range.reset();
    m_settled.reset();
    m_wanted = true;
}

void RouterTimeEstimate::SetRange(const Range& range, std::uint64_t tick)
{
    if (!m_range)
    {
        m_firstRange = tick;
    }
    m_range = range;
    m_rangeTick = tick;
}

std::optional<RouterTimeEstimate::Range> RouterTimeEstimate::RangeAt(std::uint64_t tick) const
{
    if (!m_range)
    {
        return std::nullopt;
    }
    const std::int64_t age = tick > m_rangeTick ? TickMs(tick - m_rangeTick) : 0;
    const std::int64_t drift = (age * kMaxDriftPpm + 999999) / 1000000;
    return Range{m_range->low - drift, m_range->high + drift};
}

std::optional<std::int64_t> RouterTimeEstimate::TimeAt(std::uint64_t tick) const
{
    const std::optional<Range> range = RangeAt(tick);
    if (!range)
    {
        return std::nullopt;
    }
    return range->low + RangeWidth(*range) / 2 + TickMs(tick);
}

std::optional<std::int64_t> RouterTimeEstimate::ResidualAt(std::uint64_t tick) const
{
    const std::optional<Range> range = RangeAt(tick);
    if (!range)
    {
        return std::nullopt;
    }
    return (RangeWidth(*range) + 1) / 2;
}

RouterTimeEstimate::Outcome RouterTimeEstimate::Received(std::uint64_t tick, std::int64_t mainMs,
                                                         std::int64_t resolutionMs)
{
    Forget(tick);
    ExpireRequest(tick);
    Outcome outcome;
    const std::int64_t now = TickMs(tick);
    const std::optional<Range> held = RangeAt(tick);
    const std::int64_t pushedAfter = now;

    // The same text again is a copy unless it can be the answer to the
    // request under way (a main daemon that sends whole seconds answers
    // twice in one second): made after it went, as far as the range says.
    // Where it can, it may still be the copy: it says what either would.
    const auto repeated = std::find_if(m_received.rbegin(), m_received.rend(), [&](const Seen& before) {
        return before.mainMs == mainMs && before.resolution == resolutionMs;
    });
    // Made, as far as the range says, after the request under way went.
    const bool canAnswer = m_underWay && (!held || mainMs + resolutionMs - held->low > TickMs(*m_underWay));
    std::optional<Range> copyOf;
    if (repeated != m_received.rend())
    {
        if (!canAnswer)
        {
            outcome.verdict = Verdict::Copy;
            return outcome;
        }
        std::int64_t stepsSince = 0;
        for (const Setting& setting : m_settings)
        {
            stepsSince += setting.tick >= repeated->tick ? setting.step : 0;
        }
        copyOf = RangeShifted(repeated->sample, stepsSince);
    }

    // It answers the oldest request not known to be answered (the main
    // daemon answers in turn), lost ones included; a copy answers nothing.
    const bool outstanding = m_underWay || !m_lost.empty();
    outcome.answered = outstanding && !copyOf;
    outcome.alone = outcome.answered && m_lost.size() + (m_underWay ? 1 : 0) == 1;
    std::int64_t after = pushedAfter;
    if (copyOf || outcome.answered)
    {
        after = m_lost.empty() ? TickMs(*m_underWay) : TickMs(m_lost.front());
        if (!m_shadows.empty())
        {
            after = std::min(after, TickMs(m_shadows.front()));
        }
    }
    else if (!m_sent.empty())
    {
        // None outstanding: a push, or the late answer to a request a push
        // was taken for.
        after = std::min(after, TickMs(m_sent.front()));
    }
    if (copyOf && m_underWay)
    {
        // Perhaps the answer to the request under way: what comes next may
        // be, and whatever it is still counts from that request on.
        m_shadows.push_back(*m_underWay);
        KeepBounded(m_shadows);
        m_underWay.reset();
    }
    if (outcome.answered)
    {
        // Taken as the answer to the request under way; beside a lost one it
        // may be that one's instead, and the one under way is still answered
        // later: its answer counts from it on.
        if (m_underWay)
        {
            if (!m_lost.empty())
            {
                m_shadows.push_back(*m_underWay);
                KeepBounded(m_shadows);
            }
            m_underWay.reset();
        }
        m_lostInRow = 0;
    }
    const Range sample{mainMs - now, mainMs + resolutionMs - after};
    // Kept whatever it says: its copies are known as such.
    m_received.push_back(Seen{tick, mainMs, resolutionMs, sample});
    KeepBounded(m_received);

    // Made before a setting, its text is in the terms before it: each
    // setting it may predate adds the range moved by the steps from there.
    std::vector<Range> sides{sample};
    // A time pushed unasked may have waited in a queue through a setting,
    // and one that comes within kSettle of a setting may be such a push
    // taken for the answer.
    const std::int64_t madeFrom = std::min(after, now - kSettle.count());
    // Made before a setting, it was made as early as that allows.
    const Range early{sample.low, mainMs + resolutionMs - madeFrom};
    std::int64_t stepsSince = 0;
    for (auto setting = m_settings.rbegin(); setting != m_settings.rend(); ++setting)
    {
        if (TickMs(setting->tick) <= madeFrom)
        {
            break;
        }
        if (setting->unseen)
        {
            // Made perhaps between settings whose steps nobody saw: it says
            // nothing of the time, and is not taken.
            outcome.verdict = Verdict::Agrees;
            outcome.beforeSetting = true;
            if (held)
            {
                outcome.offMs = sample.low + RangeWidth(sample) / 2 - (held->low + RangeWidth(*held) / 2);
            }
            return outcome;
        }
        stepsSince += setting->step;
        if (stepsSince != 0)
        {
            sides.push_back(RangeShifted(early, stepsSince));
        }
    }
    if (copyOf)
    {
        sides.push_back(*copyOf);
    }
    const bool oneSide = sides.size() == 1;

    Range all = sides.front();
    for (const Range& side : sides)
    {
        all = RangeHull(all, side);
    }
    if (!held && !oneSide)
    {
        // Nothing to tell its sides apart by: the local clock stands in
        // until an answer made after the settings comes.
        outcome.verdict = Verdict::Agrees;
        outcome.beforeSetting = true;
        m_check = true;
        return outcome;
    }
    if (!held)
    {
        outcome.verdict = Verdict::Taken;
        SetRange(all, tick);
        m_check = !(outcome.alone && oneSide) && RangeWidth(all) > 2 * kSettle.count();
        m_wanted = false;
        return outcome;
    }
    const auto middle = [](const Range& range) { return range.low + RangeWidth(range) / 2; };

    // A side that misses the range by no more than the tolerance (time sync
    // slewed the main daemon's clock, two readings drifted apart) meets it
    // once the range covers both.
    std::optional<Range> met;
    bool ownSideMet = false;
    for (const Range& side : sides)
    {
        std::optional<Range> both = RangeIntersection(*held, side);
        if (!both && side.high >= held->low - kTolerance.count() && side.low <= held->high + kTolerance.count())
        {
            // Widened as far as the side's nearest edge.
            both = side.low > held->high ? Range{held->low, side.low} : Range{side.high, held->high};
        }
        if (both)
        {
            ownSideMet = ownSideMet || &side == &sides.front();
            met = met ? RangeHull(*met, *both) : *both;
        }
    }
    if (!met)
    {
        // The main daemon's time moved, or the time is older than it looks:
        // both stay open until an answer alone tells.
        outcome.verdict = Verdict::Widened;
        outcome.offMs = middle(sample) - middle(*held);
        if (!m_settled)
        {
            m_settled = middle(*held);
        }
        SetRange(RangeHull(*held, all), tick);
        m_check = true;
        m_widened = tick;
        return outcome;
    }
    // Only as a time made before a setting does it meet what is known: a
    // fresh answer is to agree.
    outcome.beforeSetting = !ownSideMet;
    if (!ownSideMet)
    {
        outcome.offMs = middle(sample) - middle(*held);
        m_check = true;
    }
    if (outcome.alone && oneSide)
    {
        // The check: made after everything the range rests on, it stands
        // in for it where it says more (a move within the range, drift).
        const Range taken = RangeWidth(sample) <= RangeWidth(*held) ? sample : *met;
        outcome.verdict = RangeSame(taken, *held) ? Verdict::Agrees : Verdict::Taken;
        // A move is told from the time the dates followed before a time
        // widened the range.
        outcome.offMs = middle(taken) - m_settled.value_or(middle(*held));
        m_settled.reset();
        SetRange(taken, tick);
        m_check = false;
        m_wanted = false;
        return outcome;
    }
    outcome.verdict = RangeSame(*met, *held) ? Verdict::Agrees : Verdict::Taken;
    outcome.offMs = middle(*met) - m_settled.value_or(middle(*held));
    if (outcome.verdict == Verdict::Taken)
    {
        m_settled.reset();
    }
    SetRange(*met, tick);
    return outcome;
}

RouterTimeEstimate::Plan RouterTimeEstimate::PlanRequest(std::uint64_t tick, bool linkUp)
{
    Forget(tick);
    Plan plan;
    const auto interval = static_cast<std::uint64_t>(m_interval);
    // The re-check goes an interval after the last request, or after the
    // first range when none went.
    const std::uint64_t checkedFrom = std::max(m_lastRequest.value_or(0), m_range ? m_firstRange : 0);
    const bool recheck = m_range && tick >= checkedFrom && tick - checkedFrom >= interval;
    if (m_check)
    {
        plan.need = Need::Check;
    }
    else if (!m_range || m_wanted || recheck)
    {
        plan.need = Need::Paced;
    }
    else
    {
        plan.due = checkedFrom + interval;
        return plan;
    }
    plan.periodicOnly = plan.need == Need::Paced && m_range && !m_wanted;
    if (!linkUp)
    {
        // The subscription on the next link asks.
        m_wanted = false;
        return plan;
    }
    if (m_underWay)
    {
        plan.waiting = true;
        plan.due = *m_underWay + static_cast<std::uint64_t>(kAnswerTimeout.count());
        return plan;
    }
    // While a request that may still be answered is within the horizon, no
    // answer can be a check's own: the check, and the re-check, wait until
    // it is past it, and then go alone.
    if ((plan.need == Need::Check || plan.periodicOnly) && (!m_lost.empty() || !m_shadows.empty()))
    {
        std::uint64_t oldest = m_lost.empty() ? m_shadows.front() : m_lost.front();
        if (!m_shadows.empty())
        {
            oldest = std::min(oldest, m_shadows.front());
        }
        // A range widened since the last request is still narrowed by an
        // answer, as far as the oldest request it may answer leaves open.
        const bool unanswered = !m_received.empty() && m_lastRequest && m_received.back().tick <= *m_lastRequest;
        const bool narrows = plan.need == Need::Check && m_widened &&
                             (!m_lastRequest || *m_lastRequest < *m_widened || unanswered) &&
                             m_checkTicks.size() < kMaxCheckRequests && m_lostInRow < kMaxUnansweredInRow;
        if (narrows)
        {
            m_checkTicks.push_back(tick);
            RequestSent(tick);
            plan.send = true;
            return plan;
        }
        plan.waiting = true;
        plan.due = oldest + static_cast<std::uint64_t>(kAnswerHorizon.count());
        return plan;
    }
    const std::uint64_t pace =
        m_lostInRow >= kMaxUnansweredInRow ? interval + static_cast<std::uint64_t>(kAnswerHorizon.count()) : interval;
    const bool paceAllows = !m_lastRequest || tick < *m_lastRequest || tick - *m_lastRequest >= pace;
    if (plan.need == Need::Check && !paceAllows)
    {
        // Times made before a setting may still be on their way: the check
        // waits them out.
        // The first request after a setting goes at once.
        const std::uint64_t settled = m_lastSetting ? *m_lastSetting + static_cast<std::uint64_t>(kSettle.count()) : 0;
        if (tick < settled && m_lastRequest && *m_lastRequest >= *m_lastSetting)
        {
            plan.waiting = true;
            plan.due = settled;
            return plan;
        }
        if (m_checkTicks.size() < kMaxCheckRequests && m_lostInRow < kMaxUnansweredInRow)
        {
            m_checkTicks.push_back(tick);
            RequestSent(tick);
            plan.send = true;
            return plan;
        }
        plan.heldBack = true;
        plan.due = *m_lastRequest + pace;
        if (!m_checkTicks.empty() && m_lostInRow < kMaxUnansweredInRow)
        {
            plan.due = std::min(*plan.due, m_checkTicks.front() + interval);
        }
        return plan;
    }
    if (!paceAllows)
    {
        plan.heldBack = true;
        plan.due = *m_lastRequest + pace;
        return plan;
    }
    RequestSent(tick);
    plan.send = true;
    return plan;
}

}  // namespace qvinterprocessbase
