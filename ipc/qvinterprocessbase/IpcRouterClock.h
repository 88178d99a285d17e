#pragma once

// The main daemon's clock. The daemon sends its UTC time (control command
// 107) after a subscription (command 106, kind 0) and when asked (kind 2);
// the clock tells the daemon's current time from what those times prove,
// advanced with the local millisecond tick.
//
// What is known is kept by a RouterTimeEstimate (see there): a range the
// main daemon's time less the tick lies in. The time told is its middle,
// right within half its width (logged with each time taken, and given by
// ResidualError). Times carry no mark of the request they answer and the
// daemon may push its time unasked, answer late, twice, out of order or
// not at all: a time only narrows the range as far as every request it may
// answer leaves open, and one that does not meet it widens it.
//
// The tick counts from boot and does not move when the wall clock is set.
// The main daemon runs on the same machine, so a setting of the wall clock
// steps its time too: each setting, as the kernel reports it (see
// WallClockSetNotifier) or as a reading sees the wall clock move off the
// tick by more than the tolerance, moves the range by the step and has the
// daemon asked whether its time moved with it.
//
// Requests: one under way at a time (lost after kAnswerTimeout). Reading
// the time while there is none, a setting, and a re-check of the range ask
// through the resend interval (measured on the tick): at most one request
// per interval; a request the interval held back goes out at the first
// reading or timer after it. A range widened by a time that did not meet it
// is checked past the interval, at most kMaxAnswerRequests times per
// interval, and after kMaxUnansweredInRow unanswered in a row only at the
// pace of the interval and the answer horizon.
//
// With a timer factory, what is due later (a lost request, the re-check,
// a request held back) is followed up when it is due; without one, at the
// next reading or answer after.
//
// Thread safety: every operation may be called from any thread. The send
// function is called without any lock of the clock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "foundation/qvtimeutils/DurationClock.h"
#include "foundation/qvtimeutils/WallClock.h"
#include "foundation/qvtimeutils/WallClockSetNotifier.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/qvinterprocessbase/RouterTimeEstimate.h"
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
    // Larger than two clock reads can drift apart on a loaded machine: a
    // reading that finds the wall clock this far off the tick or less sees
    // no step (a setting the kernel reports counts all the same).
    static constexpr std::chrono::milliseconds kStepTolerance = std::chrono::milliseconds(500);
    // Requests for a check past the resend interval, per resend interval.
    static constexpr std::uint32_t kMaxAnswerRequests = RouterTimeEstimate::kMaxCheckRequests;
    // A request unanswered this long counts as lost; the next may go.
    static constexpr std::chrono::milliseconds kAnswerTimeout = RouterTimeEstimate::kAnswerTimeout;
    // Requests unanswered in a row after which the daemon counts as one that
    // only pushes.
    static constexpr std::uint32_t kMaxUnansweredInRow = RouterTimeEstimate::kMaxUnansweredInRow;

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

    // Half the range the main daemon's time is known to lie in, in
    // milliseconds: the most the time told is off it; unset while there is
    // none.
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
    struct Plan
    {
        Sending sending = Sending::NotNeeded;
        bool send = false;
        // The request under way was found lost; the log says so.
        bool lost = false;
        // Sent, and the resend interval had held it back before.
        bool heldBackBefore = false;
        std::optional<std::uint64_t> due;
    };

    bool LinkUp() const;
    Plan PlanRequest(bool linkUp, std::uint64_t now) QV_REQUIRES(m_mutex);
    // Sends what PlanRequest decided, arms the follow-up, logs.
    Sending CarryOut(const Plan& plan);
    void OnTimer();
    void ArmTimer(std::optional<std::uint64_t> due);
    void LogWallClockStep(std::int64_t step, Sending sending);
    // Feeds a setting of the wall clock since the last look to the
    // estimate; the step when a reading saw the clock move.
    std::optional<std::int64_t> FollowWallClock(std::uint64_t now) QV_REQUIRES(m_mutex);

    const SendFunction m_send;
    const IsConnectedFunction m_isConnected;
    const std::shared_ptr<qvtimeutils::IDurationClock> m_tickSource;
    const std::chrono::milliseconds m_resendInterval;
    const std::shared_ptr<qvtimeutils::IWallClock> m_wallClock;
    const std::shared_ptr<qvtimeutils::IWallClockSetNotifier> m_clockSets;
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_timers;

    qvstd::Mutex m_mutex;
    RouterTimeEstimate m_estimate QV_GUARDED_BY(m_mutex);
    // The wall clock's milliseconds less the tick at the last look, and the
    // kernel's count of settings then.
    std::optional<std::int64_t> m_wallMinusTick QV_GUARDED_BY(m_mutex);
    std::uint64_t m_setsSeen QV_GUARDED_BY(m_mutex) = 0;
    // The resend interval held back a request that was more than the
    // re-check.
    bool m_heldBack QV_GUARDED_BY(m_mutex) = false;

    std::mutex m_timerMutex;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_timer;
    std::optional<std::uint64_t> m_timerDue;
};

// Parses the daemon's time text: year-month-day, 'T', hours:minutes:seconds
// and an optional fraction of one to nine digits ("2024-03-07T09:05:02.250"),
// nothing before or after; or a special value text of Boost
// ("not-a-date-time", "+infinity", ...). Throws on any other text.
boost::posix_time::ptime ParseRouterTime(const std::string& text);

// The same, with the resolution of the text in milliseconds (1000 for whole
// seconds, 1 for milliseconds or finer).
struct RouterTimeText
{
    boost::posix_time::ptime time;
    std::int64_t resolutionMs = 1;
};
RouterTimeText ParseRouterTimeText(const std::string& text);

}  // namespace qvinterprocessbase
