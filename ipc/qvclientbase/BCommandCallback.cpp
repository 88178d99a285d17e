/*
 * Funnels answer, timeout, cancellation and denial into one stored function, which tells them
 * apart by the result code.
 */
#include "ipc/qvclientbase/BCommandCallback.h"

namespace qvclientbase
{

void BCommandCallback::Complete(const qvbcommand::BCommand& command, CallbackResult result)
{
    // With no function set, the outcome is dropped silently.
    if (m_function)
    {
        m_function(command, result);
    }
}

void BCommandCallback::OnTimeout()
{
    // The receiver gets an empty command of type 0 that lives only until the call returns, so it
    // must not keep the reference.
    Complete(qvbcommand::BCommand(), TimeOut);
}

void BCommandCallback::OnCancel()
{
    Complete(qvbcommand::BCommand(), Canceled);
}

void BCommandCallback::OnAccessDenied()
{
    Complete(qvbcommand::BCommand(), AccessDenied);
}

void BCommandCallback::OnAnswer(const qvbcommand::BCommand& answer)
{
    Complete(answer, OK);
}

std::string ResultToString(BCommandCallback::CallbackResult result)
{
    // The cast selects the overload below; without it this function would call itself endlessly.
    return ResultToString(static_cast<std::uint8_t>(result));
}

std::string ResultToString(std::uint8_t result)
{
    switch (result)
    {
        case BCommandCallback::OK:
            return "OK";
        case BCommandCallback::TimeOut:
            return "time out";
        case BCommandCallback::Canceled:
            return "canceled";
        case BCommandCallback::AccessDenied:
            return "access denied";
        default:
            return "unknown result code: " + std::to_string(result);
    }
}

}  // namespace qvclientbase
