#include "foundation/qvasyncwrapper/AsioIOServiceRef.h"

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace qvasyncwrapper
{

// An empty function object has nothing to run; queuing it would only raise
// bad_function_call on a worker.

void AsioIOServiceRef::Post(Handler&& handler)
{
    if (handler)
    {
        boost::asio::post(*m_service->GetIOContext(), std::move(handler));
    }
    m_service->OnWorkPosted();
}

void AsioIOServiceRef::Post(const Handler& handler)
{
    Post(Handler(handler));
}

void AsioIOServiceRef::Dispatch(Handler&& handler)
{
    if (handler)
    {
        boost::asio::dispatch(*m_service->GetIOContext(), std::move(handler));
    }
    m_service->OnWorkPosted();
}

void AsioIOServiceRef::Dispatch(const Handler& handler)
{
    Dispatch(Handler(handler));
}

bool AsioIOServiceRef::RunningInThisThread() const
{
    return m_service->RunningInThisThread();
}

}  // namespace qvasyncwrapper
