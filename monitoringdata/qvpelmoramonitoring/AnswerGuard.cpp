/*
 * Wraps an answer callback so that the channel's answer and a timer compete to complete it and the
 * first one wins. Guard puts the handler in a shared GuardState, arms the timer on it and returns
 * a callback holding the same state. Both paths end in Complete, whose atomic flag lets one call
 * through; that call cancels the timer and runs the handler.
 */
#include "monitoringdata/qvpelmoramonitoring/AnswerGuard.h"

#include <atomic>
#include <mutex>

#include "foundation/qvapplog/Log.h"
#include "ipc/qvrcmd/ErrorCategory.h"

namespace qvpelmoramonitoring
{

namespace
{

struct GuardState
{
    explicit GuardState(AnswerGuard::Callback callback) : handler(std::move(callback)) {}

    void Complete(const boost::system::error_code& error, const qvbcommand::BCommand& answer)
    {
        // exchange returns the old value, so one caller sees false even when answer and time-out
        // arrive together. That caller alone touches `handler` below, which therefore needs no
        // lock.
        if (done.exchange(true))
        {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(timerMutex);
            if (timer)
            {
                boost::system::error_code ignored;
                timer->Cancel(ignored);
            }
        }
        // Moved out so the captured request is released with this call.
        AnswerGuard::Callback callback = std::move(handler);
        // timerMutex is released by now, so a slow handler does not hold it.
        if (callback)
        {
            callback(error, answer);
        }
    }

    std::atomic<bool> done{false};
    std::mutex timerMutex;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
    AnswerGuard::Callback handler;
};

}  // namespace

AnswerGuard::Callback AnswerGuard::Guard(Callback handler,
                                         const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory>& timers,
                                         const boost::posix_time::time_duration& timeout)
{
    auto state = std::make_shared<GuardState>(std::move(handler));
    if (timers && !timeout.is_special() && timeout > boost::posix_time::time_duration())
    {
        try
        {
            auto timer = timers->CreateSharedTimer();
            std::lock_guard<std::mutex> lock(state->timerMutex);
            state->timer = timer;
            timer->ExpiresFromNow(timeout);
            // The pending wait keeps the state (and through it the request)
            // alive even when the channel drops its callback unanswered.
            timer->AsyncWait([state](const boost::system::error_code& error) {
                // An error means the wait ended without expiring, for example by cancellation, so
                // it does not count as a time-out.
                if (error)
                {
                    return;
                }
                state->Complete(qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout), qvbcommand::BCommand());
            });
        }
        catch (const std::exception& e)
        {
            // The request goes on without a time-out; the callback returned below still passes on
            // one answer at most.
            QV_LOG_FN(qvapplog::LogLevel::Error, L"no time-out for the request: %1%", e.what());
        }
    }
    return [state](const boost::system::error_code& error, const qvbcommand::BCommand& answer) {
        state->Complete(error, answer);
    };
}

}  // namespace qvpelmoramonitoring
