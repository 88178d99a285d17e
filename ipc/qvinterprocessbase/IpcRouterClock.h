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
// push its time unasked, hold an answer back or send answers out of order:
// an answer may have been made before a setting of the wall clock (or
// between a step and a step back) and arrive after it. So an answer is
// judged by what it says, against the time the dates follow now (the
// reference, or the wall clock while there is none, as the callers fall
// back to it):
//   - within the tolerance of it: taken (a small correction);
//   - further off: not taken on its own. It is kept as a candidate and
//     the time is asked for again at once; a later answer that agrees with
//     the candidate within the tolerance takes the move, when a request
//     went out after the candidate came and the wall clock was not set
//     since the candidate came (every setting counts, as the kernel reports
//     it, see WallClockSetNotifier, not the net change a reading sees). An
//     answer that agrees with neither becomes the candidate and asks again.
// A move taken so is asked for once more: two answers both made before a
// setting and sent late one after the other agree too, and the answer to
// that request moves the time back the same way. A main daemon whose time
// moves on its own (or a wall clock set on this machine alone) costs two
// more answers; an answer made before a step cannot move the dates beyond
// that, however late and in whatever order it comes. Each answer passed
// over or moving the time sends at most one request, and only the first
// few in a row with no answer agreeing between them go past the resend
// interval: a daemon answering each request with a time that never
// agrees would otherwise ask itself forever.
//
// Thread safety: every operation may be called from any thread. The send
// function is called without any lock of the clock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
    // an answer this close to the time the dates follow is taken at once.
    static constexpr std::chrono::milliseconds kStepTolerance = std::chrono::milliseconds(500);
    // Answers that do not agree ask again at once this many times in a
    // row at most (more than any run of late answers after settings
    // needs); further ones ask through the resend interval.
    static constexpr std::uint32_t kMaxAnswerRequests = 8;

    // Hands a command to the IPC link.
    using SendFunction = std::function<void(qvbcommand::BCommand command)>;
    // Whether the link is up; an empty function counts as up.
    using IsConnectedFunction = std::function<bool()>;

    // `wallClock`: the clock whose steps the reference follows;
    // `clockSets`: the settings of that clock (null: the kernel's).
    static std::shared_ptr<IpcRouterClock> Create(
        SendFunction send, IsConnectedFunction isConnected,
        std::shared_ptr<qvtimeutils::IDurationClock> tickSource = std::make_shared<qvtimeutils::DurationClock>(),
        std::chrono::milliseconds resendInterval = kDefaultResendInterval,
        std::shared_ptr<qvtimeutils::IWallClock> wallClock = std::make_shared<qvtimeutils::WallClock>(),
        std::shared_ptr<qvtimeutils::IWallClockSetNotifier> clockSets = nullptr);

    IpcRouterClock(SendFunction send, IsConnectedFunction isConnected,
                   std::shared_ptr<qvtimeutils::IDurationClock> tickSource, std::chrono::milliseconds resendInterval,
                   std::shared_ptr<qvtimeutils::IWallClock> wallClock,
                   std::shared_ptr<qvtimeutils::IWallClockSetNotifier> clockSets);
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
        // An answer that agrees is taken.
        NotNeeded,
    };

    // Sending::Sent or Sending::NoLink.
    Sending SendRequest(RequestKind kind);
    // How an answer is judged (see the top of the file).
    enum class Verdict
    {
        // Within the tolerance of the time the dates follow.
        Agrees,
        // Agrees with the candidate a fresh request was sent for.
        Confirmed,
        // Kept as the candidate; asked for again.
        Candidate,
    };
    Verdict WeighAnswer(const boost::posix_time::ptime& time, std::int64_t& offMs) QV_REQUIRES(m_referenceMutex);
    Sending SendThrottledResend();
    // The request the resend interval held back, once the interval is over.
    void SendHeldBackResend();
    void LogWallClockStep(std::int64_t step, Sending sending);
    // Wall-clock milliseconds minus the tick: constant while the wall clock
    // is not set.
    std::int64_t WallMinusTick();
    // Moves the reference by a step of the wall clock since it was taken;
    // the step in milliseconds when there was one. `reading` is the wall
    // clock's place it judged by: a place taken later as the new reference
    // would hide a setting made in between.
    std::optional<std::int64_t> FollowWallClockStep(std::int64_t& reading) QV_REQUIRES(m_referenceMutex);
    std::optional<std::int64_t> FollowWallClockStep() QV_REQUIRES(m_referenceMutex);
    // Grows with every setting of the wall clock the kernel reported and
    // every step a reading followed.
    std::uint64_t Generation() QV_REQUIRES(m_referenceMutex);

    const SendFunction m_send;
    const IsConnectedFunction m_isConnected;
    const std::shared_ptr<qvtimeutils::IDurationClock> m_tickSource;
    const std::chrono::milliseconds m_resendInterval;
    const std::shared_ptr<qvtimeutils::IWallClock> m_wallClock;
    const std::shared_ptr<qvtimeutils::IWallClockSetNotifier> m_clockSets;

    // The reference and the wall clock's place against the tick change
    // together.
    qvstd::Mutex m_referenceMutex;
    qvtimeutils::DeadlineClock m_reference QV_GUARDED_BY(m_referenceMutex);
    // The wall clock's place against the tick when the reference was taken
    // or, before there was one, when the first request went out; moved by
    // each step followed. Unset until either happened.
    std::optional<std::int64_t> m_wallMinusTick QV_GUARDED_BY(m_referenceMutex);
    // Steps followed so far.
    std::uint64_t m_steps QV_GUARDED_BY(m_referenceMutex) = 0;
    // Requests sent so far (subscriptions and resends).
    std::uint64_t m_requests QV_GUARDED_BY(m_referenceMutex) = 0;
    // An answer too far off to be taken on its own, with the tick it came
    // at, the generation then and the requests sent by then.
    struct Candidate
    {
        boost::posix_time::ptime time;
        std::uint64_t tick = 0;
        std::uint64_t generation = 0;
        std::uint64_t requests = 0;
    };
    std::optional<Candidate> m_candidate QV_GUARDED_BY(m_referenceMutex);
    // Requests sent past the throttle by answers since the last answer
    // that agreed; bounded, so a daemon whose answers never agree (two
    // times in turn, wrong times pushed unasked) cannot keep a request
    // going out for each of its answers.
    std::uint32_t m_answerRequests QV_GUARDED_BY(m_referenceMutex) = 0;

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
