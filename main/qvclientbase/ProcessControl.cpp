/*
 * Turns a recorded termination signal or a direct request from another part of the daemon into one
 * lasting flag, which nothing here clears, and runs the registered callback on the thread that set
 * it.
 */
#include "main/qvclientbase/ProcessControl.h"

#include <atomic>
#include <csignal>
#include <mutex>

#include "foundation/qvsystem/SignalHandler.h"

namespace qvclientbase
{

namespace
{
std::atomic<unsigned char> s_TerminationFlag{0};
std::mutex s_CallbackMutex;
std::function<void()> s_TerminationCallback = [] {};
}  // namespace

bool ProcessControl::IsTerminationSignal(int signalNumber)
{
    switch (signalNumber)
    {
        case SIGHUP:
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            return true;
        default:
            return false;
    }
}

void ProcessControl::RequestTermination()
{
    unsigned char expected = 0;
    // Of several racing requests one changes 0 to 1; the others find 1 and skip both the wake and
    // the callback.
    if (s_TerminationFlag.compare_exchange_strong(expected, 1))
    {
        // The main loop sleeps until a signal comes.
        qvsystem::SignalHandler::WakeWaiter();
        // Copied under the lock but called after its release, so a callback that calls
        // SetTerminationCallback does not deadlock.
        std::function<void()> callback;
        {
            const std::lock_guard<std::mutex> lock(s_CallbackMutex);
            callback = s_TerminationCallback;
        }
        if (callback)
        {
            callback();
        }
    }
}

void ProcessControl::SetTerminationCallback(std::function<void()> callback)
{
    // A callback set after the flag went up is not run.
    const std::lock_guard<std::mutex> lock(s_CallbackMutex);
    s_TerminationCallback = std::move(callback);
}

bool ProcessControl::IsTerminationPending()
{
    return s_TerminationFlag.load() != 0 || IsTerminationSignal(qvsystem::SignalHandler::PeekPendingSignal());
}

bool ProcessControl::IsTerminationRequested()
{
    const int signalNumber = qvsystem::SignalHandler::ProcessPendingSignal();
    if (signalNumber != 0 && IsTerminationSignal(signalNumber))
    {
        RequestTermination();
    }
    return s_TerminationFlag.load() != 0;
}

}  // namespace qvclientbase
