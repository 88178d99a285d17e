#pragma once

// The main daemon's clock. The daemon sends its UTC time (control command
// 107) after a subscription (command 106, kind 0); each time it sends
// becomes the reference, and the clock tells the daemon's current time by
// advancing the reference with the local millisecond tick. Reading the
// time while there is no reference asks the daemon to send it again, at
// most once per resend interval (measured on the same monotonic tick); a
// request the interval held back goes out at the first reading after it.
//
// The tick counts from boot and does not move when the wall clock is set.
// The main daemon runs on the same machine, so a setting of the wall clock
// (time sync correcting a wrong clock, an operator) steps its time too:
// each reading compares how far the wall clock and the tick went since the
// reference was taken, and when they disagree by more than the tolerance
// the reference follows the wall clock by the step and the daemon is asked
// for its time again (throttled as above).
//
// An answer carries no mark of the request it answers, and the daemon may
// push its time unasked, answer late, twice, out of order or not at all.
// So one request is under way at a time: the first answer after it closes
// it; an answer that repeats the time of one received before is a copy and
// ignored. A request unanswered after kAnswerTimeout counts as lost, and the
// next may go. An answer (or a pushed time) was made after the oldest
// request sent within the time-out, whichever of them it answers, and
// before it came; with none, a pushed time counts as made now.
//
// The main daemon's time less the tick therefore lies within a range; the
// reference is the middle of what the answers taken leave open, right
// within half of it (logged with each answer taken, see ResidualError). An
// answer is judged by its range against the time the dates follow (the
// reference's range, or the wall clock while there is none, as the callers
// fall back to it):
//   - the two meet within the tolerance: the answer narrows the reference,
//     unless it may have been made before the last setting of the wall
//     clock (a request within its time-out went out before it; every
//     setting counts, as the kernel reports it, see WallClockSetNotifier);
//   - further off: a candidate, not taken on its own. It is asked about
//     until an answer made after the last setting meets it (the move is
//     taken) or one made after the candidate came meets the reference (the
//     candidate is dropped). A daemon that leaves requests unanswered and
//     only pushes: a push after one of them was lost counts as such an
//     answer.
// A move taken, a candidate dropped by an answer that may answer an older
// request, a lost request and an answer that meets the reference only as
// far as its round trip leaves open are checked by a request sent alone
// (no other within its time-out), whose answer is its own: asked until such
// an answer made after the last setting agrees. Two copies made before a
// setting and sent late one after the other may agree too; the check moves
// the time back the same way.
// Requests past the resend interval (for a candidate or a check) go at most
// kMaxAnswerRequests per resend interval, and after kMaxUnansweredInRow
// unanswered in a row only through the interval.
//
// With a timer factory, a request under way that goes unanswered, or one
// the bound held back, is followed up when it is due; without one, at the
// next reading or answer after.
//
// Thread safety: every operation may be called from any thread. The send
// function is called without any lock of the clock held.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "foundation/qvtimeutils/DeadlineClock.h"
#include "foundation/qvtimeutils/DurationClock.h"
#include "foundation/qvtimeutils/WallClock.h"
#include "foundation/qvtimeutils/WallClockSetNotifier.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/qvtimeutils/IBaseClock.h"

namespace qvinterprocessbase
{

class IpcRouterClock final : public qvtimeutils::IBaseClock, public std::enable_shared_from_this<IpcRouterClock>
{
public:
    enum RequestKind : std::uint32_t
    {
        Subscribe = 0,
        Unsubscribe = 1,
        ResendTimeNow = 2,
    };

    static constexpr std::uint8_t kCommandClass = ipc_control::kCommandClass;
    static constexpr std::uint8_t kRequestType = ipc_control::ToByte(ipc_control::ControlType::kRouterTimeRequest);
    static constexpr std::uint8_t kRouterTimeType = ipc_control::ToByte(ipc_control::ControlType::kRouterTime);
    static constexpr std::uint8_t kParamValue = ipc_control::router_time::kValue;
    static constexpr std::chrono::milliseconds kDefaultResendInterval = std::chrono::minutes(2);
    // Larger than two clock reads can drift apart on a loaded machine;
    // a smaller step is not followed (the time is off by at most this), and
    // an answer this close to the time the dates follow agrees with it.
    static constexpr std::chrono::milliseconds kStepTolerance = std::chrono::milliseconds(500);
    // Requests past the resend interval (for a candidate or a move taken)
    // per resend interval at most: more than a few moves in a row need, few
    // enough that a daemon answering with times that never agree is not
    // asked on and on.
    static constexpr std::uint32_t kMaxAnswerRequests = 8;
    // A request unanswered this long counts as lost; the next may go. Longer
    // than a busy main daemon on this machine takes to answer.
    static constexpr std::chrono::milliseconds kAnswerTimeout = std::chrono::seconds(30);
    // Requests unanswered in a row after which the daemon counts as one that
    // only pushes: asked through the resend interval only.
    static constexpr std::uint32_t kMaxUnansweredInRow = 4;

    // Hands a command to the IPC link.
    using SendFunction = std::function<void(qvbcommand::BCommand command)>;
    // Whether the link is up; an empty function counts as up.
    using IsConnectedFunction = std::function<bool()>;

    // `wallClock`: the clock whose steps the reference follows;
    // `clockSets`: the settings of that clock (null: the kernel's);
    // `timers`: for the follow-up of a lost request (null: none, the next
    // reading or answer follows it up).
    static std::shared_ptr<IpcRouterClock> Create(
        SendFunction send, IsConnectedFunction isConnected,
        std::shared_ptr<qvtimeutils::IDurationClock> tickSource = std::make_shared<qvtimeutils::DurationClock>(),
        std::chrono::milliseconds resendInterval = kDefaultResendInterval,
        std::shared_ptr<qvtimeutils::IWallClock> wallClock = std::make_shared<qvtimeutils::WallClock>(),
        std::shared_ptr<qvtimeutils::IWallClockSetNotifier> clockSets = nullptr,
        std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers = nullptr);

    IpcRouterClock(SendFunction send, IsConnectedFunction isConnected,
                   std::shared_ptr<qvtimeutils::IDurationClock> tickSource, std::chrono::milliseconds resendInterval,
                   std::shared_ptr<qvtimeutils::IWallClock> wallClock,
                   std::shared_ptr<qvtimeutils::IWallClockSetNotifier> clockSets,
                   std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers = nullptr);
    // Unsubscribes (when connected).
    ~IpcRouterClock() override;
    IpcRouterClock(const IpcRouterClock&) = delete;
    IpcRouterClock& operator=(const IpcRouterClock&) = delete;

    // The daemon's time; not-a-date-time (and a throttled resend request)
    // while there is no reference. Follows a step of the wall clock (and
    // asks again, throttled).
    boost::posix_time::ptime Now() override;
    // Forgets the reference and sends the throttled resend request.
    void Resynchronise() override;

    // Command 106 with kind 0; the IPC client sends it when it creates the
    // clock and each time the link becomes ready. It is the request under
    // way on that link.
    void SubscribeToRouterTime();
    // Takes a received command 107. A time that does not parse, or a
    // special value, is logged and leaves the reference as it was.
    void ReceviedRouterTime(const qvbcommand::BCommand& command);

    // The main daemon's milliseconds since 1970 less the tick: constant
    // while its clock and the tick go on together. A range of them.
    struct Range
    {
        std::int64_t low = 0;
        std::int64_t high = 0;
    };

    // Half the range the reference leaves open, in milliseconds: the most
    // the time told is off the main daemon's; unset while there is none.
    std::optional<std::int64_t> ResidualError();

private:
    enum class Sending
    {
        Sent,
        // By the resend interval; it goes out at the first reading after.
        HeldBack,
        // No send function, or the link is not up: the subscription on the
        // next link asks.
        NoLink,
        // A request is under way: asked once it is answered or lost.
        Waiting,
        // Nothing to ask.
        NotNeeded,
    };

    // The request under way.
    struct Request
    {
        std::uint64_t tick = 0;
        // The generation when it went out.
        std::uint64_t generation = 0;
        // Its number among the requests.
        std::uint64_t number = 0;
        // Sent with no other request within its time-out: its answer is
        // its own, and bounded by its own round trip.
        bool alone = false;
    };
    // An answer too far off to be taken on its own.
    struct Candidate
    {
        Range range;
        std::uint64_t tick = 0;
        std::uint64_t generation = 0;
        // Requests sent and lost by then.
        std::uint64_t requests = 0;
        std::uint64_t lost = 0;
        // An answer agreed with the reference that may answer a request
        // sent before the candidate came: the next request waits until
        // none such can be answered.
        bool waitForLater = false;
    };
    // What a request to send is for.
    enum class Need
    {
        None,
        // No reference, a step followed, an answer that may predate a
        // setting: through the resend interval.
        Throttled,
        // A candidate or a move taken: past it, within the bound.
        Urgent,
    };
    struct Plan
    {
        Sending sending = Sending::NotNeeded;
        bool send = false;
        // A request lost was found; the log says so.
        bool lost = false;
        // Sent, and the resend interval had held it back before.
        bool heldBackBefore = false;
        // The tick a follow-up is due at, when one is.
        std::optional<std::uint64_t> due;
        // A step of the wall clock first seen as the request went.
        std::optional<std::int64_t> step;
    };

    bool LinkUp() const;
    // Decides under the lock whether a resend request goes now; records it
    // as the request under way when so.
    Plan PlanRequest(bool linkUp, std::uint64_t now) QV_REQUIRES(m_referenceMutex);
    // Sends what PlanRequest decided, arms the follow-up, logs; returns how
    // the request went.
    Sending CarryOut(const Plan& plan);
    // Plans and sends with the lock taken here.
    Sending AskIfNeeded();
    void OnTimer();
    void ArmTimer(std::optional<std::uint64_t> due);
    // Marks the request under way lost once its time is over.
    bool ExpireRequest(std::uint64_t now) QV_REQUIRES(m_referenceMutex);
    Need CurrentNeed() QV_REQUIRES(m_referenceMutex);
    // Asks until an answer to a request alone, sent from now on and after
    // the last setting, agrees.
    void StartCheck(bool loose) QV_REQUIRES(m_referenceMutex);
    // Drops the requests past their time from m_recentRequests.
    void ForgetOldRequests(std::uint64_t now) QV_REQUIRES(m_referenceMutex);
    void LogWallClockStep(std::int64_t step, Sending sending);
    // Wall-clock milliseconds minus the tick: constant while the wall clock
    // is not set.
    std::int64_t WallMinusTick();
    // Moves the reference by a step of the wall clock since it was taken;
    // the step in milliseconds when there was one. `reading` is the wall
    // clock's place it judged by.
    std::optional<std::int64_t> FollowWallClockStep(std::int64_t& reading) QV_REQUIRES(m_referenceMutex);
    std::optional<std::int64_t> FollowWallClockStep() QV_REQUIRES(m_referenceMutex);
    // Grows with every setting of the wall clock the kernel reported and
    // every step a reading followed.
    std::uint64_t Generation() QV_REQUIRES(m_referenceMutex);
    // Takes `range` as the reference's, its middle as the time.
    void Take(const Range& range, std::uint64_t tick, std::int64_t wallMinusTick) QV_REQUIRES(m_referenceMutex);

    const SendFunction m_send;
    const IsConnectedFunction m_isConnected;
    const std::shared_ptr<qvtimeutils::IDurationClock> m_tickSource;
    const std::chrono::milliseconds m_resendInterval;
    const std::shared_ptr<qvtimeutils::IWallClock> m_wallClock;
    const std::shared_ptr<qvtimeutils::IWallClockSetNotifier> m_clockSets;
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_timers;

    qvstd::Mutex m_referenceMutex;
    qvtimeutils::DeadlineClock m_reference QV_GUARDED_BY(m_referenceMutex);
    // What the answers taken leave open; set with the reference.
    std::optional<Range> m_range QV_GUARDED_BY(m_referenceMutex);
    // The wall clock's place against the tick when the reference was taken
    // or, before there was one, when the first request went out; moved by
    // each step followed. Unset until either happened.
    std::optional<std::int64_t> m_wallMinusTick QV_GUARDED_BY(m_referenceMutex);
    // Steps followed so far.
    std::uint64_t m_steps QV_GUARDED_BY(m_referenceMutex) = 0;
    // Requests sent so far (subscriptions and resends), and lost.
    std::uint64_t m_requests QV_GUARDED_BY(m_referenceMutex) = 0;
    std::uint64_t m_lost QV_GUARDED_BY(m_referenceMutex) = 0;
    std::uint32_t m_lostInRow QV_GUARDED_BY(m_referenceMutex) = 0;
    std::optional<Request> m_underWay QV_GUARDED_BY(m_referenceMutex);
    // The requests sent within the answer time-out (on any link), oldest
    // first: an answer coming now may answer any of them.
    std::deque<Request> m_recentRequests QV_GUARDED_BY(m_referenceMutex);
    std::optional<Candidate> m_candidate QV_GUARDED_BY(m_referenceMutex);
    // A move was taken; asked about until an answer to a request sent
    // after it (with the wall clock not set since) agrees.
    bool m_checkMove QV_GUARDED_BY(m_referenceMutex) = false;
    std::uint64_t m_checkGeneration QV_GUARDED_BY(m_referenceMutex) = 0;
    std::uint64_t m_checkRequests QV_GUARDED_BY(m_referenceMutex) = 0;
    std::uint64_t m_checkLost QV_GUARDED_BY(m_referenceMutex) = 0;
    // The check was asked for by an answer that agreed only as far as its
    // round trip left open: one more such answer ends it.
    bool m_checkLoose QV_GUARDED_BY(m_referenceMutex) = false;
    // A throttled request is wanted (no reference read, a step followed, an
    // answer that may predate a setting).
    bool m_askWanted QV_GUARDED_BY(m_referenceMutex) = false;
    // The resend interval held the wanted request back.
    bool m_heldBack QV_GUARDED_BY(m_referenceMutex) = false;
    // Tick of the last resend request.
    std::optional<std::uint64_t> m_lastResendTick QV_GUARDED_BY(m_referenceMutex);
    // Ticks of the requests past the resend interval within the last one.
    std::deque<std::uint64_t> m_urgentTicks QV_GUARDED_BY(m_referenceMutex);
    // The times of the last answers, to tell a copy.
    std::deque<boost::posix_time::ptime> m_recentAnswers QV_GUARDED_BY(m_referenceMutex);

    std::mutex m_timerMutex;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_timer;
    std::optional<std::uint64_t> m_timerDue;
};

// Parses the daemon's time text: ISO 8601 extended with 'T' between date and
// time ("2024-03-07T09:05:02.250"), or a special value text of Boost
// ("not-a-date-time", "+infinity", ...). Throws on any other text.
boost::posix_time::ptime ParseRouterTime(const std::string& text);

}  // namespace qvinterprocessbase
