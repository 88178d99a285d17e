#pragma once

// Named flags of a recurring timer, so that a call reads
// `{TimerStart::kNow, TimerRepeat::kRepeat, TimerPace::kAfterCallback}`
// rather than three bare booleans.

namespace qvasyncwrapper
{

// kNow calls Start before the factory returns; the first call still comes
// one interval later.
enum class TimerStart
{
    kLater,
    kNow
};
// kOnce calls the callback once per Start.
enum class TimerRepeat
{
    kOnce,
    kRepeat
};
// kFixedRate: each expiry is the previous one plus the interval, or now plus
// the interval once that has passed, so missed calls are not made up in a
// burst; kAfterCallback: the next interval counts from the end of the
// callback.
enum class TimerPace
{
    kAfterCallback,
    kFixedRate
};

struct RecurringTimerOptions
{
    TimerStart start = TimerStart::kLater;
    TimerRepeat repeat = TimerRepeat::kOnce;
    TimerPace pace = TimerPace::kAfterCallback;
};

}  // namespace qvasyncwrapper
