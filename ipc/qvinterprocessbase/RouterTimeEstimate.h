#pragma once

// What is known of the main daemon's time, as a state machine fed events:
// requests sent, times received, relinks, settings of the wall clock and
// the passing of the tick. It reads no clock and sends nothing (the router
// clock does both), so a model can drive it alone.
//
// The main daemon's milliseconds since 1970 less the tick (its "offset")
// are held as a range that contains the true offset, as far as these
// hold:
//   - an answer is made after the request it answers went out, and comes
//     within kAnswerHorizon of it, or never;
//   - a time pushed unasked is made as it comes (it may wait in a queue of
//     the main daemon's: up to kSettle, whose times made before a setting
//     are told apart as below);
//   - the main daemon's time follows the settings of this machine's wall
//     clock (it reads the same clock);
//   - between answers its time goes on with the tick, within kMaxDriftPpm.
// Nothing in a time says which request it answers, so a time that comes
// may answer any request not known to be answered: it was made after the
// oldest of them (a request under way, or one lost by the time-out within
// the horizon). One that comes with none under way, or that the range
// says was made before the one under way went, may be the late answer to
// any request within the horizon (or, with none, was pushed as it came). One that came within kSettle
// after a setting, or that may answer a request sent
// before one, may have been made before it: it says as much of each side.
//
// A time whose range meets the held one narrows it to what both leave
// open; one that does not widens it to both (the main daemon's time moved,
// or the time is older than it looks) and asks for a check. The answer to
// a request alone (nothing lost within the horizon, no setting it may
// predate) is the check: it stands in for the range when it is narrower.
// The range widens with its age by the drift bound, and a request alone
// goes at the resend interval's pace, so a wrong state (drift, a move of
// the main daemon's own time) ends within one interval of a prompt answer.
//
// The time told is the range's middle, right within half its width.
//
// Thread safety: none; the router clock calls it under its lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace qvinterprocessbase
{

class RouterTimeEstimate
{
public:
    // A request unanswered this long counts as lost: the next may go.
    static constexpr std::chrono::milliseconds kAnswerTimeout = std::chrono::seconds(30);
    // An answer later than this after its request is taken as never coming.
    static constexpr std::chrono::milliseconds kAnswerHorizon = std::chrono::minutes(5);
    // How long after a setting of the wall clock times made before it may
    // still come (from a queue of the main daemon's); a check waits as long.
    static constexpr std::chrono::milliseconds kSettle = std::chrono::seconds(5);
    // How fast the main daemon's time may run off the tick between answers
    // (a wall clock slewed by time sync): 500 parts per million.
    static constexpr std::int64_t kMaxDriftPpm = 500;
    // A time this close to the range agrees with it, the range widened to
    // cover both.
    static constexpr std::chrono::milliseconds kTolerance = std::chrono::milliseconds(500);
    // Requests for a check past the resend interval, per resend interval.
    static constexpr std::uint32_t kMaxCheckRequests = 8;
    // Requests unanswered in a row after which the main daemon counts as one
    // that only pushes: asked at the horizon's pace.
    static constexpr std::uint32_t kMaxUnansweredInRow = 4;
    // Kept at most of lost requests, settings and times received: storms of
    // relinks and settings cost no more.
    static constexpr std::size_t kMaxKept = 64;

    // Offsets in milliseconds: the main daemon's time less the tick.
    struct Range
    {
        std::int64_t low = 0;
        std::int64_t high = 0;
    };

    enum class Verdict
    {
        // Narrowed or stood in for the range (or gave the first one).
        Taken,
        // Agreed with the range and narrowed nothing.
        Agrees,
        // Did not meet the range: widened to both; a check is asked for.
        Widened,
        // The same time again, which can answer nothing new: ignored.
        Copy,
    };
    struct Outcome
    {
        Verdict verdict = Verdict::Agrees;
        // It was taken as the answer to the request under way.
        bool answered = false;
        // The answer to a request alone: a check.
        bool alone = false;
        // It meets what is known only as a time made before a setting of the
        // wall clock; as it reads, it is `offMs` off.
        bool beforeSetting = false;
        // How far it moved the time told (for one that widened: how far
        // its own middle is off the time told before).
        std::int64_t offMs = 0;
    };

    enum class Need
    {
        None,
        // No range, or a setting or a check not yet answered alone, or the
        // re-check at the interval's pace: through the resend interval.
        Paced,
        // A range widened by a time that did not meet it: past the
        // interval, within the bound.
        Check,
    };
    struct Plan
    {
        bool send = false;
        Need need = Need::None;
        // Asked, but a request is under way.
        bool waiting = false;
        // Asked, but the interval (or the bound) holds it back.
        bool heldBack = false;
        // Only the re-check at the interval's pace is asked.
        bool periodicOnly = false;
        // When to look again, when something is due later.
        std::optional<std::uint64_t> due;
    };

    explicit RouterTimeEstimate(std::chrono::milliseconds resendInterval) : m_interval(resendInterval.count()) {}

    // A request went out now; `paced`: a resend, which the resend interval
    // counts from (the subscription of a new link is not).
    void RequestSent(std::uint64_t tick, bool paced = true);
    // The link went down and came back: the request under way on it is
    // awaited no more, but may still be answered.
    void Relinked(std::uint64_t tick);
    // The wall clock was set (the kernel said so, or a reading saw it move
    // off the tick) by `stepMs` (0 when it landed where it was); `unseen`:
    // more settings than one came since the last look, whose steps between
    // are not known.
    void WallClockSet(std::uint64_t tick, std::int64_t stepMs, bool unseen = false);
    // A time received: the main daemon's milliseconds since 1970, and the
    // resolution of the text (1000 for whole seconds).
    Outcome Received(std::uint64_t tick, std::int64_t mainMs, std::int64_t resolutionMs);
    // Forgets the range (the callers asked to).
    void Forget();
    // The request under way went unanswered for the time-out: true once.
    bool ExpireRequest(std::uint64_t tick);

    // What to ask now; when `send`, the request is recorded as sent.
    Plan PlanRequest(std::uint64_t tick, bool linkUp);

    // The range now, widened by its age.
    std::optional<Range> RangeAt(std::uint64_t tick) const;
    // The main daemon's milliseconds since 1970 now, the range's middle.
    std::optional<std::int64_t> TimeAt(std::uint64_t tick) const;
    // Half the range's width now.
    std::optional<std::int64_t> ResidualAt(std::uint64_t tick) const;
    bool CheckWanted() const { return m_check; }
    // Sizes of what is kept, for the bound on memory.
    std::size_t Kept() const { return m_lost.size() + m_settings.size() + m_received.size() + m_checkTicks.size(); }

private:
    struct Setting
    {
        std::uint64_t tick = 0;
        std::int64_t step = 0;
        // Settings between came unseen: a time made before it may say
        // anything.
        bool unseen = false;
    };
    struct Seen
    {
        std::uint64_t tick = 0;
        std::int64_t mainMs = 0;
        std::int64_t resolution = 0;
        // What it said of the offset as it came.
        Range sample;
    };

    void Forget(std::uint64_t tick);
    void SetRange(const Range& range, std::uint64_t tick);

    const std::int64_t m_interval;
    std::optional<Range> m_range;
    std::uint64_t m_rangeTick = 0;
    // When there first was a range since it was last forgotten.
    std::uint64_t m_firstRange = 0;
    std::optional<std::uint64_t> m_underWay;
    // Lost requests within the horizon, oldest first.
    std::deque<std::uint64_t> m_lost;
    // Requests taken as answered by a time that may have answered a lost
    // one instead, within the horizon: their answers may still come, so
    // they still bound what comes.
    std::deque<std::uint64_t> m_shadows;
    // Every request within the horizon, oldest first: a time that answers
    // none under way may be the late answer to any of them.
    std::deque<std::uint64_t> m_sent;
    std::uint32_t m_lostInRow = 0;
    std::deque<Setting> m_settings;
    std::optional<std::uint64_t> m_lastSetting;
    std::deque<Seen> m_received;
    // The range is not checked by an answer alone since it widened.
    bool m_check = false;
    // A paced request is wanted (no range, a setting, a check that the
    // bound put off).
    bool m_wanted = true;
    std::optional<std::uint64_t> m_lastRequest;
    // The middle of the range before a time that did not meet it widened
    // it, until a time narrows it again: what a move is told from.
    std::optional<std::int64_t> m_settled;
    // When a time that did not meet the range last widened it.
    std::optional<std::uint64_t> m_widened;
    // Requests for a check past the interval, within the last interval.
    std::deque<std::uint64_t> m_checkTicks;
};

}  // namespace qvinterprocessbase
