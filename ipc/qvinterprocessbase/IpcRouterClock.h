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
// The main daemon runs on the same machine, so a step of the wall clock
// (time sync correcting a wrong clock, an operator) steps its time too:
// each reading compares how far the wall clock and the tick went since the
// reference was taken, and when they disagree by more than the tolerance
// the reference follows the wall clock by the step and the daemon is asked
// for its time again (throttled as above). Each request also notes where
// the wall clock stood when it went out: an answer to a request from before
// a step may have been made before it, and is passed over (and the time
// asked for again) instead of taken, with a reference or without one
// (before the first answer, after a resynchronisation). When a request made
// after the step is still unanswered, its answer is waited for; should it
// never come (answers matched to the wrong requests, as with a daemon that
// does not answer a subscription), the time is asked for again at the first
// reading after the resend interval.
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

#include "foundation/qvstd/ThreadAnnotations.h"
#include "foundation/qvtimeutils/DeadlineClock.h"
#include "foundation/qvtimeutils/DurationClock.h"
#include "foundation/qvtimeutils/WallClock.h"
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
    // a smaller step is not followed (the time is off by at most this).
    static constexpr std::chrono::milliseconds kStepTolerance = std::chrono::milliseconds(500);

    // Hands a command to the IPC link.
    using SendFunction = std::function<void(qvbcommand::BCommand command)>;
    // Whether the link is up; an empty function counts as up.
    using IsConnectedFunction = std::function<bool()>;

    // `wallClock`: the clock whose steps the reference follows.
    static std::shared_ptr<IpcRouterClock> Create(
        SendFunction send, IsConnectedFunction isConnected,
        std::shared_ptr<qvtimeutils::IDurationClock> tickSource = std::make_shared<qvtimeutils::DurationClock>(),
        std::chrono::milliseconds resendInterval = kDefaultResendInterval,
        std::shared_ptr<qvtimeutils::IWallClock> wallClock = std::make_shared<qvtimeutils::WallClock>());

    IpcRouterClock(SendFunction send, IsConnectedFunction isConnected,
                   std::shared_ptr<qvtimeutils::IDurationClock> tickSource, std::chrono::milliseconds resendInterval,
                   std::shared_ptr<qvtimeutils::IWallClock> wallClock);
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
    // clock and each time the link becomes ready.
    void SubscribeToRouterTime();
    // Takes a received command 107. A time that does not parse, or a
    // special value, is logged and leaves the reference as it was.
    void ReceviedRouterTime(const qvbcommand::BCommand& command);

private:
    enum class Sending
    {
        Sent,
        // By the resend interval; it goes out at the first reading after.
        HeldBack,
        // No send function, or the link is not up: the subscription on the
        // next link asks.
        NoLink,
        // An answer that came after the step is taken.
        NotNeeded,
    };

    // Sending::Sent or Sending::NoLink.
    Sending SendRequest(RequestKind kind);
    // Whether a received time may have been made before a step of the wall
    // clock (it is not taken then), and whether no later request is on its
    // way (it is asked for again then). Takes its request off the list.
    struct Weighing
    {
        bool predatesStep = false;
        bool askAgain = false;
    };
    Weighing WeighAnswer() QV_REQUIRES(m_referenceMutex);
    Sending SendThrottledResend();
    // The request the resend interval held back, once the interval is over.
    void SendHeldBackResend();
    void LogWallClockStep(std::int64_t step, Sending sending);
    // Wall-clock milliseconds minus the tick: constant while the wall clock
    // is not set.
    std::int64_t WallMinusTick();
    // Moves the reference by a step of the wall clock since it was taken;
    // the step in milliseconds when there was one.
    std::optional<std::int64_t> FollowWallClockStep() QV_REQUIRES(m_referenceMutex);

    const SendFunction m_send;
    const IsConnectedFunction m_isConnected;
    const std::shared_ptr<qvtimeutils::IDurationClock> m_tickSource;
    const std::chrono::milliseconds m_resendInterval;
    const std::shared_ptr<qvtimeutils::IWallClock> m_wallClock;

    // The reference and the wall clock's place against the tick change
    // together.
    qvstd::Mutex m_referenceMutex;
    qvtimeutils::DeadlineClock m_reference QV_GUARDED_BY(m_referenceMutex);
    // The wall clock's place against the tick when the reference was taken
    // or, before there was one, when the first request went out; moved by
    // each step followed, and kept through a resynchronisation, so a step
    // between a request and its answer is seen with or without a
    // reference. Unset until either happened.
    std::optional<std::int64_t> m_wallMinusTick QV_GUARDED_BY(m_referenceMutex);
    // Steps followed so far.
    std::uint64_t m_steps QV_GUARDED_BY(m_referenceMutex) = 0;
    // A step of the wall clock was followed and no request went out since:
    // an answer that comes now may have been made before the step, and
    // taking it would undo the step until the next request.
    bool m_stepSinceRequest QV_GUARDED_BY(m_referenceMutex) = false;
    // The requests of this link not answered yet, oldest first: where the
    // wall clock stood against the tick, and the steps followed, when each
    // went out. The daemon answers in order, so an answer is the oldest's;
    // when the wall clock moved since that one went out, the answer may
    // have been made before the step. Bounded: a daemon that leaves
    // requests unanswered costs at most this many answers passed over.
    struct Request
    {
        std::int64_t wallMinusTick = 0;
        std::uint64_t steps = 0;
    };
    static constexpr std::size_t kMaxUnanswered = 8;
    std::deque<Request> m_unanswered QV_GUARDED_BY(m_referenceMutex);

    std::mutex m_throttleMutex;
    // Tick of the last resend request.
    std::optional<std::uint64_t> m_lastResendTick;
    // A resend request the interval held back and nothing has answered or
    // sent since.
    bool m_resendHeldBack = false;
};

// Parses the daemon's time text: ISO 8601 extended with 'T' between date and
// time ("2024-03-07T09:05:02.250"), or a special value text of Boost
// ("not-a-date-time", "+infinity", ...). Throws on any other text.
boost::posix_time::ptime ParseRouterTime(const std::string& text);

}  // namespace qvinterprocessbase
