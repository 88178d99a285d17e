#include "foundation/qvdbus/IOServiceCallbackPolicy.h"

#include <boost/asio/post.hpp>

namespace qvdbus
{

IOServiceCallbackPolicy::IOServiceCallbackPolicy(std::shared_ptr<qvasyncwrapper::IIOServiceImpl> pool)
    : m_pool(std::move(pool))
{
}

IOServiceCallbackPolicy::~IOServiceCallbackPolicy()
{
    // The last answer callback may let the connection go on one of the
    // pool's own workers, which cannot join themselves: they then run dry
    // and leave on their own.
    if (m_pool && !m_pool->RunningInThisThread())
    {
        m_pool->Stop();
        m_pool->DestroyIOContext();
        m_pool.reset();
    }
}

AnswerCallback IOServiceCallbackPolicy::CreateAnswerCallback(AnswerCallback&& callback)
{
    std::weak_ptr<qvasyncwrapper::IIOServiceImpl> weakPool = m_pool;
    return [weakPool, wrapped = std::make_shared<AnswerCallback>(std::move(callback))](const Variant& value,
                                                                                       bool isError) {
        const auto pool = weakPool.lock();
        if (!pool)
        {
            return;
        }
        boost::asio::io_context* const context = pool->GetIOContext();
        if (context == nullptr || pool->IsStopped())
        {
            return;
        }
        boost::asio::post(*context, [wrapped, value, isError] { (*wrapped)(value, isError); });
        pool->OnWorkPosted();
    };
}

}  // namespace qvdbus
