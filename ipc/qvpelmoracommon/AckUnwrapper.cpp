/*
 * Keeps one process-wide unwrapper behind a mutex and hands out copies, so a caller runs its copy
 * without the lock held and a later replacement leaves that copy unchanged.
 */
#include "ipc/qvpelmoracommon/AckUnwrapper.h"

#include <memory>
#include <mutex>

namespace qvpelmoracommon::InterProcess
{

namespace
{

std::mutex& UnwrapperMutex()
{
    static std::mutex mutex;
    return mutex;
}

AckUnwrapper& Installed()
{
    static AckUnwrapper unwrapper;
    return unwrapper;
}

void PassThrough(const AnswerCallback& callback, const boost::system::error_code& error,
                 const qvbcommand::BCommand& answer)
{
    if (callback)
    {
        callback(error, answer);
    }
}

}  // namespace

void SetAckUnwrapper(AckUnwrapper unwrapper)
{
    const std::lock_guard<std::mutex> lock(UnwrapperMutex());
    Installed() = std::move(unwrapper);
}

AckUnwrapper GetAckUnwrapper()
{
    const std::lock_guard<std::mutex> lock(UnwrapperMutex());
    // An empty function tests false, both before the first installation and after a withdrawal.
    if (Installed())
    {
        return Installed();
    }
    return &PassThrough;
}

}  // namespace qvpelmoracommon::InterProcess
